// A player's journey in the real window against the real kelo-server, at
// 100 % and 200 % display scale, in both themes: type the login, type a mods
// folder of one's own, install with the fonts, log in again and install
// again, log out. After every step the launcher's count of characters drawn
// as the missing-glyph box is still 0, and a screenshot of the step is kept
// in <build>/ui-journey/. The README's screenshots (docs/*.png) are the
// window's part of the 100 % dark run, kept in <build>/ui-journey/docs/.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <thread>

#include "live_server.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "x_session.hpp"

namespace kelo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Theme {
  const char* name;
  bool dark;
  Rgb sidebar;
  Rgb accent;
  Rgb danger;
};
constexpr Theme DARK{"dark", true, {14, 14, 14}, {176, 124, 255}, {224, 120, 120}};
constexpr Theme LIGHT{"light", false, {240, 238, 230}, {139, 92, 230}, {174, 61, 57}};
// How a run's theme is named in the test's parameter.
void PrintTo(const Theme& theme, std::ostream* out) { *out << theme.name; }

// Where the widgets are, in logical window pixels.
constexpr int ACCOUNT_Y = 198;
constexpr int PASSWORD_Y = 266;
constexpr int FIELD_X = 500;
constexpr int TO_SIGN_UP_X = 400;
constexpr int TO_SIGN_UP_Y = 366;
constexpr int CONFIRM_Y = 324;
constexpr int SIGN_UP_Y = 388;
constexpr int THEME_TOGGLE_X = 718;
constexpr int THEME_TOGGLE_Y = 26;
constexpr int FOLDER_X = 450;
constexpr int FOLDER_Y = 252;
constexpr int INSTALL_X = 516;
constexpr int INSTALL_Y = 365;
constexpr int RELOGIN_X = 330;
constexpr int RELOGIN_Y = 421;
constexpr int LOG_OUT_X = 459;
constexpr int LOG_OUT_Y = 455;

class Journey : public ::testing::TestWithParam<std::tuple<int, Theme>> {
 protected:
  [[nodiscard]] int scale() const { return std::get<0>(GetParam()); }
  [[nodiscard]] const Theme& theme() const { return std::get<1>(GetParam()); }
  [[nodiscard]] std::string run_name() const { return std::to_string(scale() * 100) + "-" + theme().name; }

  void SetUp() override {
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    fs::create_directories(home);
    ASSERT_TRUE(display.set_dpi(96 * scale()));
    server.start();
    app.emplace(std::vector<std::string>{std::string(KELO_BIN_DIR) + "/kelo-test"},
                std::vector<std::string>{display.env(), "HOME=" + home.string(), "TMPDIR=" + temp.path().string(),
                                         "KELO_TEST_MISSING_GLYPHS_FILE=" + missing_file.string(), sleep_report.env(),
                                         "LSAN_OPTIONS=exitcode=0"});
    auto found = display.find_window("Kelo", 20s);
    ASSERT_TRUE(found.has_value()) << "no window titled Kelo";
    window = *found;
    ASSERT_TRUE(wait_for(10, 640, DARK.sidebar, 20s)) << "the first frame was not drawn";
    ASSERT_TRUE(sleep_report.asleep()) << "the window did not settle after its intro";
  }

  void TearDown() override {
    if (HasFailure() && display.ok()) keep("failed");
  }

  // Window-relative logical points.
  void click(int x, int y) const { display.click(window.x + x * scale(), window.y + y * scale()); }
  void rest_pointer() const {
    display.xdotool({"mousemove", std::to_string(window.x + 600 * scale()), std::to_string(window.y + 620 * scale())});
  }
  [[nodiscard]] bool wait_for(int x, int y, Rgb colour, std::chrono::milliseconds limit = 20s) const {
    return display.wait_for_pixel(window.x + x * scale(), window.y + y * scale(), colour, limit);
  }
  // Text in the accent colour, antialiased on the pane, in a logical rectangle.
  [[nodiscard]] int accent_ink(const Screenshot& shot, int x0, int y0, int x1, int y1) const {
    const Rgb a = theme().accent;
    return shot.count_if(
        window.x + x0 * scale(), window.y + y0 * scale(), window.x + x1 * scale(), window.y + y1 * scale(),
        [&](const Rgb& c) { return std::abs(c.r - a.r) < 40 && std::abs(c.g - a.g) < 40 && std::abs(c.b - a.b) < 40; });
  }

  // Where accent-coloured text (a link) is in a logical rectangle, if anywhere.
  [[nodiscard]] std::optional<std::pair<int, int>> find_accent(int x0, int y0, int x1, int y1) const {
    const Screenshot shot = display.screenshot();
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        if (accent_ink(shot, x, y, x + 1, y + 1) > 0) return std::pair(x, y);
      }
    }
    return std::nullopt;
  }

  // Waits for the status line below the pane to be drawn in the danger colour.
  [[nodiscard]] bool wait_for_status_error() const {
    const Rgb d = theme().danger;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const Screenshot shot = display.screenshot();
      const int ink = shot.count(window.x + 278 * scale(), window.y + 566 * scale(), window.x + 756 * scale(),
                                 window.y + 600 * scale(), d, 30);
      if (ink > 10) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // The step's screenshot, and the missing glyphs drawn so far.
  void keep(const std::string& step, const std::string& docs_name = {}) {
    if (step != "failed") {
      EXPECT_TRUE(sleep_report.asleep()) << "the window did not settle before step " << step;
    }
    const fs::path dir = fs::path(KELO_BIN_DIR).parent_path() / "ui-journey";
    display.save_screenshot(dir / (run_name() + "-" + step + ".png"));
    if (!docs_name.empty() && scale() == 1 && theme().dark) {
      display.save_window_screenshot(window, dir / "docs" / (docs_name + ".png"));
    }
    const std::string count = fs::exists(missing_file) ? read_file(missing_file) : "no count";
    EXPECT_EQ(count, "0\n") << "characters drawn as the missing-glyph box up to step " << step;
  }

  // Selects all of the focused field's text and deletes it, Ctrl held as a hand holds it.
  void clear_field() const {
    display.xdotool({"keydown", "ctrl"});
    std::this_thread::sleep_for(100ms);
    display.xdotool({"key", "a"});
    std::this_thread::sleep_for(100ms);
    display.xdotool({"keyup", "ctrl"});
    // What is typed next follows at once, as a hand types on.
    display.xdotool({"key", "BackSpace"});
  }

  void log_in() {
    click(FIELD_X, ACCOUNT_Y);
    clear_field();
    // A fast typist's slip and its correction in one burst of events, most
    // of them between two frames: only the name itself logs in.
    std::vector<std::string> keys{"key", "--delay", "0"};
    for (const char c : std::string(kUser) + "q") keys.push_back(c == '_' ? "underscore" : std::string(1, c));
    keys.push_back("BackSpace");
    display.xdotool(keys);
    click(FIELD_X, PASSWORD_Y);
    display.type(kPassword);
    rest_pointer();
    keep("login-typed");
    display.xdotool({"key", "Return"});
    ASSERT_TRUE(wait_for(700, INSTALL_Y, theme().accent)) << "the install screen did not appear";
  }

  // Clicks the install button and waits for the re-login link that follows an install.
  void install(const std::string& step) {
    click(INSTALL_X, INSTALL_Y);
    rest_pointer();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool finished = false;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      finished = accent_ink(display.screenshot(), 304, 413, 400, 430) > 40;
    }
    ASSERT_TRUE(finished) << "the install did not finish";
    ASSERT_TRUE(sleep_report.asleep()) << "the window did not settle after the install";
    keep(step);
  }

  TempDir temp;
  fs::path home = temp / "home";
  fs::path missing_file = temp / "missing-glyphs";
  SleepReport sleep_report{temp / "sleep-report"};
  LiveServer server;
  XDisplay display{"1600x1400x24"};
  std::optional<Spawned> app;
  WindowGeometry window;
};

std::map<std::string, std::string> folder_contents(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = read_file(entry.path());
  }
  return files;
}

TEST_P(Journey, LogInTypeAFolderInstallTwiceLogOut) {
  if (!theme().dark) {
    click(THEME_TOGGLE_X, THEME_TOGGLE_Y);
    rest_pointer();
    ASSERT_TRUE(wait_for(10, 640, LIGHT.sidebar)) << "the theme did not change";
  }
  keep("login", "login-dark");

  // Sign-up with an account that exists: the refusal shows in the form's
  // own box, as on the login form.
  click(TO_SIGN_UP_X, TO_SIGN_UP_Y);
  rest_pointer();
  ASSERT_TRUE(wait_for(700, CONFIRM_Y, theme().sidebar)) << "the sign-up form did not appear";
  keep("sign-up");
  click(FIELD_X, ACCOUNT_Y - 8);
  display.type(kUser);
  click(FIELD_X, PASSWORD_Y - 9);
  display.type("secret-1");
  click(FIELD_X, CONFIRM_Y);
  display.type("secret-1");
  click(INSTALL_X, SIGN_UP_Y);
  rest_pointer();
  ASSERT_TRUE(wait_for_status_error()) << "the sign-up was not refused";
  {
    const Screenshot shot = display.screenshot();
    const Rgb d = theme().danger;
    const int boxed = shot.count_if(
        window.x + 304 * scale(), window.y + 400 * scale(), window.x + 730 * scale(), window.y + 470 * scale(),
        [&](const Rgb& c) { return std::abs(c.r - d.r) < 30 && std::abs(c.g - d.g) < 30 && std::abs(c.b - d.b) < 30; });
    EXPECT_GT(boxed, 40) << "no refusal box in the sign-up form";
  }
  keep("sign-up-refused");
  const auto back = find_accent(304, 430, 420, 540);
  ASSERT_TRUE(back.has_value()) << "no way back to the login form";
  click(back->first + 20, back->second + 4);
  rest_pointer();
  // Back on the login form no field lies where the confirmation was.
  bool back_on_login = false;
  for (int i = 0; i < 100 && !back_on_login; ++i) {
    std::this_thread::sleep_for(100ms);
    back_on_login =
        display.screenshot().at(window.x + 700 * scale(), window.y + CONFIRM_Y * scale()) != theme().sidebar;
  }
  ASSERT_TRUE(back_on_login) << "the login form did not come back";
  ASSERT_TRUE(sleep_report.asleep()) << "the slide did not end";

  ASSERT_NO_FATAL_FAILURE(log_in());
  keep("install", "install-dark");

  // A mistyped folder (below a file) is refused before the login token is
  // spent: the next click installs without a new login.
  write_file(temp / "a-file", "not a folder");
  click(FOLDER_X, FOLDER_Y);
  clear_field();
  display.type((temp / "a-file" / "mods").string());
  click(INSTALL_X, INSTALL_Y);
  rest_pointer();
  ASSERT_TRUE(wait_for_status_error()) << "the mistyped folder was not refused";
  keep("folder-refused");

  // A folder of the player's own, typed over the default one.
  const fs::path game = temp / "games" / "kelo game";
  const fs::path mods = game / "mods";
  click(FOLDER_X, FOLDER_Y);
  clear_field();
  display.type(mods.string());
  rest_pointer();
  keep("folder-typed");

  ASSERT_NO_FATAL_FAILURE(install("installed"));
  const fs::path jar = mods / "kelo-demo-1.21.11.jar";
  ASSERT_TRUE(fs::exists(jar)) << [&] {
    std::string found;
    for (const auto& e : fs::recursive_directory_iterator(temp.path())) {
      if (e.path().extension() == ".jar") found += e.path().string() + "\n";
    }
    return "jars: " + found;
  }();
  EXPECT_EQ(read_file(jar), server.jar_bytes("1.21.11"));
  EXPECT_TRUE(fs::exists(game / "keloguard.dll"));
  EXPECT_TRUE(fs::exists(game / "brackenloft" / "fonts" / "ib_zh.ttf"));
  EXPECT_FALSE(fs::exists(home / ".minecraft")) << "the default folder was written to";
  const auto first = folder_contents(game);

  // The login token is spent: log in again and install over the first install.
  click(RELOGIN_X, RELOGIN_Y);
  rest_pointer();
  ASSERT_TRUE(wait_for(700, ACCOUNT_Y, theme().sidebar)) << "the login screen did not come back";
  ASSERT_NO_FATAL_FAILURE(log_in());
  ASSERT_NO_FATAL_FAILURE(install("installed-again"));
  const auto second = folder_contents(game);
  EXPECT_EQ(first.size(), second.size());
  for (const auto& [name, bytes] : first) EXPECT_EQ(second.contains(name) ? second.at(name) : "", bytes) << name;

  click(LOG_OUT_X, LOG_OUT_Y);
  rest_pointer();
  ASSERT_TRUE(wait_for(700, ACCOUNT_Y, theme().sidebar)) << "the login screen did not come back";
  keep("logged-out");
  EXPECT_TRUE(app->running());
}

INSTANTIATE_TEST_SUITE_P(ScalesAndThemes, Journey,
                         ::testing::Combine(::testing::Values(1, 2), ::testing::Values(DARK, LIGHT)),
                         [](const auto& run) {
                           return std::to_string(std::get<0>(run.param) * 100) + "_" + std::get<1>(run.param).name;
                         });

}  // namespace
}  // namespace kelo::test
