// The launcher's version, as it shows it and sends it with every download
// request, and as the account server expects it. It is the project's version
// in the build (KELO_LAUNCHER_VERSION, set once in CMake), defined by a small
// library each program is linked with (cmake/LauncherVersion.cmake).
#pragma once

#include <string_view>

namespace kelo {

extern const std::string_view LAUNCHER_VERSION;

// Every launcher's file carries its version behind this marker and ends it
// with a NUL ("KELO-LAUNCHER-VERSION:1.2.6"), so that a build can be told
// apart without running it.
inline constexpr std::string_view LAUNCHER_VERSION_MARKER = "KELO-LAUNCHER-VERSION:";

}  // namespace kelo
