// The canonical text of a signed payload: members sorted by name in byte
// order, each written name=value (strings raw, other values as compact JSON),
// joined with "&". Server responses and release manifests are signed over it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

[[nodiscard]] std::string canonical_message(const nlohmann::json& data);

// Parses exactly one JSON value (white space around it allowed, nothing else);
// nullopt for malformed text or invalid UTF-8. Duplicate keys: the last wins.
[[nodiscard]] std::optional<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace kelo
