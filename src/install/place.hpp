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

#include "platform/folder.hpp"

namespace kelo {

// Starts the message of a failure on this machine (a folder, a lock, a file),
// so that the window's keyword tags (meant for the server's answers) leave it
// alone: a local lock failure is not a rate limit.
inline constexpr std::string_view LOCAL_FAILURE_TAG = "[错误] ";
// Whether a message of the install, transaction or fonts steps is a failure
// on this machine (tagged, or one of the folder, lock and file messages).
[[nodiscard]] bool is_local_failure(std::string_view message);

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
// it takes writes, and opens the game folder from the same chain; the message
// names the component and the reason in the player's words.
[[nodiscard]] std::expected<InstallPlace, std::string> open_install_place(const std::filesystem::path& mods);

// The fonts folder <game>/brackenloft/fonts, made when missing, opened from
// the game folder's handle. The mods folder must be named "mods" (any case):
// the fonts go to the same game instance.
[[nodiscard]] std::expected<platform::SafeFolder, std::string> open_fonts_folder(const InstallPlace& place);

}  // namespace kelo
