// SafeFolder on POSIX: openat with O_NOFOLLOW | O_DIRECTORY from the root
// down, fstat on each handle; missing components made with mkdirat.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/folder.hpp"
#include "platform/fs.hpp"

namespace kelo::platform {
namespace fs = std::filesystem;

// The open descriptors of one walk, the root first and the wanted folder last, so back() is the
// parent for the next step. Copying is deleted because two copies would close the same descriptors
// twice.
struct SafeFolder::Handles {
  std::vector<int> fds;
  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    for (int fd : fds) ::close(fd);
  }
};

// Allocates an empty Handles at once, so open can push descriptors without a null check. After a
// move the source holds none.
SafeFolder::SafeFolder() : handles_(std::make_unique<Handles>()) {}
// The moves and the destructor are defaulted here and not in the header because unique_ptr needs
// the complete Handles type to delete it.
SafeFolder::SafeFolder(SafeFolder&&) noexcept = default;
SafeFolder& SafeFolder::operator=(SafeFolder&&) noexcept = default;
SafeFolder::~SafeFolder() = default;

namespace {

std::string system_text(int err) { return std::system_category().message(err); }

// The reason in the player's words, by error number.
std::string reason_for(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return "权限不足";
    case EEXIST: return "文件已存在";
    case ENOTDIR: return "不是文件夹";
    case EISDIR: return "是文件夹";
    case ENOSPC:
    case EDQUOT: return "磁盘空间不足";
    case EROFS: return "只读文件系统";
    case ENOENT: return "路径不存在";
    case ENAMETOOLONG: return "路径过长";
    case ELOOP: return "是链接";
    case EBUSY:
    case ETXTBSY: return "文件正被占用";
    case EIO: return "读写错误";
    default: return system_text(err);
  }
}

std::string shown(const fs::path& path) { return path_text(path); }

FolderError os_failure(const fs::path& component, int err) {
  FolderError e;
  e.component = component;
  e.text = reason_for(err) + ": " + shown(component);
  return e;
}

FolderError unsafe(const fs::path& component, const std::string& why) {
  FolderError e;
  e.component = component;
  e.unsafe = true;
  e.text = "其他用户可以更改此文件夹（" + why + "），已拒绝使用: " + shown(component);
  return e;
}

// What the handle is and who may change it.
std::expected<void, FolderError> check_component(int fd, const fs::path& component) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_failure(component, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_failure(component, ENOTDIR));
  // Root is accepted besides the effective user, since system folders such as / and /home normally
  // belong to it.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return std::unexpected(unsafe(component, "属于其他用户"));
  // Mode 0775 is refused for its group write bit. Mode 1777, usual for /tmp, passes: the sticky
  // bit keeps users from renaming or removing entries that belong to others.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return std::unexpected(unsafe(component, "组或其他用户可写"));
  }
  return {};
}

}  // namespace

// Walks from the root one name at a time and checks each handle before going below it. Folders
// made before a later step fails are left in place.
std::expected<SafeFolder, FolderError> SafeFolder::open(const fs::path& path, bool create, bool writable) {
  fs::path absolute = path;
  if (!absolute.is_absolute()) {
    auto made = absolute_path(path);
    if (!made) return std::unexpected(FolderError{"无法读取当前文件夹: " + made.error().text, path, false});
    absolute = *made;
  }
  // Resolves dots as text, so /a/./b/../c becomes /a/c and b is never looked up. A trailing slash
  // leaves an empty last part, which the loop skips.
  absolute = absolute.lexically_normal();
  SafeFolder folder;
  folder.path_ = absolute;
  fs::path walked = absolute.root_path();
  int fd = ::open(walked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_failure(walked, errno));
  // Stored before the check, so that an early return closes the descriptor through the destructor
  // of folder.
  folder.handles_->fds.push_back(fd);
  if (auto ok = check_component(fd, walked); !ok) return std::unexpected(ok.error());
  for (const fs::path& part : absolute.relative_path()) {
    if (part.empty() || part == ".") continue;
    walked /= part;
    const int parent = folder.handles_->fds.back();
    // O_NOFOLLOW guards only the last name of a path. As part is a single name looked up in an
    // open parent, the whole chain is covered.
    int next = ::openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST is no failure: another process may have made the name since the first attempt.
      // Whatever is there now is opened and checked like any other component. The mode is cut by
      // the creation mask, so 022 gives 0755.
      if (::mkdirat(parent, part.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(os_failure(walked, errno));
      }
      next = ::openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      // Saved first because fstatat below may overwrite errno.
      const int err = errno;
      // A link in the chain: never followed, refused as something another
      // hand may have put there.
      struct stat st {};
      // With O_DIRECTORY a link can be reported as ENOTDIR, just like a plain file, so the entry
      // itself is examined to tell the two apart.
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(parent, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return std::unexpected(unsafe(walked, "是链接"));
      }
      return std::unexpected(os_failure(walked, err));
    }
    folder.handles_->fds.push_back(next);
    if (auto ok = check_component(next, walked); !ok) return std::unexpected(ok.error());
  }
  // Asks about "." on the last handle, so the path is not resolved by name again. AT_EACCESS tests
  // the effective ids, matching geteuid in the owner check.
  if (writable && ::faccessat(folder.handles_->fds.back(), ".", W_OK, AT_EACCESS) != 0) {
    return std::unexpected(os_failure(absolute, errno));
  }
  return folder;
}

OsResult<bool> owned_by_current_user(const File& open, const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    OsError e;
    e.text = system_text(errno);
    e.not_found = errno == ENOENT;
    return std::unexpected(e);
  }
  auto info = open.info();
  if (!info) return std::unexpected(info.error());
  // The owner is read through the name, so it counts for the open file only if device and inode
  // agree on both sides. A link at the path has its own inode and fails here.
  if (info->device != static_cast<std::uint64_t>(st.st_dev) || info->index != static_cast<std::uint64_t>(st.st_ino)) {
    OsError e;
    e.text = "the file was replaced while it was opened";
    e.not_regular = true;
    return std::unexpected(e);
  }
  return st.st_uid == ::geteuid();
}

std::string local_reason(const OsError& error) {
  // OsError carries no error number, so it is recovered by comparing the text with the system's
  // message for each code. Each code listed here needs its case in reason_for. A text that matches
  // none, such as the one about a replaced file above, is returned unchanged.
  static constexpr std::array CODES{EACCES, EPERM,  EEXIST,       ENOTDIR, EISDIR, ENOSPC,  EDQUOT,
                                    EROFS,  ENOENT, ENAMETOOLONG, ELOOP,   EBUSY,  ETXTBSY, EIO};
  for (int code : CODES) {
    if (error.text == system_text(code)) return reason_for(code);
  }
  return error.text;
}

}  // namespace kelo::platform
