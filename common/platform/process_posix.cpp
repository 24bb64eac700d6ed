// The process and the system on POSIX systems (Linux).
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/text.hpp"
#include "platform/console.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/library.hpp"
#include "platform/posix_detail.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace kelo::platform {
namespace fs = std::filesystem;
using namespace posix;  // NOLINT(google-build-using-namespace)

std::vector<std::string> command_line_arguments(int argc, char** argv) { return {argv, argv + argc}; }

namespace {

// The environment entry naming the descriptor of a start report's pipe, and
// the descriptor number the child receives it under.
constexpr std::string_view START_REPORT_VARIABLE = "KELO_START_REPORT";
constexpr int START_REPORT_FD = 3;
// The write end of the starter's pipe in a program started to report, or -1.
std::atomic<int> start_report_fd{-1};

// Takes the report channel out of the environment, before any thread runs:
// accepted only when the named descriptor is a pipe, and kept from every
// program this one starts.
void take_start_report_channel() {
  const char* value = std::getenv(std::string(START_REPORT_VARIABLE).c_str());  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) return;
  const std::string text(value);
  ::unsetenv(std::string(START_REPORT_VARIABLE).c_str());  // NOLINT(concurrency-mt-unsafe): no thread runs yet
  if (text != std::to_string(START_REPORT_FD)) return;
  struct stat st {};
  if (::fstat(START_REPORT_FD, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  ::fcntl(START_REPORT_FD, F_SETFD, FD_CLOEXEC);
  start_report_fd.store(START_REPORT_FD);
}

}  // namespace

void prepare_process() {
  take_start_report_channel();
  // A descriptor 0, 1 or 2 that the starter closed would otherwise be handed
  // out by the next open, and the program's output would land in that file.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  ignore_broken_pipes();
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

OsResult<void> system_random(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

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

OsResult<ProgramOutput> run_program_capture(const std::string& program, const std::vector<std::string>& args,
                                            std::optional<std::chrono::milliseconds> deadline) {
  const ArgumentVector argv(program, args);

  int pipe_fds[2] = {-1, -1};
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
  const auto until = std::chrono::steady_clock::now() + deadline.value_or(std::chrono::milliseconds(0));
  bool timed_out = false;
  for (;;) {
    if (deadline) {
      // The output is read only once poll says so, so the wait never outlasts
      // the deadline (a grandchild holding the pipe included).
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd ready{pipe_fds[0], POLLIN, 0};
      const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) {
        timed_out = true;
        break;
      }
      if (polled < 0) break;
    }
    const ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  if (timed_out) return std::unexpected(os_error(ETIMEDOUT));
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

OsResult<ProgramOutput> run_program_file_confined(const fs::path& program, const std::vector<std::string>& args,
                                                  std::chrono::milliseconds deadline, std::size_t max_output) {
  // Everything the child needs is made before the fork: between fork and exec
  // it only makes system calls (the parent may have other threads).
  const std::string file = program.string();
  const ArgumentVector argv(file, args);
  char* no_environment[] = {nullptr};
  const bool as_nobody = ::geteuid() == 0;
  constexpr uid_t NOBODY = 65534;
  // The program is opened here and run from that handle, so the very file
  // opened runs, and an unprivileged run needs no way to it by its path.
  const int program_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (program_fd < 0) return std::unexpected(os_error(errno));
  int pipe_fds[2] = {-1, -1};
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(program_fd);
    return std::unexpected(os_error(err));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(program_fd);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::unexpected(os_error(err));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(null_fd, STDERR_FILENO) < 0 ||
        ::dup2(pipe_fds[1], STDOUT_FILENO) < 0) {
      ::_exit(127);
    }
    if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) ::_exit(127);
    ::fexecve(program_fd, argv.get(), no_environment);
    ::_exit(127);
  }
  ::close(program_fd);
  ::close(pipe_fds[1]);
  ProgramOutput result;
  std::array<char, 4096> buffer{};
  const auto until = std::chrono::steady_clock::now() + deadline;
  int failure = 0;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd ready{pipe_fds[0], POLLIN, 0};
    const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      failure = ETIMEDOUT;
      break;
    }
    if (polled < 0) break;
    const ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (result.out.size() + static_cast<std::size_t>(n) > max_output) {
      failure = EFBIG;
      break;
    }
    result.out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  // A program that closed its output may still run: it has until the deadline
  // to end, then the whole group goes (anything it started included).
  // It is left a zombie until its group is ended, so that its number names
  // nobody else's group meanwhile.
  bool ended = false;
  while (failure == 0 && !ended) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) failure = errno;
    } else if (info.si_pid == pid) {
      ended = true;
    } else if (std::chrono::steady_clock::now() >= until) {
      failure = ETIMEDOUT;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (failure != 0) return std::unexpected(os_error(failure));
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ProgramSystem program_system() { return ProgramSystem::Linux; }

OsResult<fs::path> running_executable() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_error(ec));
  return path;
}

OsResult<FileInfo> running_image_info() {
  // The link in /proc leads to the running file even once its name is gone.
  struct stat st {};
  if (::stat("/proc/self/exe", &st) != 0) return std::unexpected(os_error(errno));
  return info_from_stat(st);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

OsResult<WatchedProcess> WatchedProcess::open(std::uint32_t id) {
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(id), 0);
  if (fd < 0) return std::unexpected(os_error(errno));
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return WatchedProcess(static_cast<std::intptr_t>(fd));
}

WatchedProcess::WatchedProcess(WatchedProcess&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
WatchedProcess& WatchedProcess::operator=(WatchedProcess&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}
WatchedProcess::~WatchedProcess() { close(); }

void WatchedProcess::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

bool WatchedProcess::wait_for_end(std::chrono::milliseconds wait) const {
  if (handle_ < 0) return false;
  // A pidfd turns readable once its process has ended.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd entry{static_cast<int>(handle_), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

bool report_started(std::string_view text) {
  const int fd = start_report_fd.exchange(-1);
  if (fd < 0) return false;
  // One write below PIPE_BUF arrives whole; an empty text still reports.
  const std::string bytes = text.empty() ? std::string(1, '\x01') : std::string(text.substr(0, MAX_START_REPORT));
  while (::write(fd, bytes.data(), bytes.size()) < 0 && errno == EINTR) {
  }
  ::close(fd);
  return true;
}

namespace {

// Waits for the child without blocking past `until`; its exit code, -1 for
// another end, or nullopt while it still runs.
std::optional<int> reap_until(pid_t pid, std::chrono::steady_clock::time_point until) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void reap_later(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

OsResult<StartReport> start_and_await_report(const fs::path& program, const std::vector<std::string>& args,
                                             std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  int pipe_fds[2] = {-1, -1};
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  const std::string entry = std::string(START_REPORT_VARIABLE) + "=" + std::to_string(START_REPORT_FD);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with(std::string(START_REPORT_VARIABLE) + "=")) continue;
    env.push_back(*e);
  }
  std::string owned_entry = entry;
  env.push_back(owned_entry.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], START_REPORT_FD);
  const ArgumentVector argv(program.string(), args);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.get(), env.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (err != 0) {
    ::close(pipe_fds[0]);
    return std::unexpected(os_error(err));
  }

  StartReport report;
  // The pipe is looked at in short waits, and the program between them: one
  // that ended without a report is answered at once, even when a program it
  // started keeps the pipe open.
  constexpr int SLICE_MS = 50;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wanted{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&wanted, 1, static_cast<int>(std::min<long long>(left.count(), SLICE_MS)));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      std::array<char, MAX_START_REPORT> text{};
      const ssize_t n = ::read(pipe_fds[0], text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        ::close(pipe_fds[0]);
        report.outcome = StartOutcome::Reported;
        report.reported.assign(text.data(), static_cast<std::size_t>(n));
        reap_later(pid);
        return report;
      }
      // The pipe closed without a report: the program ended (or gave up its
      // channel, and is then treated as silent until the deadline).
      ::close(pipe_fds[0]);
      if (auto code = reap_until(pid, until)) {
        report.outcome = StartOutcome::Exited;
        report.exit_code = *code;
        return report;
      }
      ::kill(pid, SIGKILL);
      (void)reap_until(pid, std::chrono::steady_clock::time_point::max());
      return report;
    }
    if (auto code = reap_until(pid, std::chrono::steady_clock::time_point::min())) {
      ::close(pipe_fds[0]);
      report.outcome = StartOutcome::Exited;
      report.exit_code = *code;
      return report;
    }
  }
  ::close(pipe_fds[0]);
  ::kill(pid, SIGKILL);
  if (auto code = reap_until(pid, std::chrono::steady_clock::time_point::max()); code && *code >= 0) {
    // It ended on its own just as the deadline passed.
    report.outcome = StartOutcome::Exited;
    report.exit_code = *code;
  }
  return report;
}

void return_free_memory() { ::malloc_trim(0); }

OsResult<HeldMemory> HeldMemory::reserve(std::size_t bytes) {
  // Mapped with room to start on a 2 MiB boundary, so that the whole area
  // can be backed by transparent huge pages.
  constexpr std::size_t HUGE_PAGE = 2 * 1024 * 1024;
  const std::size_t mapped = bytes + HUGE_PAGE;
  void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return std::unexpected(os_error(errno));
  const auto start = (reinterpret_cast<std::uintptr_t>(base) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  auto* data = reinterpret_cast<std::uint8_t*>(start);
  (void)::madvise(data, bytes, MADV_HUGEPAGE);  // advice only: small pages do as well, a little slower
  std::memset(data, 0, bytes);
  return HeldMemory(base, mapped, data, bytes);
}

void HeldMemory::release() {
  if (base_ != nullptr) ::munmap(base_, mapped_);
  base_ = nullptr;
  data_ = nullptr;
}

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

void name_current_thread(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

bool debugger_attached() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) {
      const auto value = line.substr(10);
      return value.find_first_not_of(" \t0") != std::string::npos;
    }
  }
  return false;
}

namespace {
int request_pipe[2] = {-1, -1};

// Only a write to the pipe, which a signal handler may do: the byte is the
// signal's number.
extern "C" void on_service_signal(int number) {
  const auto byte = static_cast<char>(number);
  [[maybe_unused]] const auto n = ::write(request_pipe[1], &byte, 1);
}
}  // namespace

ServiceRequest wait_for_service_request(std::chrono::milliseconds wait) {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(request_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = on_service_signal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
  });
  if (request_pipe[0] < 0) {
    std::this_thread::sleep_for(wait);
    return ServiceRequest::None;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(request_pipe[0], &byte, 1);
    if (n == 1) return byte == SIGHUP ? ServiceRequest::Reload : ServiceRequest::Stop;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ServiceRequest::None;
    pollfd ready{request_pipe[0], POLLIN, 0};
    (void)::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000)));
  }
}

}  // namespace kelo::platform
