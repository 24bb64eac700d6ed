// Release manifests (signed or plain) and the check of one file against them:
// the body of `kelo --verify-release <manifest.json> <file> [--launcher]`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

struct ReleaseFileEntry {
  std::string filename;
  std::uint64_t size = 0;
  std::string sha256;  // lower case
  std::optional<std::string> url;
};

struct ReleaseManifest {
  std::string product;
  std::string version;
  ReleaseFileEntry client;
  std::optional<ReleaseFileEntry> launcher;
};

// Reads a size given as a non-negative JSON integer or a string of decimal
// digits with an optional leading "+"; nullopt otherwise.
[[nodiscard]] std::optional<std::uint64_t> read_size_value(const nlohmann::json& value);

[[nodiscard]] std::expected<ReleaseFileEntry, std::string> parse_file_entry(const nlohmann::json& object,
                                                                            std::string_view label_prefix);

// Checks one file on disk: a regular file (links are not followed) of exactly
// `size` bytes whose SHA-256 is `sha256`.
[[nodiscard]] std::expected<void, std::string> verify_file(const std::filesystem::path& path, std::uint64_t size,
                                                           std::string_view sha256);

// Parses manifest text and checks its signature (signed form) and every field;
// returns the manifest or the failure message. Nothing but the text is read.
[[nodiscard]] std::expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view text,
                                                                                 std::string_view public_key_hex);

// The whole command: returns the success line or the failure message.
// `public_key_hex` is the key that signed manifests must verify under.
[[nodiscard]] std::expected<std::string, std::string> verify_release(const std::vector<std::string>& args,
                                                                     std::string_view public_key_hex);

// The same, with the program's built-in key.
[[nodiscard]] std::expected<std::string, std::string> verify_release(const std::vector<std::string>& args);

}  // namespace kelo
