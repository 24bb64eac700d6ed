// KELO_TRY(expr): evaluates an operation that returns std::expected and, when
// it failed, returns its error from the calling function (which returns a
// std::expected with the same error type).
#pragma once

#include <expected>

#define KELO_TRY(expr)                                                     \
  do {                                                                     \
    auto kelo_try_result = (expr);                                         \
    if (!kelo_try_result) return std::unexpected(kelo_try_result.error()); \
  } while (false)
