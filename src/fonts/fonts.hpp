// The game font installer: checks, downloads and installs the four font files
// into <instance>/brackenloft/fonts.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/progress.hpp"

namespace kelo {

[[nodiscard]] std::expected<std::filesystem::path, std::string> install_game_fonts(const std::filesystem::path& mods,
                                                                                   const ProgressSink& progress);

}  // namespace kelo
