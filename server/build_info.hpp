// The build this kelo-server is: the project's version, set by CMake.
#pragma once

#include <string_view>

#ifndef KELO_SERVER_VERSION
#error "KELO_SERVER_VERSION comes from the build (server/CMakeLists.txt)"
#endif

namespace kelo::server {

inline constexpr std::string_view SERVER_VERSION = KELO_SERVER_VERSION;

}  // namespace kelo::server
