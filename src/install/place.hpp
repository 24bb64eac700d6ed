// Where an installation writes: the mods folder the player chose and the game
// folder it lies in, each opened once as platform::SafeFolder (the whole chain
// checked and held) and handed to every step, which then names plain files in
// them. The fonts folder is opened from the game folder's handle by the step
// that installs the fonts.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "api/errors.hpp"
#include "platform/folder.hpp"

namespace kelo {

struct InstallPlace {
  // The mods folder as the player gave it: the download ticket is bound to
  // its canonical path (install_fingerprint).
  std::filesystem::path chosen;
  platform::SafeFolder mods;
  // The folder the mods folder lies in (keloguard.dll, the fonts); at a root,
  // the root itself.
  platform::SafeFolder game;

  [[nodiscard]] bool game_is_mods() const { return game.path() == mods.path(); }
};

// Opens the mods folder (made when missing) and its whole chain, checks that
// it takes writes, and opens the game folder from the same chain; the (local)
// failure names the component and the reason in the player's words.
[[nodiscard]] std::expected<InstallPlace, Failure> open_install_place(const std::filesystem::path& mods);

// The fonts folder <game>/brackenloft/fonts, made when missing, opened from
// the game folder's handle. The mods folder must be named "mods" (any case):
// the fonts go to the same game instance. Its failures are all local.
[[nodiscard]] std::expected<platform::SafeFolder, Failure> open_fonts_folder(const InstallPlace& place);

}  // namespace kelo
