// The install lock of an opened folder, the locks of an install place held
// together, and the check of a name an install writes over: only a regular
// file (or nothing) is ever opened or replaced.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.hpp"
#include "platform/folder.hpp"

namespace kelo {

struct InstallPlace;

inline constexpr std::string_view INSTALL_LOCK_NAME = ".brackenloft-install.lock";

// Owning an InstallLock means owning the folder for installation. The lock is
// exclusive across processes and against a second handle in this process, and
// is released when the lock is destroyed. The lock file stays on disk.
class InstallLock {
 public:
  explicit InstallLock(platform::File file) : file_(std::move(file)) {}
  InstallLock(InstallLock&&) noexcept = default;
  InstallLock& operator=(InstallLock&&) noexcept = default;
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  ~InstallLock() = default;

 private:
  platform::File file_;
};

// Locks the folder without waiting; the lock file is opened through its handle.
[[nodiscard]] std::expected<InstallLock, std::string> acquire_install_lock(const platform::SafeFolder& folder);

// The install locks of one place, released together (the game folder's
// first): the mods folder's, taken before anything is asked of the server,
// and the game folder's, taken with the check of the names the installation
// writes over once the ticket says the protection component goes there.
class PlaceLocks {
 public:
  explicit PlaceLocks(InstallLock mods) : mods_(std::move(mods)) {}

  // Checks `jar` in the mods folder; then, with a `component`, locks the game
  // folder when it is another folder than the mods folder, waiting up to
  // `game_wait` while another installation there (from another mods folder)
  // holds it, and checks the component's name in it. The first failure is
  // the message: check_install_path's, or the lock message.
  [[nodiscard]] std::expected<void, std::string> check_targets(const InstallPlace& place,
                                                               const std::filesystem::path& jar,
                                                               const std::optional<std::filesystem::path>& component,
                                                               std::chrono::milliseconds game_wait);

  // Whether the game folder is held too (what killed runs left there is then
  // this run's to clear).
  [[nodiscard]] bool holds_game_folder() const { return game_.has_value(); }

 private:
  InstallLock mods_;
  std::optional<InstallLock> game_;
};

// Locks the place's mods folder without waiting, as acquire_install_lock.
[[nodiscard]] std::expected<PlaceLocks, std::string> lock_install_place(const InstallPlace& place);

// Whether a regular file named `name` exists in the folder (links are not
// followed); a directory, a link, a pipe or a device is refused, the message
// naming its path.
[[nodiscard]] std::expected<bool, std::string> check_install_path(const platform::SafeFolder& folder,
                                                                  const std::filesystem::path& name);

}  // namespace kelo
