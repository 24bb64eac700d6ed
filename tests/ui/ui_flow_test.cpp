// The whole window flow against the real kelo-server: log in with the
// keyboard, install the client (and fonts) from the install screen, find the
// files on disk, log out. What the window shows is read from screenshots.
#include <gtest/gtest.h>

#include <algorithm>

#include "live_server.hpp"
#include "window_fixture.hpp"

namespace kelo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class WindowFlow : public LauncherWindow {
 protected:
  // Whether the status line (and only the status line) is drawn in the danger colour.
  [[nodiscard]] bool status_is_error(const Screenshot& shot) const {
    return shot.count(window.x + 278, window.y + 566, window.x + 756, window.y + 650, DARK_DANGER, 30) > 10;
  }
  [[nodiscard]] bool status_has_text(const Screenshot& shot) const {
    return shot.count(window.x + 278, window.y + 566, window.x + 756, window.y + 600, {176, 176, 176}, 60) > 10;
  }

  LiveServer server;
  fs::path mods = home / ".minecraft" / "mods";
};

TEST_F(WindowFlow, LogInInstallLogOut) {
  server.start();
  launch();

  // Log in: account, password, Enter.
  click(500, 198);
  display.type(kUser);
  click(500, 266);
  display.type(kPassword);
  display.xdotool({"key", "Return"});
  point_at(600, 620);

  // The install screen: the version drop-down where the account field was,
  // the primary button below the fonts options.
  ASSERT_TRUE(wait_for(700, 365, DARK_ACCENT)) << "the install screen did not appear";
  EXPECT_EQ(pixel(display.screenshot(), 700, 198), DARK_SURFACE);

  // "下载并安装".
  click(516, 365);
  point_at(600, 620);
  const fs::path jar = mods / "kelo-demo-1.21.11.jar";
  // Text drawn in the accent colour, antialiased on the dark pane.
  auto purple = [](const Rgb& c) { return c.b > c.g + 30 && c.b > c.r + 15; };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool finished = false;
  Screenshot shot;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    shot = display.screenshot();
    // After an install the re-login link shows, in the accent colour, below the button.
    finished = shot.count_if(window.x + 304, window.y + 413, window.x + 400, window.y + 430, purple) > 40;
  }
  ASSERT_TRUE(finished) << "the install did not finish";
  EXPECT_FALSE(status_is_error(shot)) << "the install failed";
  EXPECT_TRUE(status_has_text(shot));
  ASSERT_TRUE(fs::exists(jar));
  EXPECT_EQ(read_file(jar), server.jar_bytes("1.21.11"));
  EXPECT_TRUE(fs::exists(home / ".minecraft" / "keloguard.dll"));
  EXPECT_TRUE(fs::exists(home / ".minecraft" / "brackenloft" / "fonts" / "ib_zh.ttf"));

  // "退出登录", in the account row below the link: the whole screen fits the pane.
  click(459, 455);
  point_at(600, 620);
  ASSERT_TRUE(wait_for(700, 198, DARK_SIDEBAR)) << "the login screen did not come back";
  shot = display.screenshot();
  EXPECT_FALSE(status_is_error(shot));
  EXPECT_TRUE(status_has_text(shot));  // "请登录"
  // The account name stays in its field.
  EXPECT_GT(shot.count(window.x + 310, window.y + 185, window.x + 420, window.y + 212, DARK_TEXT, 60), 5);
  EXPECT_TRUE(app->running());
}

}  // namespace
}  // namespace kelo::test
