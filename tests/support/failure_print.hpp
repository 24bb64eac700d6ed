// How a test shows a launcher failure when an expectation on one fails.
#pragma once

#include <ostream>

#include "api/failure.hpp"

namespace kelo {

inline void PrintTo(const Failure& failure, std::ostream* out) {
  static constexpr const char* KINDS[] = {"local", "network", "server", "launcher too old"};
  *out << KINDS[static_cast<int>(failure.kind)] << ": " << failure.message;
}

}  // namespace kelo
