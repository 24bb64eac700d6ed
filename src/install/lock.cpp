// The install lock: a file of this user, opened without following a link and
// locked on its handle; the locks of an install place, taken in their order.
#include "install/lock.hpp"

#include <cstdint>
#include <thread>

#include "install/place.hpp"
#include "platform/fs.hpp"

namespace kelo {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOCK_BUSY = "lock acquisition failed because the operation would block";
constexpr std::string_view LOCK_FAILED = "lock acquisition failed due to I/O error";

struct LockFailure {
  std::string message;
  bool busy = false;  // another holder has the lock
};

std::expected<InstallLock, LockFailure> try_lock(const platform::SafeFolder& folder) {
  const fs::path name = platform::path_from_text(INSTALL_LOCK_NAME);
  const fs::path lock_path = folder.path() / name;
  if (auto checked = check_install_path(folder, name); !checked) return std::unexpected(LockFailure{checked.error()});
  // Opened without following a link and without waiting on a pipe: a name
  // swapped in after the check is refused here, on the handle.
  auto file = folder.open_file(name, platform::OpenMode::CreateReadWrite);
  if (!file) {
    if (file.error().not_regular) {
      return std::unexpected(LockFailure{"安装路径不是普通文件: " + platform::path_text(lock_path)});
    }
    return std::unexpected(LockFailure{"无法锁定安装目录: " + platform::local_reason(file.error()) + ": " +
                                       platform::path_text(lock_path)});
  }
  // A lock file of another user is not ours to wait on (nor to write).
  auto mine = folder.owned_by_current_user(*file, name);
  if (!mine) {
    if (mine.error().not_regular) {
      return std::unexpected(LockFailure{"安装路径不是普通文件: " + platform::path_text(lock_path)});
    }
    return std::unexpected(LockFailure{"无法锁定安装目录: " + platform::local_reason(mine.error())});
  }
  if (!*mine) {
    return std::unexpected(LockFailure{"安装锁文件属于其他用户，已拒绝使用: " + platform::path_text(lock_path)});
  }
  if (auto locked = file->try_lock_exclusive(); !locked) {
    return std::unexpected(LockFailure{std::string("安装目录正在使用或无法锁定，请稍后重试: ") +
                                           std::string(locked.error().would_block ? LOCK_BUSY : LOCK_FAILED),
                                       locked.error().would_block});
  }
  return InstallLock(std::move(*file));
}

// As acquire_install_lock, waiting up to `limit` while another holder has the
// lock (for a folder that several installations share, such as the game
// folder); then the lock message.
std::expected<InstallLock, std::string> acquire_install_lock_waiting(const platform::SafeFolder& folder,
                                                                     std::chrono::milliseconds limit) {
  constexpr auto STEP = std::chrono::milliseconds(100);
  const auto attempts = limit / STEP + 1;
  for (std::int64_t attempt = 1;; ++attempt) {
    auto lock = try_lock(folder);
    if (lock) return std::move(*lock);
    if (!lock.error().busy || attempt >= attempts) return std::unexpected(std::move(lock.error().message));
    std::this_thread::sleep_for(STEP);
  }
}

}  // namespace

std::expected<bool, std::string> check_install_path(const platform::SafeFolder& folder, const fs::path& name) {
  auto info = folder.info(name);
  if (!info) {
    if (info.error().not_found) return false;
    return std::unexpected("无法检查安装文件: " + platform::local_reason(info.error()) + ": " +
                           platform::path_text(folder.path() / name));
  }
  // Folders, links, pipes and devices are never written over or opened.
  if (info->kind != platform::FileKind::Regular) {
    return std::unexpected("安装路径不是普通文件: " + platform::path_text(folder.path() / name));
  }
  return true;
}

std::expected<InstallLock, std::string> acquire_install_lock(const platform::SafeFolder& folder) {
  auto lock = try_lock(folder);
  if (!lock) return std::unexpected(std::move(lock.error().message));
  return std::move(*lock);
}

std::expected<PlaceLocks, std::string> lock_install_place(const InstallPlace& place) {
  auto lock = acquire_install_lock(place.mods);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return PlaceLocks(std::move(*lock));
}

std::expected<void, std::string> PlaceLocks::check_targets(const InstallPlace& place, const fs::path& jar,
                                                           const std::optional<fs::path>& component,
                                                           std::chrono::milliseconds game_wait) {
  if (auto checked = check_install_path(place.mods, jar); !checked) return std::unexpected(checked.error());
  if (!component) return {};
  if (!place.game_is_mods() && !game_) {
    auto lock = acquire_install_lock_waiting(place.game, game_wait);
    if (!lock) return std::unexpected(std::move(lock.error()));
    game_.emplace(std::move(*lock));
  }
  if (auto checked = check_install_path(place.game, *component); !checked) return std::unexpected(checked.error());
  return {};
}

}  // namespace kelo
