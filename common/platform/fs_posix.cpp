// Names and folders on POSIX systems (Linux).
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/text.hpp"
#include "platform/console.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/library.hpp"
#include "platform/posix_detail.hpp"
#include "platform/process.hpp"

namespace kelo::platform {
namespace fs = std::filesystem;
using namespace posix;  // NOLINT(google-build-using-namespace)

OsResult<FileInfo> file_info_no_follow(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  return info_from_stat(st);
}

OsResult<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::unexpected(os_error(ec));
  return out;
}

OsResult<fs::path> absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  if (ec) return std::unexpected(os_error(ec));
  return out;
}

OsResult<void> rename_replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

OsResult<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(os_error(errno));
  // File systems without RENAME_NOREPLACE: a hard link fails when the name is
  // taken, then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error(errno));
  if (::unlink(from.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

OsResult<void> replace_running_program(const fs::path& replacement, const fs::path& program, const fs::path& kept) {
  if (auto preserved = preserve_file(program, kept); !preserved) return std::unexpected(preserved.error());
  if (::rename(replacement.c_str(), program.c_str()) != 0) {
    const int err = errno;
    (void)::unlink(kept.c_str());
    return std::unexpected(os_error(err));
  }
  return {};
}

OsResult<void> copy_file(const fs::path& from, const fs::path& to) {
  auto src = File::open(from, OpenMode::Read);
  if (!src) return std::unexpected(src.error());
  auto dst = File::open(to, OpenMode::Truncate);
  if (!dst) return std::unexpected(dst.error());
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    auto n = src->read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (auto w = dst->write_all({buffer.data(), *n}); !w) return w;
  }
}

OsResult<bool> preserve_file(const fs::path& from, const fs::path& to) {
  // linkat without AT_SYMLINK_FOLLOW names the link itself, never its target.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) {
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return false;
    (void)::unlink(to.c_str());
    return std::unexpected(not_regular_error());
  }
  if (errno == EEXIST || errno == ENOENT || errno == ENOTDIR) return std::unexpected(os_error(errno));
  // No second name here (another file system kind, or a file of another user
  // under protected hard links): an exact copy.
  auto src = File::open_regular(from, OpenMode::Read);
  if (!src) return std::unexpected(src.error());
  auto dst = File::open_regular(to, OpenMode::CreateNew);
  if (!dst) return std::unexpected(dst.error());
  if (auto copied = File::copy_exactly(*src, *dst); !copied) return std::unexpected(copied.error());
  return true;
}

OsResult<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

OsResult<void> remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

OsResult<void> create_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return std::unexpected(os_error(errno));
  return {};
}

OsResult<void> create_private_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(os_error(errno));
  return {};
}

OsResult<void> create_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

OsResult<std::vector<std::string>> list_directory(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return std::unexpected(os_error(ec));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(os_error(ec));
    names.push_back(it->path().filename().string());
  }
  if (ec) return std::unexpected(os_error(ec));
  return names;
}

OsResult<fs::path> current_directory() {
  std::error_code ec;
  fs::path out = fs::current_path(ec);
  if (ec) return std::unexpected(os_error(ec));
  return out;
}

fs::path temp_directory() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

std::optional<fs::path> user_data_folder() {
  const auto home = environment("HOME");
  if (!home || home->empty() || to_valid_utf8(*home) != *home) return std::nullopt;
  return fs::path(*home);
}

OsResult<bool> owned_by_current_user(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  return st.st_uid == ::geteuid();
}

OsResult<bool> private_to_owner(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  return (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

void create_private_files() { ::umask(077); }

std::string path_text(const fs::path& path) { return to_valid_utf8(path.native()); }

fs::path path_from_text(std::string_view text) { return fs::path(std::string(text)); }

}  // namespace kelo::platform
