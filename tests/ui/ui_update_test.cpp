// The launcher's own update from the window, against the real kelo-server: a
// copy of the 1.2.5 test launcher starts, its foot shows "发现新版本 1.2.6"
// with "立即更新", a click updates it, the new launcher's window comes up and
// the old one ends. Every character drawn has its glyph.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include "live_server.hpp"
#include "window_fixture.hpp"

namespace kelo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The update line of the brand column's foot (logical window points).
constexpr int FOOT_X0 = 20;
constexpr int FOOT_X1 = 252;
constexpr int FOOT_Y0 = 616;
constexpr int FOOT_Y1 = 642;

class WindowUpdate : public LauncherWindow {
 protected:
  static bool accent(const Rgb& c) {
    return std::abs(c.r - DARK_ACCENT.r) < 40 && std::abs(c.g - DARK_ACCENT.g) < 40 &&
           std::abs(c.b - DARK_ACCENT.b) < 40;
  }
  [[nodiscard]] int foot_accent_ink(const Screenshot& shot, const WindowGeometry& w) const {
    return shot.count_if(w.x + FOOT_X0, w.y + FOOT_Y0, w.x + FOOT_X1, w.y + FOOT_Y1, accent);
  }
  // The rightmost accent-coloured column of the foot's update line: the end
  // of the "立即更新" link.
  [[nodiscard]] std::optional<int> link_end(const Screenshot& shot) const {
    for (int x = FOOT_X1; x > FOOT_X0; --x) {
      if (shot.count_if(window.x + x, window.y + FOOT_Y0, window.x + x + 1, window.y + FOOT_Y1, accent) > 0) return x;
    }
    return std::nullopt;
  }

  LiveServer server;
  fs::path folder = temp / "app";
  fs::path program = folder / "kelo";
  fs::path missing_file = temp / "missing-glyphs";
};

TEST_F(WindowUpdate, AClickOnUpdateNowBringsUpTheNewLauncher) {
  server.add_launcher("1.2.6", fs::path(KELO_BIN_DIR) / "kelo-test-1.2.6");
  const fs::path access_log = temp / "access.log";
  server.log_to(access_log);
  server.start();
  fs::create_directories(folder);
  fs::copy_file(fs::path(KELO_BIN_DIR) / "kelo-test", program);
  const std::vector<std::string> env{display.env(),
                                     "HOME=" + home.string(),
                                     "TMPDIR=" + temp.path().string(),
                                     "KELO_TEST_MISSING_GLYPHS_FILE=" + missing_file.string(),
                                     "LSAN_OPTIONS=exitcode=0",
                                     sleep_report.env()};
  app.emplace(std::vector<std::string>{program.string()}, env);
  auto found = display.find_window("Kelo", 20s);
  ASSERT_TRUE(found.has_value()) << "no window titled Kelo";
  window = *found;
  ASSERT_TRUE(wait_for(10, 640, DARK_SIDEBAR, 20s)) << "the first frame was not drawn";

  // The check runs beside the window; its line appears once it answered.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::optional<int> end;
  while (!end && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    const Screenshot shot = display.screenshot();
    if (foot_accent_ink(shot, window) > 60) end = link_end(shot);
  }
  ASSERT_TRUE(end.has_value()) << "no update offered in the brand column's foot";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fs::exists(missing_file) ? read_file(missing_file) : "no count", "0\n")
      << "characters of the update line drawn as the missing-glyph box";

  click(*end - 8, (FOOT_Y0 + FOOT_Y1) / 2);
  point_at(600, 620);
  // The old launcher ends once the new one has shown its window.
  const auto ended = app->wait_exit(60s);
  ASSERT_TRUE(ended.has_value()) << "the old launcher did not end";
  EXPECT_EQ(*ended, 0);
  EXPECT_EQ(read_file(program), read_file(fs::path(KELO_BIN_DIR) / "kelo-test-1.2.6"));
  EXPECT_TRUE(fs::exists(folder / "kelo.old"));  // until the new launcher has proved itself

  // The new launcher's window: up, and with nothing newer to offer.
  auto reopened = display.find_window("Kelo", 20s);
  ASSERT_TRUE(reopened.has_value()) << "the new launcher's window did not come up";
  const std::string pid_text = display.xdotool({"getwindowpid", reopened->id});
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), program);
  ASSERT_TRUE(display.wait_for_pixel(reopened->x + 10, reopened->y + 640, DARK_SIDEBAR, 20s));
  // Its own check has been answered (the third ask for a launcher, after the
  // old one's check and its update) and the window has settled since:
  // nothing is offered.
  const auto launcher_asks = [&] {
    const std::string log = fs::exists(access_log) ? read_file(access_log) : std::string();
    std::size_t asks = 0;
    for (std::size_t at = log.find("/api/launcher "); at != std::string::npos; at = log.find("/api/launcher ", at + 1))
      ++asks;
    return asks;
  };
  for (int i = 0; i < 200 && launcher_asks() < 3; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(launcher_asks(), 3u) << read_file(access_log);
  ASSERT_TRUE(sleep_report.asleep()) << "the new window did not settle after its check";
  EXPECT_EQ(foot_accent_ink(display.screenshot(), *reopened), 0);
  // The previous launcher is kept until the new window has stayed up for a
  // while, then goes with the update's record.
  for (int i = 0; i < 100 && fs::exists(folder / "kelo.old"); ++i) std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(folder / "kelo.old"));
  EXPECT_FALSE(fs::exists(folder / "kelo.update.trial"));
  ::kill(pid, SIGTERM);
}

}  // namespace
}  // namespace kelo::test
