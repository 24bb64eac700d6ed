// SafeFolder on POSIX: openat with O_NOFOLLOW | O_DIRECTORY from the root
// down, fstat on each handle; missing components made with mkdirat. The
// operations on names inside the folder are the *at calls on its last handle.
#include <dirent.h>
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
#include "platform/posix_detail.hpp"

namespace kelo::platform {
namespace fs = std::filesystem;

// Holds a folder as the chain of open descriptors leading to it, so that later work starts from
// handles already checked and not from a path looked up again. SafeFolder::open walks from the
// root, opening each component relative to the one before and passing it through check_component;
// open_child adds one step to a copied chain and parent drops one. Name operations first pass
// plain_name, then make an *at call on fds.back(), so they need a chain with at least one
// descriptor. Handles owns the descriptors and closes them when destroyed, which also cleans up a
// walk that fails half way.
struct SafeFolder::Handles {
  std::vector<int> fds;  // from the root down to the folder itself
  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    for (int fd : fds) ::close(fd);
  }
};

// The chain starts empty, and the name operations call fds.back() without testing for that. A
// default-constructed folder is therefore just a place to move a real one into, and a moved-from
// folder has no Handles at all.
SafeFolder::SafeFolder() : handles_(std::make_unique<Handles>()) {}
SafeFolder::SafeFolder(SafeFolder&&) noexcept = default;
SafeFolder& SafeFolder::operator=(SafeFolder&&) noexcept = default;
// Defined here because unique_ptr needs the complete Handles type to delete it, and the header
// only declares that type.
SafeFolder::~SafeFolder() = default;

namespace {

// Whether `st` (the file at a name, not followed) is the open file, and then
// whether it is this user's.
OsResult<bool> owned_if_same_file(const File& open, const struct stat& st) {
  auto info = open.info();
  if (!info) return std::unexpected(info.error());
  // Device and inode number together identify a file. While `open` holds its file, that inode
  // number cannot pass to a new one, so equal pairs mean the same file and not a later one under
  // the same name.
  if (info->device != static_cast<std::uint64_t>(st.st_dev) || info->index != static_cast<std::uint64_t>(st.st_ino)) {
    OsError e;
    e.text = "the file was replaced while it was opened";
    e.not_regular = true;
    return std::unexpected(e);
  }
  return st.st_uid == ::geteuid();
}

std::string system_text(int err) { return std::system_category().message(err); }

// The reason in the player's words, by error number.
// Empty for a code without words of its own.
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
    default: return {};
  }
}

std::string shown(const fs::path& path) { return path_text(path); }

// Takes the error number as an argument because later calls may overwrite errno. ENOENT, for
// instance, gives "路径不存在: " and the path; a number without a row in reason_for gives the system's
// text instead. The unsafe flag stays false.
FolderError os_failure(const fs::path& component, int err) {
  FolderError e;
  e.component = component;
  std::string reason = reason_for(err);
  e.text = (reason.empty() ? system_text(err) : reason) + ": " + shown(component);
  return e;
}

// Sets the flag that separates a folder another user could change from an ordinary system failure;
// `why` goes inside the brackets of the message.
FolderError unsafe(const fs::path& component, const std::string& why) {
  FolderError e;
  e.component = component;
  e.unsafe = true;
  e.text = "其他用户可以更改此文件夹（" + why + "），已拒绝使用: " + shown(component);
  return e;
}

// What the handle is and who may change it.
std::expected<void, FolderError> check_component(int fd, const fs::path& component) {
  // fstat asks about the folder actually held, so a swap of the name after the open cannot change
  // the answer.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_failure(component, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_failure(component, ENOTDIR));
  // Root is accepted beside the effective user because the upper components, such as "/" and
  // "/home", normally belong to it.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return std::unexpected(unsafe(component, "属于其他用户"));
  // In a sticky folder, users cannot rename or remove entries that belong to others, so shared
  // write access is tolerated there. A root-owned /tmp with mode 1777 passes, a folder with 0775
  // is refused, and one with 0755 passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return std::unexpected(unsafe(component, "组或其他用户可写"));
  }
  return {};
}

}  // namespace

// For "/home/u/mods" the chain ends up holding "/", "/home", "/home/u" and "/home/u/mods", in that
// order. A failure at any step returns an error, and the local `folder` closes what was opened so
// far.
std::expected<SafeFolder, FolderError> SafeFolder::open(const fs::path& path, bool create, bool writable) {
  fs::path absolute = path;
  if (!absolute.is_absolute()) {
    auto made = absolute_path(path);
    if (!made) return std::unexpected(FolderError{"无法读取当前文件夹: " + made.error().text, path, false});
    absolute = *made;
  }
  // Removes ".." by text before anything is opened, so the walk below only goes downwards:
  // "/a/x/../b" becomes "/a/b" and "x" is never looked at.
  absolute = absolute.lexically_normal();
  // "a/mods/" and "a/mods/." name "a/mods".
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  SafeFolder folder;
  folder.path_ = absolute;
  fs::path walked = absolute.root_path();
  int fd = ::open(walked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_failure(walked, errno));
  // Stored before the check, so that the descriptor already has an owner if check_component fails.
  folder.handles_->fds.push_back(fd);
  if (auto ok = check_component(fd, walked); !ok) return std::unexpected(ok.error());
  for (const fs::path& part : absolute.relative_path()) {
    if (part.empty() || part == ".") continue;
    walked /= part;
    // The last descriptor has passed its check by now, so the next name is looked up in a folder
    // already known to be acceptable.
    const int parent = folder.handles_->fds.back();
    int next = ::openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST is no failure: another process may have made the name since the first attempt.
      // Whatever is there now still has to pass the second openat and check_component. The umask
      // narrows 0777, so 022 yields 0755.
      if (::mkdirat(parent, part.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(os_failure(walked, errno));
      }
      next = ::openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      // Saved because the fstatat below may overwrite errno.
      const int err = errno;
      // A link in the chain: never followed, refused as something another
      // hand may have put there.
      struct stat st {};
      // A link can show up as either error, and ENOTDIR also comes from an ordinary file. Looking
      // at the name itself tells them apart, so that a link is reported as unsafe and a file as
      // "不是文件夹".
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(parent, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return std::unexpected(unsafe(walked, "是链接"));
      }
      return std::unexpected(os_failure(walked, err));
    }
    folder.handles_->fds.push_back(next);
    if (auto ok = check_component(next, walked); !ok) return std::unexpected(ok.error());
  }
  // AT_EACCESS tests with the effective user, the same identity check_component compares owners
  // with. Asking for "." relative to the handle tests the folder held, not whatever its path names
  // now.
  if (writable && ::faccessat(folder.handles_->fds.back(), ".", W_OK, AT_EACCESS) != 0) {
    return std::unexpected(os_failure(absolute, errno));
  }
  return folder;
}

namespace {

using posix::os_error;

// One plain component: not empty, not "." or "..", without a separator.
bool plain_name(const fs::path& name) {
  // Names that merely begin with dots, such as "..x", are accepted; "a/b" and "a/" are not, since
  // a separator would let the *at calls leave the folder.
  const std::string& text = name.native();
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

// Adds copies of `fds` to `into`; false when the system has no descriptor left.
bool copy_handles(const std::vector<int>& fds, std::vector<int>& into) {
  // On failure the copies made so far stay in `into`, whose owner closes them, and errno is still
  // that of fcntl for the caller to report. The copies are closed on exec, like the originals.
  for (int fd : fds) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    into.push_back(copy);
  }
  return true;
}

// The names in the open folder `fd`, without "." and "..".
OsResult<std::vector<std::string>> names_in(int fd) {
  // A description of its own: reading the entries moves its position.
  const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return std::unexpected(os_error(errno));
  // On success the stream takes over `listing`, and closedir closes it; after a failure it still
  // has to be closed by hand.
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    const int err = errno;
    ::close(listing);
    return std::unexpected(os_error(err));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and errno alone tells them apart. It is
  // cleared before each call, because storing a name may have changed it.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Read before closedir, which may set errno itself.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(os_error(err));
  return names;
}

// Removes everything below the open folder `fd`, then nothing else; `depth`
// bounds the nesting (a backup folder is one level deep).
OsResult<void> empty_folder(int fd, int depth) {
  // The names are collected in full before the first removal, so deleting entries cannot disturb
  // the reading of the folder.
  auto names = names_in(fd);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    struct stat st {};
    // Not following links here makes a link to a folder count as a non-folder, so the link is
    // unlinked and its target is left alone.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(os_error(errno));
    if (S_ISDIR(st.st_mode)) {
      // Nothing is rolled back when the limit is met: entries handled earlier in the loop are
      // already gone.
      if (depth <= 0) return std::unexpected(os_error(ENOTEMPTY));
      const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return std::unexpected(os_error(errno));
      auto emptied = empty_folder(child, depth - 1);
      ::close(child);
      if (!emptied) return emptied;
      // AT_REMOVEDIR works on empty folders only, so an entry added since the emptying makes this
      // fail and is not lost.
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(os_error(errno));
    } else if (::unlinkat(fd, name.c_str(), 0) != 0) {
      return std::unexpected(os_error(errno));
    }
  }
  return {};
}

// The folder given to remove_tree is emptied with depth 4, its subfolders with 3, and so on to 0.
// Folders four levels below it may thus still hold files, but a folder inside those fails with
// ENOTEMPTY.
constexpr int TREE_DEPTH = 4;

}  // namespace

// reason_for has no words for EINVAL, so local_reason passes this text on unchanged.
OsError invalid_name_error() {
  OsError e = os_error(EINVAL);
  e.text = "not a plain name inside the folder";
  return e;
}

// Copies descriptors that were checked when the chain was built and opens nothing by path. The
// result has its own copies and may outlive this folder.
std::expected<SafeFolder, FolderError> SafeFolder::parent() const {
  SafeFolder up;
  const auto& fds = handles_->fds;
  // With "/", "/a" and "/a/b" held, the first two are kept and the path becomes "/a". With the
  // root alone, its single descriptor is kept and the path stays the same.
  const std::vector<int> kept(fds.begin(), fds.size() > 1 ? fds.end() - 1 : fds.end());
  if (!copy_handles(kept, up.handles_->fds)) return std::unexpected(os_failure(path_, errno));
  up.path_ = fds.size() > 1 ? path_.parent_path() : path_;
  return up;
}

// Performs one step of the walk in open on a copy of this chain. This folder is left unchanged,
// and the child stays usable after it is destroyed.
std::expected<SafeFolder, FolderError> SafeFolder::open_child(const fs::path& name, bool create, bool writable) const {
  const fs::path shown_path = path_ / name;
  if (!plain_name(name)) return std::unexpected(os_failure(shown_path, EINVAL));
  SafeFolder child;
  if (!copy_handles(handles_->fds, child.handles_->fds)) return std::unexpected(os_failure(path_, errno));
  child.path_ = shown_path;
  const int here = handles_->fds.back();
  int next = ::openat(here, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (next < 0 && errno == ENOENT && create) {
    // As in open, a name made by someone else in the meantime is accepted here and judged by the
    // openat and check that follow.
    if (::mkdirat(here, name.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(os_failure(shown_path, errno));
    }
    next = ::openat(here, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (next < 0) {
    const int err = errno;
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) &&
        ::fstatat(handles_->fds.back(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(unsafe(shown_path, "是链接"));
    }
    return std::unexpected(os_failure(shown_path, err));
  }
  // Joins the chain before the check, so every failure from here on closes it along with the
  // copies.
  child.handles_->fds.push_back(next);
  if (auto ok = check_component(next, shown_path); !ok) return std::unexpected(ok.error());
  if (writable && ::faccessat(next, ".", W_OK, AT_EACCESS) != 0) return std::unexpected(os_failure(shown_path, errno));
  return child;
}

OsResult<File> SafeFolder::open_file(const fs::path& name, OpenMode mode) const {
  if (!plain_name(name)) return std::unexpected(invalid_name_error());
  return File::open_regular_at(handles_->fds.back(), name, mode);
}

OsResult<FileInfo> SafeFolder::info(const fs::path& name) const {
  if (!plain_name(name)) return std::unexpected(invalid_name_error());
  struct stat st {};
  if (::fstatat(handles_->fds.back(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(os_error(errno));
  }
  return posix::info_from_stat(st);
}

OsResult<bool> SafeFolder::owned_by_current_user(const File& open, const fs::path& name) const {
  if (!plain_name(name)) return std::unexpected(invalid_name_error());
  struct stat st {};
  if (::fstatat(handles_->fds.back(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(os_error(errno));
  }
  // Hands over the metadata of the name, which is compared with the open file before the owner is
  // considered; a replaced file is thus an error and not a false.
  return owned_if_same_file(open, st);
}

OsResult<bool> SafeFolder::owned_by_current_user(const fs::path& name) const {
  if (!plain_name(name)) return std::unexpected(invalid_name_error());
  struct stat st {};
  if (::fstatat(handles_->fds.back(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(os_error(errno));
  }
  // Unlike check_component, this does not accept root as an owner unless the process itself runs
  // as root.
  return st.st_uid == ::geteuid();
}

OsResult<void> SafeFolder::rename(const fs::path& from, const SafeFolder& into, const fs::path& to,
                                  bool replace) const {
  if (!plain_name(from)) return std::unexpected(invalid_name_error());
  if (!plain_name(to)) return std::unexpected(invalid_name_error());
  const int source = handles_->fds.back();
  const int target = into.handles_->fds.back();
  if (replace) {
    if (::renameat(source, from.c_str(), target, to.c_str()) != 0) return std::unexpected(os_error(errno));
    return {};
  }
  // The kernel tests for `to` and renames in one step, so no other process can create the name in
  // between. The two errors let through below mean that the flag or the call is not supported.
  if (::renameat2(source, from.c_str(), target, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(os_error(errno));
  // File systems without RENAME_NOREPLACE: a second name fails when the name
  // is taken, then the old name goes.
  if (::linkat(source, from.c_str(), target, to.c_str(), 0) != 0) return std::unexpected(os_error(errno));
  // Both names exist between the two calls. If this one fails, the error is returned while the
  // file stays reachable under either name.
  if (::unlinkat(source, from.c_str(), 0) != 0) return std::unexpected(os_error(errno));
  return {};
}

OsResult<bool> SafeFolder::preserve(const fs::path& from, const SafeFolder& into, const fs::path& to) const {
  if (!plain_name(from)) return std::unexpected(invalid_name_error());
  if (!plain_name(to)) return std::unexpected(invalid_name_error());
  const int source = handles_->fds.back();
  const int target = into.handles_->fds.back();
  // linkat without AT_SYMLINK_FOLLOW names the link itself, never its target.
  if (::linkat(source, from.c_str(), target, to.c_str(), 0) == 0) {
    struct stat st {};
    // The type is examined after linking, on the new name, so the answer concerns the file that
    // was really linked. Anything but a regular file loses the new name again.
    if (::fstatat(target, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) return false;
    (void)::unlinkat(target, to.c_str(), 0);
    return std::unexpected(not_regular_error());
  }
  // A copy would not help with these: the new name is taken, or the source is missing. Other
  // errors fall through to copying.
  if (errno == EEXIST || errno == ENOENT || errno == ENOTDIR) return std::unexpected(os_error(errno));
  // No second name here (another file system kind, or a file of another user
  // under protected hard links): an exact copy.
  auto src = File::open_regular_at(source, from, OpenMode::Read);
  if (!src) return std::unexpected(src.error());
  // CreateNew keeps the promise linkat gave, that an existing `to` is not overwritten.
  auto dst = File::open_regular_at(target, to, OpenMode::CreateNew);
  if (!dst) return std::unexpected(dst.error());
  if (auto copied = File::copy_exactly(*src, *dst); !copied) return std::unexpected(copied.error());
  return true;
}

OsResult<void> SafeFolder::rename_over_program(const fs::path& from, const fs::path& to, const fs::path&,
                                               const fs::path&, std::string_view) const {
  // A running program's file may be replaced here: the program keeps its open
  // file, and the name never goes missing.
  return rename(from, *this, to, true);
}

OsResult<bool> SafeFolder::rename_over_program_at_once(const fs::path& from, const fs::path& to) const {
  // False is never returned here: a rename that does not succeed comes back as an error.
  if (auto renamed = rename(from, *this, to, true); !renamed) return std::unexpected(renamed.error());
  return true;
}

OsResult<void> SafeFolder::flush_to_device() const {
  // Covers the entries of this folder alone; after a rename into another SafeFolder, that one has
  // to be flushed as well.
  if (::fsync(handles_->fds.back()) != 0) return std::unexpected(os_error(errno));
  return {};
}

OsResult<void> SafeFolder::remove_file(const fs::path& name) const {
  if (!plain_name(name)) return std::unexpected(invalid_name_error());
  // Without AT_REMOVEDIR, unlinkat refuses a folder.
  if (::unlinkat(handles_->fds.back(), name.c_str(), 0) != 0) return std::unexpected(os_error(errno));
  return {};
}

OsResult<void> SafeFolder::remove_folder(const fs::path& name) const {
  if (!plain_name(name)) return std::unexpected(invalid_name_error());
  if (::unlinkat(handles_->fds.back(), name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(os_error(errno));
  return {};
}

OsResult<void> SafeFolder::remove_tree(const fs::path& name) const {
  if (!plain_name(name)) return std::unexpected(invalid_name_error());
  const int parent_fd = handles_->fds.back();
  const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Makes the call repeatable: a tree that is already gone counts as removed.
    if (errno == ENOENT) return {};
    // A link or a file at the name is removed itself.
    if (errno == ENOTDIR || errno == ELOOP) return remove_file(name);
    return std::unexpected(os_error(errno));
  }
  auto emptied = empty_folder(fd, TREE_DEPTH);
  ::close(fd);
  // A failed emptying leaves the folder in place with whatever was not yet removed.
  if (!emptied) return emptied;
  return remove_folder(name);
}

OsResult<void> SafeFolder::make_private_folder(const fs::path& name) const {
  if (!plain_name(name)) return std::unexpected(invalid_name_error());
  // The umask can only take bits away from 0700, so group and others get no access from the moment
  // the folder exists. A taken name fails with EEXIST.
  if (::mkdirat(handles_->fds.back(), name.c_str(), 0700) != 0) return std::unexpected(os_error(errno));
  return {};
}

OsResult<std::vector<std::string>> SafeFolder::list() const { return names_in(handles_->fds.back()); }

OsResult<bool> owned_by_current_user(const File& open, const fs::path& path) {
  struct stat st {};
  // lstat does not follow a link at the last component, but the folders before it are resolved
  // afresh from the path, unlike in the member functions that start from a held handle.
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(os_error(errno));
  }
  return owned_if_same_file(open, st);
}

std::string local_reason(const OsError& error) {
  // A failure the system did not number keeps its own text.
  if (error.code == 0) return error.text;
  // ENOSPC, for example, becomes "磁盘空间不足", while a number without a row keeps the text already in
  // the error.
  std::string reason = reason_for(static_cast<int>(error.code));
  return reason.empty() ? error.text : reason;
}

}  // namespace kelo::platform
