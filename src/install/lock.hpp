// The install lock of an opened folder, and the check of a name an install
// writes over: only a regular file (or nothing) is ever opened or replaced.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file.hpp"
#include "platform/folder.hpp"

namespace kelo {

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
// The same, waiting up to `limit` while another holder has the lock (for a
// folder that several installations share, such as the game folder); then the
// lock message.
[[nodiscard]] std::expected<InstallLock, std::string> acquire_install_lock_waiting(const platform::SafeFolder& folder,
                                                                                   std::chrono::milliseconds limit);

// Whether a regular file named `name` exists in the folder (links are not
// followed); a directory, a link, a pipe or a device is refused, the message
// naming its path.
[[nodiscard]] std::expected<bool, std::string> check_install_path(const platform::SafeFolder& folder,
                                                                  const std::filesystem::path& name);

}  // namespace kelo
