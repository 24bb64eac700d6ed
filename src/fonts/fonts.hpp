// The game font installer: checks the four font files of the game instance,
// downloads only those missing or different over the pinned client, verifies
// each, and installs them into <instance>/brackenloft/fonts once all are good.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/progress.hpp"
#include "install/place.hpp"

namespace kelo {

class ApiClient;

// Into <game>/brackenloft/fonts of the place (its mods folder must be named
// "mods"), opened from the game folder's handle. Returns the fonts folder, or
// the failure: local for the folder and its files, network for the downloads.
[[nodiscard]] std::expected<std::filesystem::path, Failure> install_game_fonts(ApiClient& client,
                                                                               const InstallPlace& place,
                                                                               const ProgressSink& progress);

// The same on the process-wide client.
[[nodiscard]] std::expected<std::filesystem::path, Failure> install_game_fonts(const InstallPlace& place,
                                                                               const ProgressSink& progress);

}  // namespace kelo
