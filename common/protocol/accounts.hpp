// The account rules both programs check the same way: the server refuses a
// sign-up outside them, the window says so before asking.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace kelo::protocol {

inline constexpr std::size_t MIN_ACCOUNT_NAME = 3;
inline constexpr std::size_t MAX_ACCOUNT_NAME = 16;
inline constexpr std::size_t MIN_PASSWORD_BYTES = 6;
inline constexpr std::size_t MAX_PASSWORD_BYTES = 1024;

// 3 to 16 letters, digits or '_'.
[[nodiscard]] constexpr bool is_account_name(std::string_view name) {
  return name.size() >= MIN_ACCOUNT_NAME && name.size() <= MAX_ACCOUNT_NAME && std::ranges::all_of(name, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
         });
}

// A password a new account or a reset may have.
[[nodiscard]] constexpr bool is_new_password_length(std::size_t bytes) {
  return bytes >= MIN_PASSWORD_BYTES && bytes <= MAX_PASSWORD_BYTES;
}

}  // namespace kelo::protocol
