// The names both programs check the same way: the bytes a version or a file
// name may hold, and the form of a client jar's file name.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace kelo::protocol {

// Letters, digits, '-', '.' and '_'.
[[nodiscard]] constexpr bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// A client jar's file name: 4 to 128 name bytes without "..", ending in
// ".jar", after one of the known prefixes and at least 5 more bytes.
[[nodiscard]] constexpr bool is_client_jar_filename(std::string_view name) {
  struct Prefix {
    std::string_view text;
    std::size_t min_length;
  };
  constexpr std::array<Prefix, 3> PREFIXES{{{"brackenloft-", 17}, {"jinkclient-", 16}, {"kelo-", 10}}};
  return name.size() >= 4 && name.size() <= 128 && name.ends_with(".jar") &&
         name.find("..") == std::string_view::npos && std::ranges::all_of(name, is_name_byte) &&
         std::ranges::any_of(PREFIXES,
                             [&](const Prefix& p) { return name.starts_with(p.text) && name.size() >= p.min_length; });
}

}  // namespace kelo::protocol
