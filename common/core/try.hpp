// KELO_TRY(expr): evaluates an operation that returns std::expected; when it
// failed, returns its error from the calling function (which returns a
// std::expected with the same error type), and otherwise yields its value:
//
//   auto file = KELO_TRY(folder.open_file(name, OpenMode::Read));
//   KELO_TRY(file.write_all(bytes));  // std::expected<void, E>: yields nothing
//
// A statement expression (GCC, Clang and MinGW alike); `__extension__` keeps
// -Wpedantic quiet about it.
#pragma once

#include <expected>
#include <utility>

namespace kelo::detail {

template <typename T, typename E>
T try_value(std::expected<T, E>& result) {
  return std::move(*result);
}
template <typename E>
void try_value(std::expected<void, E>&) {}

}  // namespace kelo::detail

#define KELO_TRY(expr)                                                                \
  __extension__({                                                                     \
    auto kelo_try_result = (expr);                                                    \
    if (!kelo_try_result) return std::unexpected(std::move(kelo_try_result).error()); \
    ::kelo::detail::try_value(kelo_try_result);                                       \
  })
