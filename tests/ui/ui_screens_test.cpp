// Every state of the pane in the real window, at 100 % and at 200 % display
// scale (Xft.dpi 96 and 192): one screenshot per state, kept in
// <build>/ui-shots/. Each shows the window at its scaled size, the title at
// its em size, everything inside the pane without a scroll bar, and the
// colours that were once wrong: the error box's red tint in both themes, the
// status flash, the disabled primary button; and a task that starts moves
// nothing sideways.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>

#include "support/paths.hpp"
#include "support/process.hpp"
#include "x_session.hpp"

namespace kelo::test {
namespace {

using namespace std::chrono_literals;

constexpr Rgb DARK_SURFACE{20, 20, 20};
constexpr Rgb DARK_RAISED{28, 28, 28};
constexpr Rgb DARK_BORDER{34, 34, 34};
constexpr Rgb LIGHT_SURFACE{255, 255, 255};
// Danger at alpha 28, in linear light and premultiplied, over the pane.
constexpr Rgb DARK_ERROR_BOX{99, 57, 57};
constexpr Rgb LIGHT_ERROR_BOX{255, 243, 241};
// Danger at alpha 23 (the flash 0.05 s into the error pulse) over the background.
constexpr Rgb DARK_FLASH{82, 44, 44};
constexpr Rgb LIGHT_FLASH{255, 241, 235};

// The pane's content area in logical pixels: the pane (278, 64) to
// (756, 558) less its insets; the scroll bar's gutter right of it.
constexpr int CONTENT_LEFT = 304;
constexpr int CONTENT_RIGHT = 730;
constexpr int CONTENT_TOP = 84;
constexpr int CONTENT_BOTTOM = 538;
constexpr int GUTTER_RIGHT = 740;

struct Shot {
  Screenshot pixels;
  WindowGeometry window;
  int scale = 1;
  // Window-relative logical point to screen pixel.
  [[nodiscard]] Rgb at(int x, int y) const { return pixels.at(window.x + x * scale, window.y + y * scale); }
  // Pixels of a logical rectangle (window-relative) that pass the test.
  template <typename Test>
  [[nodiscard]] int count_if(int x0, int y0, int x1, int y1, Test test) const {
    return pixels.count_if(window.x + x0 * scale, window.y + y0 * scale, window.x + x1 * scale, window.y + y1 * scale,
                           test);
  }
  [[nodiscard]] int count(int x0, int y0, int x1, int y1, Rgb colour, int tolerance = 0) const {
    return pixels.count(window.x + x0 * scale, window.y + y0 * scale, window.x + x1 * scale, window.y + y1 * scale,
                        colour, tolerance);
  }
};

bool near(const Rgb& a, const Rgb& b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

class ScreenStates : public ::testing::Test {
 protected:
  // Opens the window in a state at a scale, waits until it has settled and
  // keeps its screenshot.
  Shot open(const std::string& state, int scale, const std::vector<std::string>& options = {}) {
    Shot shot;
    shot.scale = scale;
    if (!display.set_dpi(96 * scale)) {
      ADD_FAILURE() << "xrdb could not set Xft.dpi";
      return shot;
    }
    std::vector<std::string> argv{std::string(KELO_BIN_DIR) + "/kelo-ui-state", state};
    argv.insert(argv.end(), options.begin(), options.end());
    const std::filesystem::path report_file = temp / "sleep-report";
    std::filesystem::remove(report_file);  // an earlier window's
    const SleepReport sleep_report(report_file);
    Spawned app(argv, {display.env(), "HOME=" + temp.path().string(), sleep_report.env(), "LSAN_OPTIONS=exitcode=0"});
    auto found = display.find_window("Kelo", 20s);
    if (!found) {
      ADD_FAILURE() << state << ": no window";
      return shot;
    }
    shot.window = *found;
    // Settled: the window says it sleeps; a state that keeps moving (a busy
    // one, as the window says) is taken once two screenshots a moment apart
    // agree.
    const auto settled = sleep_report.settled(20s);
    EXPECT_TRUE(settled.has_value()) << state << ": the window neither slept nor said it keeps moving";
    const bool asleep = settled.value_or(false);
    Screenshot last = display.screenshot();
    for (int i = 0; i < 40 && !asleep; ++i) {
      std::this_thread::sleep_for(250ms);
      Screenshot next = display.screenshot();
      const bool same = next.rgba == last.rgba;
      last = std::move(next);
      if (same && last.at(shot.window.x + 10 * scale, shot.window.y + 640 * scale) != Rgb{0, 0, 0}) break;
    }
    shot.pixels = std::move(last);
    std::string name = state;
    for (const auto& o : options) name += "-" + o;
    const auto path =
        std::filesystem::path(KELO_BIN_DIR).parent_path() / "ui-shots" / (name + "@" + std::to_string(scale) + "x.png");
    std::filesystem::create_directories(path.parent_path());
    (void)run_process({"/usr/bin/import", "-window", shot.window.id, path.string()}, {}, {display.env()});
    EXPECT_TRUE(app.running()) << state;
    return shot;
  }

  // What every state shows at every scale.
  void check_common(const std::string& state, const Shot& s, Rgb surface) {
    EXPECT_EQ(s.window.width, 780 * s.scale) << state;
    EXPECT_EQ(s.window.height, 660 * s.scale) << state;
    // Nothing to scroll: the gutter right of the content stays empty, and so
    // does the pane's margin below the content.
    const int gutter = s.count(CONTENT_RIGHT, CONTENT_TOP, GUTTER_RIGHT, CONTENT_BOTTOM, surface);
    EXPECT_EQ(gutter, (GUTTER_RIGHT - CONTENT_RIGHT) * (CONTENT_BOTTOM - CONTENT_TOP) * s.scale * s.scale)
        << state << ": a scroll bar shows, the content does not fit the pane";
    const int margin = s.count(CONTENT_LEFT, CONTENT_BOTTOM, CONTENT_RIGHT, CONTENT_BOTTOM + 18, surface);
    EXPECT_EQ(margin, (CONTENT_RIGHT - CONTENT_LEFT) * 18 * s.scale * s.scale) << state;
    // The title: ideographs of 28 px em are about 0.9 em tall.
    int first = -1;
    int last = -1;
    for (int y = CONTENT_TOP * s.scale; y < (CONTENT_TOP + 36) * s.scale; ++y) {
      bool ink = false;
      for (int x = CONTENT_LEFT * s.scale; x < (CONTENT_LEFT + 200) * s.scale && !ink; ++x) {
        const Rgb p = s.pixels.at(s.window.x + x, s.window.y + y);
        ink = std::abs(p.r - surface.r) > 100;
      }
      if (ink && first < 0) first = y;
      if (ink) last = y;
    }
    ASSERT_GE(first, 0) << state << ": no title";
    const double em = 28.0 * s.scale;
    const double height = last - first + 1;
    EXPECT_GT(height, 0.82 * em) << state;
    EXPECT_LT(height, 0.98 * em) << state;
  }

  // Where a row of the pane leaves the surface colour: the left and right
  // edges of what is drawn on it.
  static std::pair<int, int> extent(const Shot& s, int y, Rgb surface) {
    int left = -1;
    int right = -1;
    for (int x = (CONTENT_LEFT - 10) * s.scale; x < (GUTTER_RIGHT + 5) * s.scale; ++x) {
      if (s.pixels.at(s.window.x + x, s.window.y + y * s.scale) == surface) continue;
      if (left < 0) left = x;
      right = x;
    }
    return {left, right};
  }

  void all_states(int scale) {
    const std::vector<std::string> states = {"login",        "login-error",  "signup-mismatch", "install-idle",
                                             "install-busy", "install-done", "install-failed",  "install-blocked"};
    std::map<std::string, Shot> shots;
    for (const auto& state : states) {
      shots[state] = open(state, scale);
      check_common(state, shots[state], DARK_SURFACE);
    }

    // The inline error box keeps its red tint.
    for (const char* state : {"login-error", "install-failed", "install-blocked"}) {
      EXPECT_GT(shots[state].count(CONTENT_LEFT, CONTENT_TOP, CONTENT_LEFT + 8, CONTENT_BOTTOM, DARK_ERROR_BOX, 1),
                20 * scale * scale)
          << state;
    }

    // The disabled login button: Raised fill, Border outline, TextMuted label
    // at full strength (no extra fading).
    const Shot& login = shots["login"];
    // The button is the longest run of Raised rows in a column through it.
    int top = -1;
    int bottom = -1;
    for (int y = CONTENT_TOP, run = 0; y < CONTENT_BOTTOM; ++y) {
      run = login.at(CONTENT_LEFT + 60, y) == DARK_RAISED ? run + 1 : 0;
      if (run > 0 && run > bottom - top + 1) {
        top = y - run + 1;
        bottom = y;
      }
    }
    ASSERT_GE(top, 0) << "no disabled button";
    EXPECT_GE(bottom - top + 1, 36);
    EXPECT_TRUE(near(login.at(CONTENT_LEFT, (top + bottom) / 2), DARK_BORDER, 3))
        << to_string(login.at(CONTENT_LEFT, (top + bottom) / 2));
    int peak = 0;
    (void)login.count_if(CONTENT_LEFT + 10, top + 4, CONTENT_RIGHT - 10, bottom - 3, [&](const Rgb& p) {
      peak = std::max(peak, p.r);
      return false;
    });
    EXPECT_GE(peak, 128) << "the label is faded";
    EXPECT_LE(peak, 140);

    // A task that starts moves nothing sideways: the drop-down, the folder
    // row and the primary button keep their edges.
    for (const int y : {190, 252, 365}) {
      EXPECT_EQ(extent(shots["install-idle"], y, DARK_SURFACE), extent(shots["install-busy"], y, DARK_SURFACE))
          << "row " << y;
    }
  }

  XDisplay display{"1600x1400x24"};
  TempDir temp;
};

TEST_F(ScreenStates, EveryStateFitsThePaneAt100Percent) {
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  all_states(1);
}

TEST_F(ScreenStates, EveryStateFitsThePaneAt200Percent) {
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  all_states(2);
}

// The light theme's error tint, and the status flash of an error pulse in
// both themes: translucent danger keeps its hue.
TEST_F(ScreenStates, TranslucentColoursKeepTheirHue) {
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  const Shot light = open("login-error", 1, {"light"});
  check_common("login-error light", light, LIGHT_SURFACE);
  EXPECT_GT(light.count(CONTENT_LEFT, CONTENT_TOP, CONTENT_LEFT + 8, CONTENT_BOTTOM, LIGHT_ERROR_BOX, 1), 20);

  // Below the status text, the flash fills the status area.
  const Shot dark_flash = open("install-blocked", 1, {"flash"});
  EXPECT_EQ(dark_flash.count(300, 620, 740, 645, DARK_FLASH, 1), 440 * 25) << to_string(dark_flash.at(600, 630));
  const Shot light_flash = open("install-blocked", 1, {"light", "flash"});
  EXPECT_EQ(light_flash.count(300, 620, 740, 645, LIGHT_FLASH, 1), 440 * 25) << to_string(light_flash.at(600, 630));
}

}  // namespace
}  // namespace kelo::test
