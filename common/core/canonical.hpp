// The canonical text of a signed payload: members sorted by name in byte
// order, each written name=value (strings raw, other values as compact JSON),
// joined with "&". Server responses and release manifests are signed over it.
// Also the one way received JSON text is parsed: nesting is bounded before any
// value is built, so no later step (the canonical text, serialising, freeing)
// recurses deeper than that bound.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

// The deepest nesting of arrays and objects accepted in received JSON.
inline constexpr std::size_t MAX_JSON_NESTING = 32;

// `data` comes from parse_json_strict, so its nesting is bounded.
[[nodiscard]] std::string canonical_message(const nlohmann::json& data);

// True when no point of the text lies inside more than `limit` arrays and
// objects, counting brackets outside strings. Runs in one pass without
// recursion; exact for valid JSON, and for malformed text it never counts less
// than a parser sees before it stops at the fault.
[[nodiscard]] bool json_nesting_within(std::string_view text, std::size_t limit = MAX_JSON_NESTING);

// Parses exactly one JSON value (white space around it allowed, nothing else);
// nullopt for malformed text, invalid UTF-8 or nesting deeper than
// MAX_JSON_NESTING. Duplicate keys: the last wins. The callback, when given,
// sees the parser's events as with nlohmann::json::parse.
[[nodiscard]] std::optional<nlohmann::json> parse_json_strict(
    std::string_view text, const nlohmann::json::parser_callback_t& callback = nullptr);

}  // namespace kelo
