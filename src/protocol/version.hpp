// The launcher's version, as it shows it and sends it with every download
// request, and as the account server expects it. It is the project's version
// in the build (KELO_LAUNCHER_VERSION, set once in CMake).
#pragma once

#include <string_view>

#ifndef KELO_LAUNCHER_VERSION
#error "KELO_LAUNCHER_VERSION is set by the build"
#endif

namespace kelo {

inline constexpr std::string_view LAUNCHER_VERSION = KELO_LAUNCHER_VERSION;

}  // namespace kelo
