/*
 * Runs child processes for the UI tests, drives a private X server with command-line tools and
 * waits on what a window shows or reports. XDisplay keeps Xvfb as a Spawned child, and the
 * server's display number reaches every tool through env(). Input and capture each start a
 * short-lived program, and captures come back as pixels read from a temporary PNG. SleepReport
 * instead polls a file, so a caller takes a sleep count, sends input through XDisplay and then
 * waits for a higher count. Waits give up at a deadline and tell the caller through their result;
 * nothing here throws on a timeout.
 */
#include "x_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "brand/brand.hpp"
#include "support/process.hpp"

extern char** environ;

namespace kelo::test {

using namespace std::chrono_literals;

// A failed start does not throw: pid_ becomes -1, after which running() is false and wait_exit()
// gives -1 at once.
Spawned::Spawned(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_owned;
  for (char** e = environ; *e != nullptr; ++e) env_owned.emplace_back(*e);
  for (const auto& add : extra_env) {
    // Keeps the '=' so that only the exact variable is replaced: "HOME=/t" gives "HOME=", which
    // drops "HOME=/root" but leaves "HOMEPAGE=x". Each entry must have the form NAME=value.
    const auto name = add.substr(0, add.find('=') + 1);
    std::erase_if(env_owned, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    env_owned.push_back(add);
  }
  // posix_spawnp wants pointers to mutable characters, hence the copy. The pointers lead into args
  // and env_owned, so neither may change between here and the spawn.
  std::vector<std::string> args = argv;
  std::vector<char*> c_argv;
  for (auto& a : args) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  std::vector<char*> c_env;
  for (auto& e : env_owned) c_env.push_back(e.data());
  c_env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads end of file at once instead of sharing the test's standard input; its output
  // and error streams stay inherited.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (::posix_spawnp(&pid_, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

// A stored exit code means the child has been reaped and its pid may belong to another process, so
// no signal is sent then. Otherwise it gets 5 s to end after SIGTERM before SIGKILL, and the waits
// also reap it.
Spawned::~Spawned() {
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGTERM);
    if (!wait_exit(5s)) {
      ::kill(pid_, SIGKILL);
      (void)wait_exit(5s);
    }
  }
}

// Not const, because the zero-length wait may reap the child and store its exit code.
bool Spawned::running() { return pid_ > 0 && !wait_exit(0ms); }

std::optional<int> Spawned::wait_exit(std::chrono::milliseconds limit) {
  // waitpid reports a child's end only once, so later calls must answer from the stored code.
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by signal uses the shell's convention: SIGKILL, 9, becomes 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Call this before the child is reaped, since its /proc entry disappears then. The command name
// may itself hold spaces or parentheses, so the search is for the last ')', and the first word
// after it is field 3.
long Spawned::cpu_ticks() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name in parentheses; utime and stime are fields 14 and 15.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

std::string to_string(const Rgb& c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

Rgb Screenshot::at(int x, int y) const {
  // No real pixel has a channel of -1, so a point outside, or any point of an empty screenshot,
  // equals no real colour.
  if (x < 0 || y < 0 || x >= width || y >= height) return Rgb{-1, -1, -1};
  // Rows lie one after another at four bytes a pixel: at width 1280, point (10, 2) starts at byte
  // (2 * 1280 + 10) * 4 = 10280.
  const std::size_t i =
      (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
  return Rgb{rgba[i], rgba[i + 1], rgba[i + 2]};
}

// The right and bottom edges are excluded: 0, 0, 10, 5 examines 50 pixels.
int Screenshot::count(int x0, int y0, int x1, int y1, Rgb colour, int tolerance) const {
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const Rgb p = at(x, y);
      if (std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance &&
          std::abs(p.b - colour.b) <= tolerance) {
        ++n;
      }
    }
  }
  return n;
}

XDisplay::XDisplay(const std::string& screen) {
  // Plain pipe descriptors survive into the child, so Xvfb can write to the same number it is
  // given on its command line.
  int fds[2] = {-1, -1};
  if (::pipe(fds) != 0) return;
  // Xvfb picks a free display number and writes it to the descriptor.
  server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                           "-nolisten", "tcp", "-noreset"},
                  std::vector<std::string>{});
  ::close(fds[1]);
  // Blocks until the server reports its number. The parent's write end has to be closed by now, or
  // a server that died early would leave this read waiting forever instead of meeting end of file.
  std::string number;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  // Leaves name_ empty, which is how ok() learns of the failure.
  if (number.empty() || !server_->running()) return;
  name_ = ":" + number;
  // Process id and serial keep displays from overwriting each other's captures, within one test
  // program or across parallel ones.
  static int serial = 0;
  shots_ = std::filesystem::temp_directory_path() /
           ("kelo-ui-shot-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".png");
}

// The resource outlives xrdb's connection because the server runs with -noreset; otherwise it
// could reset when its last client leaves.
bool XDisplay::set_dpi(int dpi) const {
  return run_process({"/usr/bin/xrdb", "-merge"}, "Xft.dpi: " + std::to_string(dpi) + "\n", {env()}).exit_code == 0;
}

std::string XDisplay::xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, {}, {env()}).out;
}

// Any failure yields a 0 x 0 screenshot, so polling callers simply see no match and try again.
Screenshot XDisplay::screenshot() const {
  Screenshot shot;
  auto r = run_process({"/usr/bin/import", "-window", "root", shots_.string()}, {}, {env()});
  if (r.exit_code != 0) return shot;
  const std::string png = read_file(shots_);
  std::filesystem::remove(shots_);
  auto image = brand::decode_png({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
  if (!image) return shot;
  shot.width = image->width;
  shot.height = image->height;
  shot.rgba = std::move(image->pixels);
  return shot;
}

void XDisplay::save_screenshot(const std::filesystem::path& path) const {
  std::filesystem::create_directories(path.parent_path());
  (void)run_process({"/usr/bin/import", "-window", "root", path.string()}, {}, {env()});
}

void XDisplay::save_window_screenshot(const WindowGeometry& window, const std::filesystem::path& path) const {
  std::filesystem::create_directories(path.parent_path());
  // ImageMagick's crop form, such as 780x660+250+70. The cut is made from the root window, so
  // whatever covers the window shows too.
  const std::string crop = std::to_string(window.width) + "x" + std::to_string(window.height) + "+" +
                           std::to_string(window.x) + "+" + std::to_string(window.y);
  (void)run_process({"/usr/bin/import", "-window", "root", "-crop", crop, "+repage", path.string()}, {}, {env()});
}

// Reads KEY=value lines and ignores unknown keys. Output with no such line, as when the window is
// gone, gives nullopt.
std::optional<WindowGeometry> XDisplay::geometry(const std::string& id) const {
  const std::string out = xdotool({"getwindowgeometry", "--shell", id});
  WindowGeometry g;
  g.id = id;
  std::istringstream in(out);
  bool any = false;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = value;
    if (key == "Y") g.y = value;
    if (key == "WIDTH") g.width = value;
    if (key == "HEIGHT") g.height = value;
    any = true;
  }
  if (!any) return std::nullopt;
  return g;
}

std::optional<WindowGeometry> XDisplay::find_window(const std::string& title, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The title is used as a regular expression, anchored so that "Kelo" does not match "Kelo
    // Setup"; special characters in it act as pattern syntax. The first match wins.
    std::istringstream ids(xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"}));
    std::string id;
    if (ids >> id) return geometry(id);
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// Looks at least once, even with a zero limit. Each round runs a full capture, so rounds take
// longer than the 50 ms pause and the last may end past the limit.
bool XDisplay::wait_for_pixel(int x, int y, Rgb colour, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    if (screenshot().at(x, y) == colour) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// The pointer stays where it clicked, so a hover effect can remain there until the caller moves it
// away.
void XDisplay::click(int x, int y) const {
  xdotool({"mousemove", std::to_string(x), std::to_string(y)});
  xdotool({"click", "1"});
}

void XDisplay::type(const std::string& text) const { xdotool({"type", "--delay", "20", text}); }

namespace {

// An "awake" line leaves both flags false.
struct ReportLine {
  long long sleeps = 0;
  bool asleep = false;
  bool moving = false;
};

std::optional<ReportLine> read_report(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  // getline meets end of file only if the newline is missing, so "12 asl" is rejected rather than
  // parsed.
  if (!std::getline(in, line) || in.eof()) return std::nullopt;  // missing, or caught half-written
  std::istringstream words(line);
  ReportLine report;
  std::string state;
  if (!(words >> report.sleeps >> state)) return std::nullopt;
  report.asleep = state == "asleep";
  report.moving = state == "moving";
  return report;
}

// The report's sleep count when it says the window is asleep.
std::optional<long long> asleep_count(const std::filesystem::path& file) {
  const auto report = read_report(file);
  if (!report || !report->asleep) return std::nullopt;
  return report->sleeps;
}

}  // namespace

std::optional<long long> SleepReport::asleep(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto sleeps = asleep_count(file_)) return sleeps;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// false means moving and nullopt means out of time, so callers must tell the two apart.
std::optional<bool> SleepReport::settled(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto report = read_report(file_); report && (report->asleep || report->moving)) return report->asleep;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Gives 0 as well when the report is missing or caught half-written.
long long SleepReport::sleeps() const {
  const auto report = read_report(file_);
  return report ? report->sleeps : 0;
}

// Take the count before sending the input. After a count of 3, a stale "3 asleep" left from before
// the input is ignored and "4 asleep" passes; input that does not wake the window therefore ends
// in false at the limit.
bool SleepReport::asleep_after(long long sleeps, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto now = asleep_count(file_); now && *now > sleeps) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kelo::test
