// A launcher window on a display of its own: bin/kelo-test started with a
// fresh HOME (so its default mods folder is inside the test's folder), found
// by its title, and waited for until it sleeps after its first frame and intro.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "support/paths.hpp"
#include "support/process.hpp"
#include "x_session.hpp"

namespace kelo::test {

inline constexpr Rgb DARK_BACKGROUND{10, 10, 10};
inline constexpr Rgb DARK_SIDEBAR{14, 14, 14};
inline constexpr Rgb DARK_SURFACE{20, 20, 20};
inline constexpr Rgb DARK_BORDER{34, 34, 34};
inline constexpr Rgb DARK_ACCENT{176, 124, 255};
inline constexpr Rgb DARK_DANGER{224, 120, 120};
inline constexpr Rgb DARK_TEXT{232, 232, 232};
inline constexpr Rgb LIGHT_BACKGROUND{250, 249, 245};
inline constexpr Rgb LIGHT_SIDEBAR{240, 238, 230};
inline constexpr Rgb LIGHT_SURFACE{255, 255, 255};
inline constexpr Rgb LIGHT_BORDER{225, 220, 209};

class LauncherWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    std::filesystem::create_directories(home);
  }

  void launch() {
    // Under AddressSanitizer the OpenGL driver, unloaded at exit, leaves its
    // allocations unreachable and LeakSanitizer reports them (a minimal GLFW +
    // ImGui window shows the same 112 bytes). The report stays on standard
    // error without changing the exit code; the launcher's own code is
    // leak-checked by the headless tests.
    app.emplace(std::vector<std::string>{std::string(KELO_BIN_DIR) + "/kelo-test"},
                std::vector<std::string>{display.env(), "HOME=" + home.string(), "TMPDIR=" + temp.path().string(),
                                         sleep_report.env(), "LSAN_OPTIONS=exitcode=0"});
    auto found = display.find_window("Kelo", std::chrono::seconds(20));
    ASSERT_TRUE(found.has_value()) << "no window titled Kelo";
    window = *found;
    ASSERT_TRUE(display.wait_for_pixel(window.x + 10, window.y + 640, DARK_SIDEBAR, std::chrono::seconds(20)))
        << "the first frame was not drawn";
    ASSERT_TRUE(sleep_report.asleep()) << "the window did not settle after its intro";
  }

  // Runs the input and waits until the window has handled it and settled.
  template <typename Input>
  void settle_after(Input input) {
    const auto before = sleep_report.asleep();
    ASSERT_TRUE(before.has_value()) << "the window did not settle";
    input();
    ASSERT_TRUE(sleep_report.asleep_after(*before)) << "the window did not settle after the input";
  }

  // A failed test leaves the last screen in <build>/ui-test-shots/<test>.png.
  void TearDown() override {
    if (!HasFailure() || !display.ok()) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    display.save_screenshot(std::filesystem::path(KELO_BIN_DIR).parent_path() / "ui-test-shots" /
                            (std::string(info->test_suite_name()) + "." + info->name() + ".png"));
  }

  // Window-relative input and pixels.
  void click(int x, int y) const { display.click(window.x + x, window.y + y); }
  void point_at(int x, int y) const {
    display.xdotool({"mousemove", std::to_string(window.x + x), std::to_string(window.y + y)});
  }
  [[nodiscard]] Rgb pixel(const Screenshot& shot, int x, int y) const { return shot.at(window.x + x, window.y + y); }
  bool wait_for(int x, int y, Rgb colour, std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
    return display.wait_for_pixel(window.x + x, window.y + y, colour, limit);
  }

  XDisplay display;
  TempDir temp;
  std::filesystem::path home = temp / "home";
  SleepReport sleep_report{temp / "sleep-report"};
  std::optional<Spawned> app;
  WindowGeometry window;
};

}  // namespace kelo::test
