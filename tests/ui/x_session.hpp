// Real windows in tests: an Xvfb display of its own (a free display number
// chosen by the server), programs started on it, screenshots as RGBA pixels,
// and xdotool for the pointer and the keyboard.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelo::test {

// A program running in the background, stopped when this is destroyed.
class Spawned {
 public:
  Spawned(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env);
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  ~Spawned();
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running();
  // The exit code once it has ended within the time, else nullopt.
  [[nodiscard]] std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // Processor time used so far (user + system), in clock ticks.
  [[nodiscard]] long cpu_ticks() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
std::string to_string(const Rgb& c);

struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  [[nodiscard]] Rgb at(int x, int y) const;
  // How many pixels of the rectangle are within `tolerance` of the colour on every channel.
  [[nodiscard]] int count(int x0, int y0, int x1, int y1, Rgb colour, int tolerance = 0) const;
  // How many pixels of the rectangle pass the test.
  template <typename Test>
  [[nodiscard]] int count_if(int x0, int y0, int x1, int y1, Test test) const {
    int n = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) n += test(at(x, y)) ? 1 : 0;
    }
    return n;
  }
};

struct WindowGeometry {
  std::string id;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// When a launcher window sleeps, in its own words: the test launchers write
// "<sleeps so far> asleep|awake|moving" to the file named by
// KELO_TEST_SLEEP_REPORT_FILE (support/window_reports.hpp). A window asleep has drawn its last frame and
// handled every input it got; a moving one shows a state that never sleeps
// by itself (a running progress bar).
class SleepReport {
 public:
  explicit SleepReport(std::filesystem::path file) : file_(std::move(file)) {}
  [[nodiscard]] std::string env() const { return "KELO_TEST_SLEEP_REPORT_FILE=" + file_.string(); }
  // Waits for the window to be asleep; how many times it has slept, or
  // nullopt at the limit.
  [[nodiscard]] std::optional<long long> asleep(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits for the window to be asleep or to say it keeps moving: whether it
  // is asleep, or nullopt at the limit.
  [[nodiscard]] std::optional<bool> settled(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // How many times the window has gone to sleep so far, asleep now or not.
  [[nodiscard]] long long sleeps() const;
  // Waits for a sleep later than that one: the window woke (for input sent
  // since) and has gone to sleep again.
  [[nodiscard]] bool asleep_after(long long sleeps, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  std::filesystem::path file_;
};

class XDisplay {
 public:
  // Starts Xvfb with a screen of that size; check ok().
  explicit XDisplay(const std::string& screen = "1280x800x24");
  [[nodiscard]] bool ok() const { return !name_.empty(); }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] std::string env() const { return "DISPLAY=" + name_; }

  // Sets the X resource Xft.dpi (the display scale programs started from now
  // on see: 96 is 100 %, 192 is 200 %).
  bool set_dpi(int dpi) const;
  // Runs xdotool with the arguments and returns its output.
  std::string xdotool(const std::vector<std::string>& args) const;
  [[nodiscard]] Screenshot screenshot() const;
  // Keeps a screenshot as a PNG file (for looking at a failure).
  void save_screenshot(const std::filesystem::path& path) const;
  // Keeps only the window's part of the screen.
  void save_window_screenshot(const WindowGeometry& window, const std::filesystem::path& path) const;
  // The window with this exact title, once it is mapped.
  [[nodiscard]] std::optional<WindowGeometry> find_window(const std::string& title,
                                                          std::chrono::milliseconds limit) const;
  [[nodiscard]] std::optional<WindowGeometry> geometry(const std::string& id) const;
  // Takes screenshots until the pixel has the colour, up to the time limit.
  bool wait_for_pixel(int x, int y, Rgb colour, std::chrono::milliseconds limit) const;

  void click(int x, int y) const;
  void type(const std::string& text) const;

 private:
  std::optional<Spawned> server_;
  std::string name_;
  std::filesystem::path shots_;
};

}  // namespace kelo::test
