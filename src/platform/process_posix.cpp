// The process and the system on POSIX systems (Linux).
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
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

extern char** environ;

namespace kelo::platform {
namespace fs = std::filesystem;
using namespace posix;  // NOLINT(google-build-using-namespace)

std::vector<std::string> command_line_arguments(int argc, char** argv) { return {argv, argv + argc}; }

void prepare_process() {
  // A descriptor 0, 1 or 2 that the starter closed would otherwise be handed
  // out by the next open, and the program's output would land in that file.
  for (int fd = 0; fd <= 2; ++fd) {
    // EBADF is the sign of a closed descriptor; an open one is left as it is.
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDWR | O_NOCTTY);
    // open returns the lowest free number, and lower ones are already filled, so null normally
    // equals fd. It must then stay open, without O_CLOEXEC, so that started programs inherit it
    // too.
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

// getrandom may deliver less than asked or be interrupted by a signal, so the loop continues from
// the bytes already filled. An empty buffer succeeds without a call.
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

// A variable that is set but empty gives an empty string, not nullopt.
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
    // Pointers are taken only once owned_ is complete, since growing it could move the strings.
    // The closing null ends the array for posix_spawnp.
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
  // posix_spawnp searches PATH and returns the error number itself, so errno is not consulted.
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

// Connects the child's standard output to a pipe, reads it to the end and only then waits. Waiting
// first could hang, because a child that fills the pipe blocks until someone reads.
OsResult<ProgramOutput> run_program_capture(const std::string& program, const std::vector<std::string>& args) {
  const ArgumentVector argv(program, args);

  int pipe_fds[2] = {-1, -1};
  // O_CLOEXEC keeps both pipe ends out of the started program; the copy that dup2 makes as its
  // standard output does not carry the flag. The parent closes its own write end before reading,
  // or the end of file would never arrive.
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
  // A program that exits with 3 gives 3; one killed by a signal gives -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

void return_free_memory() { ::malloc_trim(0); }

// Linux allows 16 bytes including the final null and rejects a longer name instead of cutting it,
// hence the cut to 15.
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
// Carries stop signals from the handler to wait_for_stop_request, read end first.
int stop_pipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write are allowed; it leaves
// one byte in the pipe for the waiting thread.
extern "C" void on_stop_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(stop_pipe[1], &byte, 1);
}
}  // namespace

// The first call creates the pipe and then installs the handlers, in that order because a handler
// writes to the pipe at once. Until that call the signals keep their earlier effect.
void wait_for_stop_request() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
  });
  char byte = 0;
  // A signal may interrupt the read, which then goes round again and finds the handler's byte. A
  // signal that comes between calls is kept in the pipe, and each byte releases one waiting call.
  for (;;) {
    const ssize_t n = ::read(stop_pipe[0], &byte, 1);
    if (n > 0 || (n < 0 && errno != EINTR)) return;
  }
}

}  // namespace kelo::platform
