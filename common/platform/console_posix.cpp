// The console on POSIX systems (Linux).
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

std::optional<std::string> read_secret_line(std::string_view prompt) {
  struct termios saved {};
  // Input from a pipe or a file skips the echo handling and shows no prompt.
  const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    struct termios quiet = saved;
    // Only ECHO is cleared, so the terminal's line editing stays as it was set.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    if (!prompt.empty()) write_stderr(prompt);
  }
  std::string line;
  bool got_any = false;
  for (;;) {
    char c = 0;
    // One byte at a time, so that nothing after the line feed is consumed and a following call
    // starts at the next line.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the line just as the end of input does.
    if (n <= 0) break;
    got_any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (!prompt.empty()) write_stderr("\n");
  }
  // Tells an empty line, which gives an empty string, from input that had already ended. A last
  // line without a line feed is still returned.
  if (!got_any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

namespace {
// The system may take only part of the text, so each pass drops what was written and sends the
// rest.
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

}  // namespace kelo::platform
