// POSIX implementation of the platform interface (Linux). The Win32 file will
// mirror each function: flock <-> LockFileEx, renameat2(RENAME_NOREPLACE) <->
// MoveFileExW without MOVEFILE_REPLACE_EXISTING, fsync <-> FlushFileBuffers.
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
#include "platform/platform.hpp"

// Wraps Linux system calls and std::filesystem so that failures come back as OsResult values, with
// os_error() turning an error number into text plus flags that callers can test. File methods work
// on one descriptor kept in handle_, and FileInfo is filled from stat data in one shared function.
// Child programs go through posix_spawnp with an argv built by ArgumentVector. Some functions
// change state of the whole process: prepare_process() has to run before other files are opened,
// create_private_files() changes the creation mask, and wait_for_stop_request() installs signal
// handlers that wake it through a pipe.
extern char** environ;

namespace kelo::platform {
namespace fs = std::filesystem;
namespace {

// Takes the number as an argument because errno can be overwritten by the next library call;
// callers pass it straight after the failing one.
OsError os_error(int err) {
  OsError e;
  e.text = std::system_category().message(err);
  e.not_found = err == ENOENT;
  e.already_exists = err == EEXIST;
  e.would_block = err == EWOULDBLOCK || err == EAGAIN;
  // A used-up quota counts as a full disk, since the write fails for want of space in both cases.
  e.disk_full = err == ENOSPC || err == EDQUOT;
  return e;
}

OsError os_error(const std::error_code& ec) { return os_error(ec.value()); }

// Link can come up only for data from lstat; fstat on an opened file describes the file behind the
// descriptor. Device and index together identify a file, so two names with the same pair are hard
// links to it.
FileInfo info_from_stat(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = FileKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileKind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileKind::Link;
  } else {
    info.kind = FileKind::Other;
  }
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.index = static_cast<std::uint64_t>(st.st_ino);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  // The status change time: every write moves it, and no call sets it back.
  info.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return info;
}

OsError not_regular_error() {
  OsError e;
  e.text = "not a regular file";
  e.not_regular = true;
  return e;
}

// The creation mask, read without changing it (umask() would change it for
// every thread for a moment).
mode_t creation_mask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        // The kernel writes the mask in octal after a tab: "Umask:\t0022" leaves "\t0022", stoul
        // skips the tab, and base 8 gives 022. Text that is no number throws and ends in the
        // fallback below.
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
      } catch (const std::exception&) {
        break;
      }
    }
  }
  return 022;
}

}  // namespace

// A link is described itself, so one whose target is gone still gives a result of kind Link.
OsResult<FileInfo> file_info_no_follow(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  return info_from_stat(st);
}

// Resolves links and dot components, which needs the path to exist; a missing one is an error with
// not_found set.
OsResult<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::unexpected(os_error(ec));
  return out;
}

// Unlike canonical_path, this only puts the current directory in front of a relative path: links
// stay unresolved and the path need not exist.
OsResult<fs::path> absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  if (ec) return std::unexpected(os_error(ec));
  return out;
}

void File::close() {
  if (handle_ >= 0) {
    ::close(handle_);
    // The reset makes a second close do nothing. Without it the number could by then belong to
    // another open file, which would be closed instead.
    handle_ = -1;
  }
}

// Follows links and accepts whatever kind of file the path names; open_regular is the strict
// variant. O_CLOEXEC keeps the descriptor out of programs started later.
OsResult<File> File::open(const fs::path& path, OpenMode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::Read: flags |= O_RDONLY; break;
    case OpenMode::ReadWrite: flags |= O_RDWR; break;
    case OpenMode::CreateReadWrite: flags |= O_RDWR | O_CREAT; break;
    // O_EXCL fails with already_exists when the name is taken, even by a link that points nowhere.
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

// Opens first and checks afterwards on the descriptor, so the file checked is the file used even
// if the name is changed in between. O_NOFOLLOW covers only the last path component; links in
// parent folders are still followed.
OsResult<File> File::open_regular(const fs::path& path, OpenMode mode) {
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
      // A new file starts readable by its owner alone; use_default_permissions() can widen it
      // later, once its content is ready.
      create_mode = 0600;
      break;
    case OpenMode::Truncate:
    // These modes are refused before anything is opened or created.
    case OpenMode::Append: return std::unexpected(os_error(EINVAL));
  }
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, create_mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // ELOOP: the last component is a link; ENXIO: a pipe without a reader or
    // a socket; EISDIR: a folder opened for writing.
    if (errno == ELOOP || errno == ENXIO || errno == EISDIR) return std::unexpected(not_regular_error());
    return std::unexpected(os_error(errno));
  }
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_error());
  const int status = ::fcntl(fd, F_GETFL);
  // Clears just the one flag and writes the others back as they were, since F_SETFL replaces the
  // whole set of changeable status flags.
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return std::unexpected(os_error(errno));
  return file;
}

// May return fewer bytes than the buffer holds; for a non-empty buffer, 0 means the end of the
// file. Callers that need more must loop, as copy_file does.
OsResult<std::size_t> File::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(handle_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

// pread leaves the file position alone, so this can be mixed with read() and seek() without
// disturbing them.
OsResult<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  for (;;) {
    const ssize_t n = ::pread(handle_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

// A single write may take only part of the data: of 10 bytes with 4 taken, the loop goes on with
// the last 6. After an error, an unknown front part may already be in the file.
OsResult<void> File::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(handle_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    // Without this check a write that takes nothing would repeat forever.
    if (n == 0) return std::unexpected(OsError{"write made no progress"});
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Waits until the file's data and metadata are handed to the device. A new or renamed name lives
// in the folder, which this call does not cover.
OsResult<void> File::flush_to_device() {
  if (::fsync(handle_) != 0) return std::unexpected(os_error(errno));
  return {};
}

// Only starts writing the range's changed pages and gives no promise that they arrive, so
// flush_to_device() is still needed for durability. A length of 0 means up to the end of the file.
OsResult<void> File::start_writeback(std::uint64_t offset, std::uint64_t length) {
  // Win32 has no counterpart; there it does nothing.
  if (::sync_file_range(handle_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) != 0) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

// Growing the file fills the new part with zeros, and the file position stays where it was, even
// beyond a shortened end.
OsResult<void> File::set_length(std::uint64_t length) {
  if (::ftruncate(handle_, static_cast<off_t>(length)) != 0) return std::unexpected(os_error(errno));
  return {};
}

OsResult<FileInfo> File::info() const {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return std::unexpected(os_error(errno));
  return info_from_stat(st);
}

// Asks who can change the file, not who can read it: 0644 owned by the effective user passes, 0664
// does not.
OsResult<bool> File::is_own_private() const {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return std::unexpected(os_error(errno));
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Stricter on the mode than is_own_private(), as reading counts too: 0600 passes, 0644 does not.
// The owner is not compared.
OsResult<bool> File::is_owner_only() const {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return std::unexpected(os_error(errno));
  return (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

OsResult<void> File::seek(std::uint64_t offset) {
  if (::lseek(handle_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(os_error(errno));
  return {};
}

OsResult<void> File::use_default_permissions() {
  // fchmod ignores the creation mask, so it is applied by hand: 0666 with mask 022 gives 0644,
  // what an ordinary new file would get.
  if (::fchmod(handle_, 0666 & ~creation_mask()) != 0) return std::unexpected(os_error(errno));
  return {};
}

// Never waits for the holder: a lock held elsewhere comes back as an error with would_block set.
// The lock ends when the last descriptor of this open is closed.
OsResult<void> File::try_lock_exclusive() {
  // flock belongs to the open file description, so a second open of the same
  // file conflicts even inside this process (a POSIX record lock would not).
  for (;;) {
    if (::flock(handle_, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

// An existing target is replaced in one step, so others see either the old file or the new one.
// Both paths must be on the same mounted file system.
OsResult<void> rename_replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

OsResult<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL stands for a file system that lacks the flag and ENOSYS for a kernel that lacks the
  // call. Other errors are final, among them EEXIST for a taken name.
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(os_error(errno));
  // File systems without RENAME_NOREPLACE: a hard link fails when the name is
  // taken, then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error(errno));
  if (::unlink(from.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

// Follows links on both sides and copies content only, not mode or times. The target is emptied
// before the first read, and a failure midway leaves it partly written.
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

// The result tells how the file was kept: false for a second name of the same file, true for a
// separate copy. With false, later writes through the old name show up under the new one as well.
OsResult<bool> preserve_file(const fs::path& from, const fs::path& to) {
  // linkat without AT_SYMLINK_FOLLOW names the link itself, never its target.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) {
    struct stat st {};
    // The kind is checked on the name just made, so it holds for what was really linked; anything
    // but a regular file loses that name again.
    if (::lstat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return false;
    (void)::unlink(to.c_str());
    return std::unexpected(not_regular_error());
  }
  // A copy could not help with these: the target name is taken or part of a path does not exist.
  if (errno == EEXIST || errno == ENOENT || errno == ENOTDIR) return std::unexpected(os_error(errno));
  // No second name here (another file system kind, or a file of another user
  // under protected hard links): an exact copy.
  auto src = File::open_regular(from, OpenMode::Read);
  if (!src) return std::unexpected(src.error());
  struct stat st {};
  // Taken before the first read, since reading may move the access time that is restored at the
  // end.
  if (::fstat(src->handle_, &st) != 0) return std::unexpected(os_error(errno));
  auto dst = File::open_regular(to, OpenMode::CreateNew);
  if (!dst) return std::unexpected(dst.error());
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    auto n = src->read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto w = dst->write_all({buffer.data(), *n}); !w) return std::unexpected(w.error());
  }
  const std::array<struct timespec, 2> times{st.st_atim, st.st_mtim};
  // Has to follow the last write: writing moves the modification time and can clear the
  // set-user-ID bits. The mode is set explicitly because CreateNew made the file 0600.
  if (::fchmod(dst->handle_, st.st_mode & 07777) != 0 || ::futimens(dst->handle_, times.data()) != 0) {
    return std::unexpected(os_error(errno));
  }
  return true;
}

// Removes the name, and for a link the link rather than its target. The content stays while other
// names or open descriptors refer to it.
OsResult<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

// A path that does not exist counts as success. Links inside the tree are removed, not followed.
OsResult<void> remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

// Reports already_exists when the name is taken, and missing parents are an error;
// create_directories() accepts an existing folder and makes the parents.
OsResult<void> create_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return std::unexpected(os_error(errno));
  return {};
}

OsResult<void> create_private_directory(const fs::path& path) {
  // The mode is given at creation, so the folder is at no moment open to other users, as it would
  // be with a later chmod.
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(os_error(errno));
  return {};
}

OsResult<void> create_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

// Gives bare names in no particular order, without "." and "..".
OsResult<std::vector<std::string>> list_directory(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return std::unexpected(os_error(ec));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(os_error(ec));
    names.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator and so stops the loop; this check
  // keeps a list cut short from passing as complete.
  if (ec) return std::unexpected(os_error(ec));
  return names;
}

OsResult<fs::path> current_directory() {
  std::error_code ec;
  fs::path out = fs::current_path(ec);
  if (ec) return std::unexpected(os_error(ec));
  return out;
}

// The two char** values select the iterator-pair constructor. The program name, when given, stays
// as the first element.
std::vector<std::string> command_line_arguments(int argc, char** argv) { return {argv, argv + argc}; }

void prepare_process() {
  // A descriptor 0, 1 or 2 that the starter closed would otherwise be handed
  // out by the next open, and the program's output would land in that file.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open hands out the lowest free number, and the loop goes upward, so the result is normally
    // fd itself and stays open; dup2 covers the other case.
    const int null = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

OsResult<void> system_random(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    // One call may fill only part of a large request, so the loop continues behind the bytes
    // already there. On an error the buffer must not be used, as its rest is unfilled.
    const ssize_t n = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

fs::path temp_directory() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

// A variable set to nothing gives an empty string, an unset one gives nullopt. The value is copied
// because a later change to the environment may invalidate the pointer.
std::optional<std::string> environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe): read-only use
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

// The program name and its arguments as the argv array posix_spawn takes.
class ArgumentVector {
 public:
  ArgumentVector(const std::string& program, const std::vector<std::string>& args) : owned_{program} {
    owned_.insert(owned_.end(), args.begin(), args.end());
    // Pointers are taken only after owned_ is complete: growing the vector could move the strings
    // and leave earlier pointers dangling. The closing null pointer marks the end of the array.
    for (auto& a : owned_) pointers_.push_back(a.data());
    pointers_.push_back(nullptr);
  }
  [[nodiscard]] char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> owned_;
  std::vector<char*> pointers_;
};

}  // namespace

OsResult<void> start_program(const std::string& program, const std::vector<std::string>& args) {
  const ArgumentVector argv(program, args);
  pid_t pid = 0;
  // Returns the error number directly and does not promise to set errno, hence err below. The name
  // is searched for in PATH unless it contains a slash.
  const int err = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.get(), environ);
  if (err != 0) return std::unexpected(os_error(err));
  // Nobody waits for the program; a detached reaper keeps it from lingering as a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// Standard error is not captured and goes where this process sends its own. The call blocks until
// the output ends and the program has exited.
OsResult<ProgramOutput> run_program_capture(const std::string& program, const std::vector<std::string>& args) {
  const ArgumentVector argv(program, args);

  int pipe_fds[2] = {-1, -1};
  // With O_CLOEXEC both original ends vanish in the child; the copy made by dup2 on descriptor 1
  // does not carry the flag and stays.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.get(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (err != 0) {
    ::close(pipe_fds[0]);
    return std::unexpected(os_error(err));
  }
  ProgramOutput result;
  std::array<char, 4096> buffer{};
  // The output is drained before waitpid, because a child that fills the pipe would block and
  // never exit. The end is seen only when no write end is left open, which is why the parent
  // closes its own right after the spawn.
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  // A program that returns 3 gives 3; one ended by a signal has no exit code and gives -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Linux allows 16 bytes including the closing zero and rejects longer names outright, so the name
// is cut to 15. The cut counts bytes and may fall inside a UTF-8 character.
void name_current_thread(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

// Reports no error: when the file cannot be opened, is not regular, is empty or exceeds max_size,
// no mapping is made. A file of exactly max_size bytes is accepted.
MappedFile::MappedFile(const fs::path& path, std::uint64_t max_size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  // Size 0 is excluded because mmap rejects an empty length. The test for a positive size comes
  // before the cast, so a negative value cannot turn into a huge unsigned one.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
      static_cast<std::uint64_t>(info.st_size) <= max_size) {
    const auto size = static_cast<std::size_t>(info.st_size);
    void* base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (base != MAP_FAILED) {
      base_ = base;
      size_ = size;
    }
  }
  ::close(fd);  // the mapping keeps the file
}

// Resetting both fields lets this be called again without unmapping the same range twice.
void MappedFile::release() {
  if (base_ != nullptr) ::munmap(const_cast<void*>(base_), size_);
  base_ = nullptr;
  size_ = 0;
}

OsResult<SharedLibrary> SharedLibrary::load(const std::string& name) {
  // RTLD_LOCAL: its symbols serve only the lookups made through this object.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* why = ::dlerror();
    return std::unexpected(OsError{why != nullptr ? std::string(why) : name + ": cannot be loaded", true});
  }
  return SharedLibrary(handle);
}

// Pointers obtained through function() must not be used after this, since the library's code may
// be unmapped.
SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

// Gives null for a name the library does not have; the caller casts the result to the right
// function type.
void* SharedLibrary::function(const char* name) const { return ::dlsym(handle_, name); }

std::string default_mods_folder() {
  const auto home = environment("HOME");
  // The result is UTF-8 text, so a home path that changes when made valid would name a different
  // folder. Such a path, like a missing or empty HOME, leads to the relative folder.
  if (!home || home->empty() || to_valid_utf8(*home) != *home) return ".minecraft/mods";
  return path_text(fs::path(*home) / ".minecraft" / "mods");
}

bool debugger_attached() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) {
      const auto value = line.substr(10);
      // The kernel reports 0 when nobody traces the process: "\t0" holds only skipped characters
      // and gives false, while "\t1204" has a 1 and gives true.
      return value.find_first_not_of(" \t0") != std::string::npos;
    }
  }
  return false;
}

OsResult<bool> owned_by_current_user(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  return st.st_uid == ::geteuid();
}

// Looks at the name itself: 0700 passes and 0750 does not. A symbolic link shows mode 0777 on
// Linux and so gives false, whatever its target allows.
OsResult<bool> private_to_owner(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  return (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Applies to the whole process from here on: a file asked for with 0666 becomes 0600.
// use_default_permissions() follows it too, as it reads the current mask.
void create_private_files() { ::umask(077); }

namespace {
// Read end first, write end second. It is global because a signal handler gets no argument through
// which it could reach the pipe.
int stop_pipe[2] = {-1, -1};

// Does nothing but write one byte, as write is among the few calls allowed inside a signal
// handler; locking or allocating here could deadlock.
extern "C" void on_stop_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(stop_pipe[1], &byte, 1);
}
}  // namespace

// Until the first call these signals keep their earlier effect. One byte wakes one waiter, and a
// request that arrives while nobody waits stays in the pipe for the next call.
void wait_for_stop_request() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The pipe has to exist before the handlers are installed, since a signal may arrive right
    // after that.
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
  });
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(stop_pipe[0], &byte, 1);
    if (n > 0 || (n < 0 && errno != EINTR)) return;
  }
}

// Returns nullopt only when the input ends or fails before the first byte; an empty line gives an
// empty string. Input from a pipe or file is read the same way, without a prompt.
std::optional<std::string> read_secret_line(std::string_view prompt) {
  struct termios saved {};
  const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    struct termios quiet = saved;
    // Only the echo goes off, so the terminal still handles backspace and delivers whole lines.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    if (!prompt.empty()) write_stderr(prompt);
  }
  std::string line;
  bool got_any = false;
  for (;;) {
    char c = 0;
    // Reads byte by byte so that nothing behind the newline is taken from later readers of
    // standard input.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got_any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The user's Enter was not echoed, so the line break is written here.
    if (!prompt.empty()) write_stderr("\n");
  }
  if (!got_any) return std::nullopt;
  // Drops the carriage return of a CR LF line ending, which would otherwise become part of the
  // secret.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

namespace {
// Repeats after partial writes and gives up silently on an error. A closed pipe ends here as an
// error only because prepare_process() ignores SIGPIPE.
void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // absent or closed stream: the text is dropped
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

void write_stdout(std::string_view text) { write_fd(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) { write_fd(STDERR_FILENO, text); }

// Meant for text output: bytes that are not valid UTF-8 are changed, so such a path cannot be
// recovered through path_from_text().
std::string path_text(const fs::path& path) { return to_valid_utf8(path.native()); }

fs::path path_from_text(std::string_view text) { return fs::path(std::string(text)); }

}  // namespace kelo::platform
