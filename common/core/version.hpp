// Dotted release numbers ("1.2.5"), read and ordered numerically component by
// component. The launcher decides with them whether an offered launcher is
// newer than itself; the server whether a launcher is old enough to refuse.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kelo {

// The components of a release number: one to eight groups of one to nine ASCII
// digits separated by single dots. Anything else (empty groups, signs, spaces,
// suffixes such as "-rc1") is not a release number.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> parse_release_number(std::string_view text);

// Orders two release numbers; missing trailing components count as 0, so
// "1.2" and "1.2.0" are equal. Empty when either is not a release number.
[[nodiscard]] std::optional<std::strong_ordering> compare_release_numbers(std::string_view a, std::string_view b);

}  // namespace kelo
