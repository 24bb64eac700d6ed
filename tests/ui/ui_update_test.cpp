// The launcher's own update from the window, against the real kelo-server: a
// copy of the 1.2.5 test launcher starts, its foot shows "发现新版本 1.2.6"
// with "立即更新", a click updates it, the new launcher's window comes up and
// the old one ends. While it works the status line names the update; a
// window left open while another run replaced the launcher says so, and what
// the player does then. The status line is compared with the one the window
// draws for the expected text (kelo-ui-state); every character drawn has its
// glyph.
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
// The status line below the pane.
constexpr int STATUS_X0 = 278;
constexpr int STATUS_X1 = 756;
constexpr int STATUS_Y0 = 566;
constexpr int STATUS_Y1 = 610;
// The login screen's primary button.
constexpr int BUTTON_X0 = 304;
constexpr int BUTTON_X1 = 730;
constexpr int BUTTON_Y0 = 304;
constexpr int BUTTON_Y1 = 344;

struct Area {
  int x0, y0, x1, y1;
};
constexpr Area STATUS_LINE{STATUS_X0, STATUS_Y0, STATUS_X1, STATUS_Y1};
constexpr Area LOGIN_BUTTON{BUTTON_X0, BUTTON_Y0, BUTTON_X1, BUTTON_Y1};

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

  // Starts the copy of the test launcher with `env` added and waits until its
  // foot offers the update: the end of the "立即更新" link.
  std::optional<int> open_offering_window(const std::vector<std::string>& extra_env) {
    fs::create_directories(folder);
    if (!fs::exists(program)) fs::copy_file(fs::path(KELO_BIN_DIR) / "kelo-test", program);
    std::vector<std::string> env{display.env(),
                                 "HOME=" + home.string(),
                                 "TMPDIR=" + temp.path().string(),
                                 "KELO_TEST_MISSING_GLYPHS_FILE=" + missing_file.string(),
                                 "LSAN_OPTIONS=exitcode=0",
                                 sleep_report.env()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    app.emplace(std::vector<std::string>{program.string()}, env);
    auto found = display.find_window("Kelo", 20s);
    if (!found) return std::nullopt;
    window = *found;
    if (!wait_for(10, 640, DARK_SIDEBAR, 20s)) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      const Screenshot shot = display.screenshot();
      if (foot_accent_ink(shot, window) > 60) return link_end(shot);
    }
    return std::nullopt;
  }

  // A screenshot once two taken a moment apart agree in the area (a busy
  // window keeps drawing, but the texts stay).
  [[nodiscard]] Screenshot steady_screenshot(const Area& area) const {
    Screenshot last = display.screenshot();
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(250ms);
      Screenshot next = display.screenshot();
      const bool same = pixels_of(next, window, area) == pixels_of(last, window, area);
      last = std::move(next);
      if (same) break;
    }
    return last;
  }

  // An area's pixels, window-relative, row by row.
  [[nodiscard]] static std::vector<Rgb> pixels_of(const Screenshot& shot, const WindowGeometry& w, const Area& area) {
    std::vector<Rgb> out;
    for (int y = area.y0; y < area.y1; ++y) {
      for (int x = area.x0; x < area.x1; ++x) out.push_back(shot.at(w.x + x, w.y + y));
    }
    return out;
  }

  // The area as the window draws it in the kelo-ui-state state `state`.
  std::vector<Rgb> expected_pixels(const std::string& state, const Area& area) {
    const fs::path report_file = temp / ("reference-" + state);
    const SleepReport report(report_file);
    Spawned reference({std::string(KELO_BIN_DIR) + "/kelo-ui-state", state},
                      {display.env(), "HOME=" + home.string(), report.env(), "LSAN_OPTIONS=exitcode=0"});
    auto found = display.find_window("Kelo", 20s);
    if (!found) {
      ADD_FAILURE() << state << ": no reference window";
      return {};
    }
    const WindowGeometry at = *found;
    EXPECT_TRUE(report.settled(20s).has_value()) << state;
    const WindowGeometry kept = window;
    window = at;
    const Screenshot shot = steady_screenshot(area);
    window = kept;
    return pixels_of(shot, at, area);
  }

  // How many pixels of two areas differ visibly.
  static int differing(const std::vector<Rgb>& a, const std::vector<Rgb>& b) {
    if (a.size() != b.size()) return static_cast<int>(std::max(a.size(), b.size()));
    int n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      n += std::abs(a[i].r - b[i].r) > 24 || std::abs(a[i].g - b[i].g) > 24 || std::abs(a[i].b - b[i].b) > 24;
    }
    return n;
  }
  // Pixels of text in an area (off the dark background).
  static int ink(const std::vector<Rgb>& line) {
    return static_cast<int>(std::ranges::count_if(line, [](const Rgb& c) { return c.r + c.g + c.b > 200; }));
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

// While the update works (held here at its lock by the test hook), the
// primary button's busy label names the update ("更新登录器中…", not the
// login's "登录中…") and the status line says what it does ("检查登录器更新…",
// the first step's report, which takes the place of "正在更新登录器…" at once).
TEST_F(WindowUpdate, TheBusyLabelsNameTheUpdate) {
  server.add_launcher("1.2.6", fs::path(KELO_BIN_DIR) / "kelo-test-1.2.6");
  server.start();
  const fs::path hold = temp / "hold";
  const auto end = open_offering_window({"KELO_TEST_HOLD_STEP=locked:" + hold.string()});
  ASSERT_TRUE(end.has_value()) << "no update offered in the brand column's foot";
  click(*end - 8, (FOOT_Y0 + FOOT_Y1) / 2);
  point_at(600, 620);
  for (int i = 0; i < 400 && !fs::exists(temp / "hold.reached"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(temp / "hold.reached")) << "the update did not start";
  const Screenshot shot = steady_screenshot(STATUS_LINE);
  const auto button = pixels_of(shot, window, LOGIN_BUTTON);
  const auto status = pixels_of(shot, window, STATUS_LINE);
  EXPECT_EQ(fs::exists(missing_file) ? read_file(missing_file) : "no count", "0\n")
      << "characters drawn as the missing-glyph box";
  // The update goes on and ends this window; the reference is drawn after.
  write_file(hold, "");
  ASSERT_TRUE(app->wait_exit(60s).has_value()) << "the old launcher did not end";
  auto reopened = display.find_window("Kelo", 20s);
  ASSERT_TRUE(reopened.has_value());
  const pid_t pid = static_cast<pid_t>(std::stol(display.xdotool({"getwindowpid", reopened->id})));
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);

  const auto expected_button = expected_pixels("login-updating", LOGIN_BUTTON);
  EXPECT_GT(ink(expected_button), 100) << "the reference shows no button label";
  EXPECT_LT(differing(button, expected_button), 20) << "the busy button does not say \"更新登录器中…\"";
  const auto expected_status = expected_pixels("login-updating", STATUS_LINE);
  EXPECT_GT(ink(expected_status), 100) << "the reference shows no status";
  EXPECT_LT(differing(status, expected_status), 20) << "the busy status line is not \"检查登录器更新…\"";
}

// A window left open while another run replaced the launcher: its update
// finds the new file at the program's path and starts it instead; here that
// launcher does not come up, and the window says that the launcher was
// updated by another run and that the player should close it and open the
// launcher again.
TEST_F(WindowUpdate, AWindowLeftOpenWhileAnotherRunUpdatedSaysSo) {
  server.add_launcher("1.2.6", fs::path(KELO_BIN_DIR) / "kelo-test-1.2.6");
  server.start();
  const auto end = open_offering_window({});
  ASSERT_TRUE(end.has_value()) << "no update offered in the brand column's foot";
  // Another run put its launcher at the program's path (a new file, as any
  // update makes it), one that ends at once here.
  const fs::path other = folder / "kelo.other";
  write_file(other, "#!/bin/sh\nexit 1\n");
  fs::permissions(other, fs::perms::owner_all);
  fs::rename(other, program);

  click(*end - 8, (FOOT_Y0 + FOOT_Y1) / 2);
  point_at(600, 620);
  const auto before = sleep_report.sleeps();
  ASSERT_TRUE(sleep_report.asleep_after(before, 30s)) << "the window did not settle after the update";
  const auto shown = pixels_of(steady_screenshot(STATUS_LINE), window, STATUS_LINE);
  EXPECT_EQ(fs::exists(missing_file) ? read_file(missing_file) : "no count", "0\n")
      << "characters drawn as the missing-glyph box";
  EXPECT_TRUE(app->running()) << "the window closed";
  app.reset();

  const auto expected = expected_pixels("login-updated-elsewhere", STATUS_LINE);
  EXPECT_GT(ink(expected), 100) << "the reference shows no status";
  EXPECT_LT(differing(shown, expected), 20) << "the status line does not say that another run updated the launcher";
}

}  // namespace
}  // namespace kelo::test
