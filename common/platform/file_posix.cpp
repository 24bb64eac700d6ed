// Open files on POSIX systems (Linux).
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

// Resetting the handle to -1 makes a second call do nothing and is_open return false.
void File::close() {
  if (handle_ >= 0) {
    ::close(handle_);
    handle_ = -1;
  }
}

// Follows links and accepts whatever kind of object the name leads to, unlike open_regular. The
// 0644 matters only when the call creates the file, and the creation mask still cuts it.
OsResult<File> File::open(const fs::path& path, OpenMode mode) {
  // Keeps the descriptor from being inherited by programs started later.
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::Read: flags |= O_RDONLY; break;
    case OpenMode::ReadWrite: flags |= O_RDWR; break;
    case OpenMode::CreateReadWrite: flags |= O_RDWR | O_CREAT; break;
    // O_EXCL makes the existence check and the creation one step, so of two callers racing for a
    // name only one succeeds.
    case OpenMode::CreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    case OpenMode::Truncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case OpenMode::Append: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
  }
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error(errno));
  return File(fd);
}

OsResult<File> File::open_regular(const fs::path& path, OpenMode mode) { return open_regular_at(AT_FDCWD, path, mode); }

// Opens first and then judges the descriptor, not the name, so a name that changes in between
// cannot alter which object was checked.
OsResult<File> File::open_regular_at(int folder, const fs::path& path, OpenMode mode) {
  // O_NONBLOCK: opening a pipe or a device must not wait for a peer; the
  // check below refuses them, and regular files get blocking use back.
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  mode_t create_mode = 0666;
  switch (mode) {
    case OpenMode::Read: flags |= O_RDONLY; break;
    case OpenMode::ReadWrite: flags |= O_RDWR; break;
    case OpenMode::CreateReadWrite: flags |= O_RDWR | O_CREAT; break;
    case OpenMode::CreateNew:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      // Set at creation, so there is no moment at which other users could open the new file.
      create_mode = 0600;
      break;
    case OpenMode::Append:
      // A log: written at the end, created readable by the owner's group.
      flags |= O_WRONLY | O_APPEND | O_CREAT;
      create_mode = 0640;
      break;
    // O_TRUNC would take effect inside the open, before the type check below could refuse the
    // object.
    case OpenMode::Truncate: return std::unexpected(os_error(EINVAL));
  }
  int fd = -1;
  do {
    fd = ::openat(folder, path.c_str(), flags, create_mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // ELOOP: the last component is a link; ENXIO: a pipe without a reader or
    // a socket; EISDIR: a folder opened for writing.
    if (errno == ELOOP || errno == ENXIO || errno == EISDIR) return std::unexpected(not_regular_error());
    return std::unexpected(os_error(errno));
  }
  // From here the File owns the descriptor, so the error returns below close it.
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_error());
  // Reads the flags back and clears one bit, so that others, such as O_APPEND for a log, stay set.
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return std::unexpected(os_error(errno));
  return file;
}

// May return fewer bytes than asked for, so a caller that needs a full buffer has to loop. An
// empty buffer also gives 0, which looks like the end of the file.
OsResult<std::size_t> File::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(handle_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

OsResult<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  for (;;) {
    const ssize_t n = ::pread(handle_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

// After a failure, part of the bytes may already be in the file and the position has moved past
// them.
OsResult<void> File::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(handle_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    // Without this check a write that returns 0 would repeat forever.
    if (n == 0) return std::unexpected(OsError{"write made no progress"});
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

OsResult<void> File::flush_to_device() {
  // Covers the file's data and metadata, but not the folder entry that names it.
  if (::fsync(handle_) != 0) return std::unexpected(os_error(errno));
  return {};
}

// Gives no durability by itself, since neither metadata nor the device's cache is flushed. A
// length of 0 means up to the end of the file.
OsResult<void> File::start_writeback(std::uint64_t offset, std::uint64_t length) {
  // Win32 has no counterpart; there it does nothing.
  if (::sync_file_range(handle_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) != 0) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

OsResult<void> File::set_length(std::uint64_t length) {
  // Growing the file fills the new part with zeros; the file position does not move.
  if (::ftruncate(handle_, static_cast<off_t>(length)) != 0) return std::unexpected(os_error(errno));
  return {};
}

OsResult<FileInfo> File::info() const {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return std::unexpected(os_error(errno));
  return info_from_stat(st);
}

OsResult<bool> File::is_own_private() const {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return std::unexpected(os_error(errno));
  // Reading by others is allowed here: 0644 passes, 0664 does not.
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

OsResult<void> File::copy_mode_from(const fs::path& model) {
  struct stat st {};
  // Follows links, so a link as the model gives the mode of its target.
  if (::stat(model.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  // 07777 drops the file type bits and keeps the permissions with the set-user-ID, set-group-ID
  // and sticky bits.
  if (::fchmod(handle_, st.st_mode & 07777) != 0) return std::unexpected(os_error(errno));
  return {};
}

OsResult<void> File::copy_mode_from(const File& model) {
  struct stat st {};
  if (::fstat(model.handle_, &st) != 0) return std::unexpected(os_error(errno));
  if (::fchmod(handle_, st.st_mode & 07777) != 0) return std::unexpected(os_error(errno));
  return {};
}

OsResult<bool> File::is_owner_only() const {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return std::unexpected(os_error(errno));
  // Looks at the mode alone, not at who the owner is: 0600 passes, 0640 does not.
  return (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

OsResult<void> File::seek(std::uint64_t offset) {
  if (::lseek(handle_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(os_error(errno));
  return {};
}

OsResult<void> File::use_default_permissions() {
  // fchmod ignores the creation mask, so it is applied by hand: with a mask of 022, 0666 becomes
  // 0644.
  if (::fchmod(handle_, 0666 & ~creation_mask()) != 0) return std::unexpected(os_error(errno));
  return {};
}

OsResult<void> File::make_runnable() {
  if (::fchmod(handle_, 0755) != 0) return std::unexpected(os_error(errno));
  return {};
}

// Copies from the current position of both files, so a caller that wants the whole content must
// have `from` at its start.
OsResult<void> File::copy_exactly(File& from, File& to) {
  struct stat st {};
  // Taken before the first read, because reading can move the access time that is copied below.
  if (::fstat(from.handle_, &st) != 0) return std::unexpected(os_error(errno));
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    auto n = from.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto w = to.write_all({buffer.data(), *n}); !w) return std::unexpected(w.error());
  }
  const std::array<struct timespec, 2> times{st.st_atim, st.st_mtim};
  // Comes after the last write, because writing moves the modification time and can clear the
  // set-user-ID bit.
  if (::fchmod(to.handle_, st.st_mode & 07777) != 0 || ::futimens(to.handle_, times.data()) != 0) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

OsResult<void> File::try_lock_exclusive() {
  // flock belongs to the open file description, so a second open of the same
  // file conflicts even inside this process (a POSIX record lock would not).
  for (;;) {
    // There is no unlock method: the lock ends when the open file description is closed.
    if (::flock(handle_, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

MappedFile::MappedFile(const fs::path& path, std::uint64_t max_size) {
  // As the guarded open, but following links (system font files are often
  // links): the open never waits on a pipe or device, and only a regular
  // file, checked on the handle, is mapped.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  struct stat info {};
  // An empty file is left out because mmap refuses a length of 0.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
      static_cast<std::uint64_t>(info.st_size) <= max_size) {
    const auto size = static_cast<std::size_t>(info.st_size);
    void* base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // When mapping fails, the members keep their defaults and the object reads as empty.
    if (base != MAP_FAILED) {
      base_ = base;
      size_ = size;
    }
  }
  ::close(fd);  // the mapping keeps the file
}

// Clearing both members lets this run again without unmapping twice, and makes empty() true.
void MappedFile::release() {
  if (base_ != nullptr) ::munmap(const_cast<void*>(base_), size_);
  base_ = nullptr;
  size_ = 0;
}

}  // namespace kelo::platform
