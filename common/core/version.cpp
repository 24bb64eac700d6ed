/*
 * Turns dotted numbers into integers and orders two of them by value, so that "1.10" comes after
 * "1.9". The comparison parses both sides first and gives no order when either one fails.
 */
#include "core/version.hpp"

#include <algorithm>

namespace kelo {

std::optional<std::vector<std::uint32_t>> parse_release_number(std::string_view text) {
  constexpr std::size_t MAX_COMPONENTS = 8;
  constexpr std::size_t MAX_DIGITS = 9;
  std::vector<std::uint32_t> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = std::min(text.find('.', start), text.size());
    const std::string_view group = text.substr(start, dot - start);
    // Nine digits give at most 999999999, which fits in 32 bits, so the sum below cannot overflow.
    // The empty check also catches a trailing dot: in "1." the search starts at the end of the
    // text and finds an empty group.
    if (group.empty() || group.size() > MAX_DIGITS || parts.size() == MAX_COMPONENTS) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : group) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    parts.push_back(value);
    if (dot == text.size()) return parts;
    start = dot + 1;
  }
}

std::optional<std::strong_ordering> compare_release_numbers(std::string_view a, std::string_view b) {
  const auto left = parse_release_number(a);
  const auto right = parse_release_number(b);
  if (!left || !right) return std::nullopt;
  const std::size_t n = std::max(left->size(), right->size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t x = i < left->size() ? (*left)[i] : 0;
    const std::uint32_t y = i < right->size() ? (*right)[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

}  // namespace kelo
