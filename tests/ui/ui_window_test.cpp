// The real window under Xvfb: its size, the palette's colours where the shell
// puts them in both themes, sleeping when idle, the drag of the title bar and
// the close button.
#include <gtest/gtest.h>

#include "window_fixture.hpp"

namespace kelo::test {
namespace {

using namespace std::chrono_literals;

struct Spot {
  const char* what;
  int x;
  int y;
  Rgb dark;
  Rgb light;
};

// Window-relative points clear of text and images.
const std::vector<Spot> SPOTS = {
    {"background, title bar", 600, 50, DARK_BACKGROUND, LIGHT_BACKGROUND},
    {"background, status area", 265, 640, DARK_BACKGROUND, LIGHT_BACKGROUND},
    {"sidebar, bottom left", 10, 640, DARK_SIDEBAR, LIGHT_SIDEBAR},
    {"sidebar, right of the splash", 240, 300, DARK_SIDEBAR, LIGHT_SIDEBAR},
    {"sidebar, last column", 253, 5, DARK_SIDEBAR, LIGHT_SIDEBAR},
    {"divider, top", 254, 5, DARK_BORDER, LIGHT_BORDER},
    {"divider, bottom", 254, 655, DARK_BORDER, LIGHT_BORDER},
    {"background right of the divider", 255, 655, DARK_BACKGROUND, LIGHT_BACKGROUND},
    {"pane", 740, 540, DARK_SURFACE, LIGHT_SURFACE},
};

TEST_F(LauncherWindow, SizePaletteAndThemeToggle) {
  launch();
  EXPECT_EQ(window.width, 780);
  EXPECT_EQ(window.height, 660);

  const Screenshot dark = display.screenshot();
  // On the screen the window covers exactly 780 x 660 pixels (the root
  // window around it is black).
  EXPECT_EQ(pixel(dark, 779, 100), DARK_BACKGROUND);
  EXPECT_EQ(pixel(dark, 780, 100), (Rgb{0, 0, 0}));
  EXPECT_EQ(pixel(dark, 100, 659), DARK_SIDEBAR);
  EXPECT_EQ(pixel(dark, 100, 660), (Rgb{0, 0, 0}));
  for (const auto& spot : SPOTS) {
    EXPECT_EQ(pixel(dark, spot.x, spot.y), spot.dark) << spot.what << " " << to_string(pixel(dark, spot.x, spot.y));
  }

  settle_after([&] {
    click(718, 26);
    point_at(600, 620);
  });
  ASSERT_TRUE(wait_for(10, 640, LIGHT_SIDEBAR, 5s));
  const Screenshot light = display.screenshot();
  for (const auto& spot : SPOTS) {
    EXPECT_EQ(pixel(light, spot.x, spot.y), spot.light) << spot.what << " " << to_string(pixel(light, spot.x, spot.y));
  }
}

TEST_F(LauncherWindow, SleepsWhenNothingMoves) {
  launch();
  const long before = app->cpu_ticks();
  std::this_thread::sleep_for(4s);
  const long used = app->cpu_ticks() - before;
  EXPECT_LE(used, 4) << "processor ticks in 4 s of idling (100 per second)";
}

TEST_F(LauncherWindow, TheTitleBarDragsTheWindowItsButtonsDoNot) {
  launch();
  auto drag = [&](int x, int y, int dx, int dy) {
    point_at(x, y);
    display.xdotool({"mousedown", "1"});
    for (int i = 1; i <= 10; ++i) {
      display.xdotool(
          {"mousemove", std::to_string(window.x + x + dx * i / 10), std::to_string(window.y + y + dy * i / 10)});
      std::this_thread::sleep_for(30ms);
    }
    // Held on the title bar the window draws on; it sleeps once it has
    // handled the release.
    const long long sleeps = sleep_report.sleeps();
    display.xdotool({"mouseup", "1"});
    ASSERT_TRUE(sleep_report.asleep_after(sleeps)) << "the window did not settle after the release";
  };
  ASSERT_NO_FATAL_FAILURE(drag(300, 20, 100, 60));
  auto moved = display.geometry(window.id);
  ASSERT_TRUE(moved.has_value());
  EXPECT_NEAR(moved->x, window.x + 100, 1);
  EXPECT_NEAR(moved->y, window.y + 60, 1);

  window = *moved;
  ASSERT_NO_FATAL_FAILURE(drag(754, 26, 80, 80));  // from the close button: nothing moves (and no click)
  ASSERT_NO_FATAL_FAILURE(drag(718, 26, 80, 80));  // from the theme toggle
  auto still = display.geometry(window.id);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->x, window.x);
  EXPECT_EQ(still->y, window.y);
  EXPECT_TRUE(app->running());
}

TEST_F(LauncherWindow, TheCloseButtonEndsTheProgramWithSuccess) {
  launch();
  click(754, 26);
  const auto code = app->wait_exit(10s);
  ASSERT_TRUE(code.has_value()) << "the window did not close";
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace kelo::test
