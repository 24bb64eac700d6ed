// Text helpers shared by launcher and server: hex, digest text, trimming, UTF-8.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// Hex text to bytes. Surrounding Unicode white space is ignored; errors are
// "hex 格式错误" (non-ASCII or odd length) and "hex 解析错误" (bad digit).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text);

// Bytes as lower-case hex, two characters per byte.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);

// True when text is exactly `length` characters 0-9, a-f, A-F.
[[nodiscard]] bool is_hex_of_length(std::string_view text, std::size_t length);

// Digest comparison: same length and equal ignoring ASCII letter case.
[[nodiscard]] bool digest_equal(std::string_view a, std::string_view b);

[[nodiscard]] bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);
[[nodiscard]] std::string ascii_lower(std::string_view text);

// Removes leading and trailing Unicode white space from UTF-8 text.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);
// Nothing is left after trimming white space from both ends.
[[nodiscard]] bool is_blank(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);

}  // namespace kelo
