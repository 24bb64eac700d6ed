// The screens' rules and the effect of each task result, as plain functions
// on AppState.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/text.hpp"
#include "install/install.hpp"
#include "platform/fs.hpp"
#include "ui/model/actions.hpp"
#include "ui/model/texts.hpp"
#include "ui/tasks/tasks.hpp"
#include "ui_support.hpp"

namespace kelo::test {
namespace {

using namespace std::chrono_literals;
using ui::Screen;

bool all_zero(SecretText& text) {
  const char* data = text.data();
  return std::all_of(data, data + text.capacity(), [](char c) { return c == '\0'; });
}

// The login password goes too, not only the two sign-up ones: "loginpw" was typed for "old", and
// without the wipe it would stand beside the new name "new_user".
TEST(ApplyResults, RegisteredCopiesTheNameWipesPasswordsAndSlidesBackToLogin) {
  auto state = make_state();
  state.screen = Screen::SignUp;
  state.signup_username = "new_user";
  state.login_username = "old";
  state.login_password.assign("loginpw");
  state.signup_password.assign("secret1");
  state.signup_confirm.assign("secret1");
  const ui::Instant now = ui::Clock::now();
  ui::apply_result(state, ui::Registered{""}, now);
  EXPECT_EQ(state.login_username, "new_user");
  EXPECT_TRUE(state.login_password.empty() && all_zero(state.login_password));
  EXPECT_TRUE(state.signup_password.empty() && all_zero(state.signup_password));
  EXPECT_TRUE(state.signup_confirm.empty() && all_zero(state.signup_confirm));
  EXPECT_EQ(state.screen, Screen::Login);
  ASSERT_TRUE(state.slide.has_value());
  // The sign of the direction tells which way the forms move: -1 leads back to the login form, +1
  // (see the sign-up test under Navigation) leads away from it.
  EXPECT_EQ(state.slide->direction, -1.0f);
  // An empty server message leaves the status line empty.
  EXPECT_EQ(state.status, "");
  EXPECT_FALSE(state.status_is_error);
}

TEST(ApplyResults, LoggedInStoresTokenOrdersVersionsAndWaitsForThePulse) {
  auto state = make_state();
  state.login_password.assign("kept");
  state.signup_password.assign("gone1");
  state.signup_confirm.assign("gone2");
  state.selected_version = 2;
  state.login_token = SecretText("old-token");
  const ui::Instant now = ui::Clock::now();
  ui::apply_result(state, ui::LoggedIn{SecretText("tok"), {"1.21.1", "1.21.11", "1.20.4"}}, now);
  ASSERT_TRUE(state.login_token.has_value());
  EXPECT_EQ(state.login_token->view(), "tok");
  EXPECT_EQ(state.versions, (std::vector<std::string>{"1.21.11", "1.21.1", "1.20.4"}));
  EXPECT_EQ(state.selected_version, 0u);
  EXPECT_EQ(state.login_password.view(), "kept");
  EXPECT_TRUE(state.signup_password.empty());
  EXPECT_TRUE(state.signup_confirm.empty());
  EXPECT_EQ(state.status, std::string(ui::text::LOGGED_IN));
  ASSERT_TRUE(state.feedback.has_value());
  EXPECT_EQ(state.feedback->kind, ui::FeedbackKind::Success);
  EXPECT_EQ(state.feedback->duration, 280ms);
  EXPECT_TRUE(state.login_transition_pending);
  EXPECT_EQ(state.screen, Screen::Login);  // the switch waits for the pulse
}

TEST(ApplyResults, ProgressInstallFinishedFailedAndDone) {
  auto state = make_state();
  state.busy = true;
  state.indeterminate = true;
  const ui::Instant now = ui::Clock::now();

  ui::apply_result(state, ui::Progress{"下载客户端 40%", 40}, now);
  EXPECT_TRUE(state.progress_visible);
  EXPECT_FLOAT_EQ(state.progress_target, 0.4f);
  EXPECT_FALSE(state.indeterminate);
  EXPECT_EQ(state.status, "下载客户端 40%");

  // A later stage that reports a smaller share (the protection component's
  // download after "98 安装防护组件…") keeps the bar where it was.
  ui::apply_result(state, ui::Progress{"安装防护组件…", 98}, now);
  ui::apply_result(state, ui::Progress{"防护组件 12 KB", 7}, now);
  EXPECT_FLOAT_EQ(state.progress_target, 0.98f);
  EXPECT_EQ(state.status, "防护组件 12 KB");

  ui::apply_result(state, ui::Progress{"over", 250}, now);
  EXPECT_FLOAT_EQ(state.progress_target, 1.0f);

  ui::apply_result(state, ui::InstallFinished{"kelo-1.21.11.jar"}, now);
  EXPECT_EQ(state.status, "安装完成: kelo-1.21.11.jar · 重启游戏生效");
  EXPECT_FALSE(state.status_is_error);
  EXPECT_TRUE(state.progress_visible);  // the bar stays until Done

  state.indeterminate = true;
  ui::apply_result(state, ui::Failed{{FailureKind::Network, "连接服务器失败: Connection refused"}}, now);
  EXPECT_EQ(state.status, "[网络] 连接服务器失败: Connection refused");
  EXPECT_TRUE(state.status_is_error);
  ASSERT_TRUE(state.feedback.has_value());
  EXPECT_EQ(state.feedback->kind, ui::FeedbackKind::Error);
  EXPECT_EQ(state.feedback->duration, 320ms);
  EXPECT_FALSE(state.indeterminate);

  ui::apply_result(state, ui::Done{}, now);
  EXPECT_FALSE(state.busy);
  EXPECT_FALSE(state.progress_visible);
  EXPECT_FALSE(state.indeterminate);
  EXPECT_EQ(state.status, "[网络] 连接服务器失败: Connection refused");  // the outcome stays
}

TEST(ApplyResults, FontsOnlySuccessIsANormalStatusWithoutPulse) {
  auto state = make_state();
  // Starts as an error so that the check below proves a plain Status clears the flag, not merely
  // that it doesn't set it.
  state.status_is_error = true;
  ui::apply_result(state, ui::Status{std::string(ui::text::FONTS_INSTALLED)}, ui::Clock::now());
  EXPECT_EQ(state.status, "Anthropic Serif 及中文回退字体已安装 · 重启游戏生效");
  EXPECT_FALSE(state.status_is_error);
  EXPECT_FALSE(state.feedback.has_value());
}

TEST(VersionOrder, LatestFirstOthersInServerOrder) {
  struct Row {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // The fourth row has 1.21.11 twice: both copies move to the front, none is dropped, and "a"
  // stays before "b". The last row holds near matches, a longer number and a trailing space, which
  // must stay where they are.
  const std::vector<Row> rows = {
      {{"1.21.1", "1.21.11", "1.20.4"}, {"1.21.11", "1.21.1", "1.20.4"}},
      {{"1.20.4", "1.21.1"}, {"1.20.4", "1.21.1"}},
      {{"1.21.11"}, {"1.21.11"}},
      {{"a", "1.21.11", "b", "1.21.11"}, {"1.21.11", "1.21.11", "a", "b"}},
      {{"1.21.110", "1.21.11 "}, {"1.21.110", "1.21.11 "}},  // whole-text comparison
  };
  for (const auto& row : rows) EXPECT_EQ(ui::order_versions(row.in), row.out);
}

// The note depends on the exact version text. An unknown version, a "-pre" suffix or an empty
// string comes back unchanged, so a new server version still gets a usable label.
TEST(VersionLabel, KnownVersionsGetTheirNote) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"1.21.11", "1.21.11 · 持续更新"},
      {"1.21.1", "1.21.1 · 按需同步"},
      {"1.20.4", "1.20.4"},
      {"1.21.11-pre", "1.21.11-pre"},
      {"", ""},
  };
  for (const auto& [version, label] : rows) EXPECT_EQ(ui::version_label(version), label) << version;
}

TEST(FormRules, LoginButtonNeedsBothFieldsAndIdle) {
  struct Row {
    std::string user;
    std::string password;
    bool busy;
    bool enabled;
  };
  // Account names and password lengths as the server takes them.
  const std::vector<Row> rows = {
      {"alice", "pw", false, true},
      {"", "pw", false, false},
      {"alice", "", false, false},
      {"alice", "pw", true, false},
      {" ", " ", false, false},
      {"abc", "pw", false, true},
      {"ab", "pw", false, false},
      {std::string(16, 'a'), "pw", false, true},
      {std::string(17, 'a'), "pw", false, false},
      {std::string(10'000, 'a'), "pw", false, false},
      {"player_one", std::string(1024, 'p'), false, true},
      {"player_one", std::string(1025, 'p'), false, false},
      {"玩家一号", "pw", false, false},
  };
  // The limits are tried on both sides: names of 3 and 16 characters pass, 2 and 17 don't; a
  // password of 1024 bytes passes, 1025 doesn't. The Chinese name has 4 characters in 12 bytes,
  // within the length either way, so it is refused for its characters alone.
  for (const auto& row : rows) {
    auto state = make_state();
    state.login_username = row.user;
    state.login_password.assign(row.password);
    state.busy = row.busy;
    EXPECT_EQ(ui::login_enabled(state), row.enabled) << "[" << row.user << "] [" << row.password << "]";
  }
}

TEST(FormRules, SignUpButtonAndMismatchNotice) {
  struct Row {
    std::string user;
    std::string password;
    std::string confirm;
    bool enabled;
    bool mismatch;
  };
  const std::vector<Row> rows = {
      {"bob", "123456", "123456", true, false},
      {"bob", "12345", "12345", false, false},  // 5 bytes
      {"bob", "密码", "密码", true, false},     // two Chinese characters are 6 bytes
      {"bob", "123456", "123457", false, true},
      {"bob", "123456", "1234567", false, true},  // different length
      {"bob", "123456", "", false, false},        // no notice while one is empty
      {"", "123456", "123456", false, false},
      {"b", "123456", "123456", false, false},  // the server's name rules, checked before sending
      {"a b", "123456", "123456", false, false},
      {"bob", std::string(1025, 'x'), std::string(1025, 'x'), false, false},
  };
  // The button and the notice are separate rules. "12345" typed twice disables the button without
  // a notice, because the two entries are equal; the notice speaks only of a difference between
  // two non-empty entries.
  for (const auto& row : rows) {
    auto state = make_state();
    state.signup_username = row.user;
    state.signup_password.assign(row.password);
    state.signup_confirm.assign(row.confirm);
    EXPECT_EQ(ui::signup_enabled(state), row.enabled) << row.user << "/" << row.password << "/" << row.confirm;
    EXPECT_EQ(ui::passwords_differ(state), row.mismatch) << row.password << "/" << row.confirm;
  }
}

TEST(FormRules, HintsWordTheServersRules) {
  // An empty name gets no hint although the login button stays disabled for it: a form not yet
  // filled in is not reported as a mistake.
  EXPECT_EQ(ui::account_problem(""), "");
  EXPECT_EQ(ui::account_problem("player_one"), "");
  EXPECT_EQ(ui::account_problem("p"), "账号须为 3-16 位字母、数字或下划线");
  EXPECT_EQ(ui::account_problem("player-one"), "账号须为 3-16 位字母、数字或下划线");
  // Takes the length in bytes, not the text, so no copy of the password is needed to word the
  // hint. 1024 is the last length allowed.
  EXPECT_EQ(ui::password_problem(1024), "");
  EXPECT_EQ(ui::password_problem(1025), "密码过长（最多 1024 字节）");
}

// The status line matches the form shown.
TEST(FormRules, StatusLineFollowsTheForm) {
  auto state = make_state();
  ui::go_to_sign_up(state, state.started_at);
  EXPECT_EQ(state.status, "请填写注册信息");
  EXPECT_FALSE(state.status_is_error);
  // Goes back at the same instant as the step before, with the first slide not yet over: a running
  // slide doesn't block navigation, and the status text changes with the call, not when the slide
  // ends.
  ui::back_to_login(state, state.started_at);
  EXPECT_EQ(state.status, "请登录");
}

TEST(FormRules, BlankAndReadiness) {
  struct Row {
    std::string dir;
    bool token;
    bool busy;
    bool progress;
    bool blank;
    bool ready;
    bool repair;
    std::string label;
  };
  const std::vector<Row> rows = {
      {"/m", true, false, false, false, true, true, "下载并安装"},
      {"   ", true, false, false, true, false, false, "下载并安装（需就绪）"},
      {"\t\u3000 ", true, false, false, true, false, false, "下载并安装（需就绪）"},  // Unicode space
      {"", true, false, false, true, false, false, "下载并安装（需就绪）"},
      {" /m ", false, false, false, false, false, true, "下载并安装（需就绪）"},
      {"/m", false, true, false, false, false, false, "处理中…"},
      {"/m", false, true, true, false, false, false, "下载中…"},
  };
  for (const auto& row : rows) {
    auto state = make_state();
    state.install_dir = row.dir;
    if (row.token) state.login_token = SecretText("t");
    state.busy = row.busy;
    state.progress_visible = row.progress;
    EXPECT_EQ(kelo::is_blank(row.dir), row.blank) << "[" << row.dir << "]";
    EXPECT_EQ(ui::install_ready(state), row.ready) << "[" << row.dir << "]";
    EXPECT_EQ(ui::font_repair_enabled(state), row.repair) << "[" << row.dir << "]";
    EXPECT_EQ(ui::install_button_label(state), row.label) << "[" << row.dir << "]";
  }
}

TEST(InstallScreen, BlockedInstallExplainsTheFirstMissingThing) {
  struct Row {
    bool token;
    std::string dir;
    std::string status;
  };
  const std::vector<Row> rows = {
      {false, "/m", "[会话] 安装票据已用完或未登录，请重新登录后再点“下载并安装”"},
      {false, "  ", "[会话] 安装票据已用完或未登录，请重新登录后再点“下载并安装”"},
      {true, "  ", "[错误] 请先选择 mods 安装目录"},
  };
  for (const auto& row : rows) {
    auto state = make_state();
    if (row.token) state.login_token = SecretText("t");
    state.install_dir = row.dir;
    ui::report_install_blocked(state, ui::Clock::now());
    EXPECT_EQ(state.status, row.status);
    EXPECT_TRUE(state.status_is_error);
    ASSERT_TRUE(state.feedback.has_value());
    EXPECT_EQ(state.feedback->kind, ui::FeedbackKind::Error);
  }
}

TEST(InstallScreen, InstallTakesTheTokenAndPassesRawInputs) {
  auto calls = std::make_shared<Calls>();
  auto state = make_state(recording_operations(calls));
  state.login_token = SecretText("token-64");
  state.versions = {"1.21.11", "1.21.1"};
  state.selected_version = 0;
  state.install_dir = " /games/mods ";
  state.install_fonts = true;
  ui::start_install(state);
  EXPECT_FALSE(state.login_token.has_value());
  EXPECT_TRUE(state.busy);
  EXPECT_TRUE(state.indeterminate);
  EXPECT_TRUE(state.progress_visible);
  EXPECT_EQ(state.status, "正在准备安装…");
  wait_until_idle(state);
  EXPECT_EQ(calls->entries(),
            (std::vector<std::string>{"install token-64 1.21.11 [ /games/mods ]", "fonts [ /games/mods ]"}));
  EXPECT_EQ(state.status, "安装完成: kelo-1.21.11.jar · 重启游戏生效");
  // Whatever the outcome, the next install needs a new login.
  EXPECT_EQ(ui::install_button_label(state), "下载并安装（需就绪）");
}

TEST(InstallScreen, FontRepairKeepsTheTokenAndPulsesUntilTheFirstReport) {
  auto calls = std::make_shared<Calls>();
  auto state = make_state(recording_operations(calls));
  state.login_token = SecretText("keep-me");
  state.install_dir = "/games/mods";
  ui::start_font_repair(state);
  EXPECT_EQ(state.status, "正在检查 Anthropic Serif 字体…");
  EXPECT_TRUE(state.progress_visible);
  EXPECT_FALSE(state.indeterminate);
  wait_until_idle(state);
  ASSERT_TRUE(state.login_token.has_value());
  EXPECT_EQ(state.login_token->view(), "keep-me");
  EXPECT_EQ(calls->entries(), (std::vector<std::string>{"fonts [/games/mods]"}));
  EXPECT_EQ(state.status, "Anthropic Serif 及中文回退字体已安装 · 重启游戏生效");
}

TEST(Navigation, LogOutWipesSecretsKeepsNameAndFolder) {
  auto state = make_state();
  state.screen = Screen::Main;
  state.login_username = "alice";
  state.login_password.assign("pw");
  state.signup_password.assign("s1");
  state.signup_confirm.assign("s2");
  state.login_token = SecretText("tok");
  state.versions = {"1.21.11"};
  state.selected_version = 0;
  state.progress_display = 0.7f;
  state.indeterminate = true;
  state.install_fonts = false;
  ui::log_out(state, ui::Clock::now());
  EXPECT_FALSE(state.login_token.has_value());
  EXPECT_TRUE(state.login_password.empty() && all_zero(state.login_password));
  EXPECT_TRUE(state.signup_password.empty() && state.signup_confirm.empty());
  EXPECT_TRUE(state.versions.empty());
  EXPECT_EQ(state.progress_display, 0.0f);
  EXPECT_FALSE(state.indeterminate);
  EXPECT_EQ(state.screen, Screen::Login);
  ASSERT_TRUE(state.slide.has_value());
  EXPECT_EQ(state.slide->direction, -1.0f);
  EXPECT_EQ(state.status, "请登录");
  EXPECT_EQ(state.login_username, "alice");
  EXPECT_EQ(state.install_dir, "/games/.minecraft/mods");
  EXPECT_FALSE(state.install_fonts);
}

// Both calls would wipe the login password if they ran, so the surviving "pw" shows that each
// returns before it touches anything, not just before it changes the screen.
TEST(Navigation, NothingHappensWhileBusy) {
  auto state = make_state();
  state.screen = Screen::Main;
  state.busy = true;
  state.login_password.assign("pw");
  ui::log_out(state, ui::Clock::now());
  ui::go_to_sign_up(state, ui::Clock::now());
  EXPECT_EQ(state.screen, Screen::Main);
  EXPECT_EQ(state.login_password.view(), "pw");
  EXPECT_FALSE(state.slide.has_value());
}

// Each direction wipes the passwords of the form being left. The names stay in both forms, so
// coming back costs only the password.
TEST(Navigation, SignUpAndBackWipeWhatWasTyped) {
  auto state = make_state();
  state.login_username = "alice";
  state.login_password.assign("typed");
  ui::go_to_sign_up(state, ui::Clock::now());
  EXPECT_EQ(state.screen, Screen::SignUp);
  EXPECT_EQ(state.slide->direction, 1.0f);
  EXPECT_TRUE(state.login_password.empty());
  state.signup_username = "bob";
  state.signup_password.assign("123456");
  state.signup_confirm.assign("123456");
  ui::back_to_login(state, ui::Clock::now());
  EXPECT_EQ(state.screen, Screen::Login);
  EXPECT_EQ(state.slide->direction, -1.0f);
  EXPECT_TRUE(state.signup_password.empty() && state.signup_confirm.empty());
  EXPECT_EQ(state.signup_username, "bob");
  EXPECT_EQ(state.login_username, "alice");
}

TEST(Navigation, LoginAndSignUpSendTheFormsUntrimmed) {
  auto calls = std::make_shared<Calls>();
  auto state = make_state(recording_operations(calls));
  state.login_username = " alice ";
  state.login_password.assign("p w");
  // start_login doesn't apply the form rules: those belong to the button. That is why the
  // untrimmed name here, and "b" in the sign-up below, still reach the operations.
  ui::start_login(state);
  EXPECT_EQ(state.status, "正在登录…");
  EXPECT_TRUE(state.busy);
  wait_until_idle(state);
  EXPECT_EQ(state.status, "[密码错误] 用户名或密码错误");
  EXPECT_FALSE(state.login_transition_pending);

  state.screen = Screen::SignUp;
  state.signup_username = "b";
  state.signup_password.assign("123456");
  state.signup_confirm.assign("123456");
  ui::start_sign_up(state);
  EXPECT_EQ(state.status, "正在注册…");
  wait_until_idle(state);
  // The two spaces around "alice" in the record are the separator plus the typed space. The
  // sign-up entry has one password only: the confirmation is compared in the form and not sent.
  EXPECT_EQ(calls->entries(), (std::vector<std::string>{"login  alice  p w", "sign_up b 123456"}));
  EXPECT_EQ(state.screen, Screen::Login);
  EXPECT_EQ(state.login_username, "b");
  EXPECT_EQ(state.status, "注册成功");
}

// The desktop programs are played by small shell scripts in a folder that ScopedPath puts on the
// search path. Each test gets its own instance, hence its own temporary folder.
class ModsFolder : public ::testing::Test {
 protected:
  TempDir temp;
};

// Opens the mods folder as the button does: the file manager is started on a
// worker, whose answer is applied when it arrives.
void open_folder(ui::AppState& state) {
  ui::open_mods_folder(state);
  for (int i = 0; i < 500 && state.showing_folder; ++i) {
    std::this_thread::sleep_for(20ms);
    ui::apply_results(state, ui::Clock::now());
  }
  ASSERT_FALSE(state.showing_folder) << "the file manager's start never answered";
}

TEST_F(ModsFolder, OpeningCreatesTheFolderAndStartsTheFileManagerWithItsAbsolutePath) {
  const auto bin = temp / "bin";
  std::filesystem::create_directories(bin);
  const auto record = temp / "opened.txt";
  // Written aside and renamed: the record appears whole or not at all.
  write_script(bin / "xdg-open", "printf '%s\\n' \"$@\" > '" + record.string() + ".part' && mv '" + record.string() +
                                     ".part' '" + record.string() + "'\n");
  write_script(bin / "xdg-mime", "[ \"$*\" = 'query default inode/directory' ] && echo files.desktop\n");
  ScopedPath path(bin);
  auto state = make_state();
  state.install_dir = (temp / "a" / "b" / "mods").string();
  state.status = "keep";
  open_folder(state);
  EXPECT_TRUE(std::filesystem::is_directory(temp / "a" / "b" / "mods"));
  for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_file(record), (temp / "a" / "b" / "mods").string() + "\n");
  EXPECT_EQ(state.status, "keep");
  EXPECT_FALSE(state.status_is_error);
}

TEST_F(ModsFolder, FailuresNameTheSystemErrorOrTheMissingFileManager) {
  write_file(temp / "file", "x");
  auto state = make_state();
  state.install_dir = (temp / "file" / "mods").string();
  ui::open_mods_folder(state);
  EXPECT_FALSE(state.showing_folder);
  EXPECT_EQ(state.status, "无法打开目录: Not a directory");
  EXPECT_TRUE(state.status_is_error);
  EXPECT_FALSE(state.feedback.has_value());

  // Without a file manager the status says so and names the folder, so that
  // it can be found by hand.
  struct Row {
    const char* what;
    std::string xdg_mime;  // script body, empty: no such program
    bool xdg_open;
  };
  const std::vector<Row> rows = {
      {"no xdg-utils", "", false},
      {"no handler for folders", "exit 0\n", true},
      {"xdg-mime fails", "exit 4\n", true},
      {"a handler but no xdg-open", "echo files.desktop\n", false},
      {"xdg-mime hangs past its deadline", "exec /bin/sleep 30\n", true},
  };
  const auto bin = temp / "bin";
  const auto opened = temp / "opened";
  // Only shell built-ins: the rows' PATH holds nothing but these scripts.
  const std::string xdg_open = "echo \"$1\" >> '" + opened.string() + "'\n";
  for (const auto& row : rows) {
    std::filesystem::remove_all(bin);
    std::filesystem::create_directories(bin);
    if (!row.xdg_mime.empty()) write_script(bin / "xdg-mime", row.xdg_mime);
    if (row.xdg_open) write_script(bin / "xdg-open", xdg_open);
    ScopedPath path(bin, true);
    state.install_dir = (temp / "mods").string();
    state.status = "keep";
    // The window never waits for the desktop: the button returns at once,
    // the answer comes later.
    ui::open_mods_folder(state);
    EXPECT_TRUE(state.showing_folder) << row.what;
    EXPECT_EQ(state.status, "keep") << row.what;
    open_folder(state);
    EXPECT_EQ(state.status, "无法打开目录: 未找到可用的文件管理器 · " + (temp / "mods").string()) << row.what;
    EXPECT_TRUE(state.status_is_error) << row.what;
  }
  // No row started xdg-open: once a folder with a handler has been opened
  // (after every row), its start is the only one recorded.
  std::filesystem::remove_all(bin);
  std::filesystem::create_directories(bin);
  write_script(bin / "xdg-mime", "echo files.desktop\n");
  write_script(bin / "xdg-open", xdg_open);
  ScopedPath path(bin, true);
  state.install_dir = (temp / "shown").string();
  state.status = "keep";
  open_folder(state);
  EXPECT_EQ(state.status, "keep");
  for (int i = 0; i < 500 && read_file(opened).empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(read_file(opened), (temp / "shown").string() + "\n")
      << "xdg-open was started without a handler for folders";
}

// Runs the folder picker as the browse button does and applies what it gives.
void pick(ui::AppState& state) {
  // The choice reaches the state only through apply_results, so the loop has to call it as the
  // window does for each frame. 500 rounds of 20 ms give the picker about 10 seconds.
  ui::choose_mods_folder(state);
  ASSERT_TRUE(state.picking_folder);
  for (int i = 0; i < 500 && state.picking_folder; ++i) {
    std::this_thread::sleep_for(20ms);
    ui::apply_results(state, ui::Clock::now());
  }
  ASSERT_FALSE(state.picking_folder) << "the picker never answered";
}

// The steps build on each other: every pick starts from the folder the last one left, which is how
// a cancelled or failed picker is seen to keep it.
TEST_F(ModsFolder, FolderPickerReplacesKeepsOrExplains) {
  const auto bin = temp / "bin";
  std::filesystem::create_directories(bin);
  ScopedPath path(bin, true);
  auto state = make_state();
  state.install_dir = "before";

  write_script(bin / "zenity", "echo '/home/u/.minecraft/mods'\n");
  pick(state);
  EXPECT_EQ(state.install_dir, "/home/u/.minecraft/mods");

  // A picker that exits with an error has chosen nothing, so the earlier folder stays and no empty
  // path takes its place.
  write_script(bin / "zenity", "exit 1\n");  // cancelled
  pick(state);
  EXPECT_EQ(state.install_dir, "/home/u/.minecraft/mods");

  // With zenity gone, kdialog is tried. Its script answers only when the first argument is
  // --getexistingdirectory, so the test fixes that call too.
  std::filesystem::remove(bin / "zenity");
  write_script(bin / "kdialog", "[ \"$1\" = --getexistingdirectory ] && printf '/k\\377dir\\n'\n");
  pick(state);
  // The octal escape \377 is the byte 0xFF, which can't occur in UTF-8; it becomes U+FFFD, the
  // bytes EF BF BD. The literal is split because "d" is a hex digit and would be read as part of
  // the escape before it.
  EXPECT_EQ(state.install_dir,
            "/k\xEF\xBF\xBD"
            "dir");  // not UTF-8: replaced

  std::filesystem::remove(bin / "kdialog");
  // Even with no picker installed, pick first demands that picking_folder is set: the failure also
  // arrives later through apply_results, not from the call itself.
  pick(state);
  EXPECT_EQ(state.install_dir,
            "/k\xEF\xBF\xBD"
            "dir");
  EXPECT_EQ(state.status, "无法打开文件夹选择器: 请安装 zenity 或 kdialog，或直接输入路径");
  EXPECT_TRUE(state.status_is_error);
}

// While the picker is open the window goes on: the call returns at once, a
// second click opens no second picker, and the choice arrives later.
TEST_F(ModsFolder, FolderPickerDoesNotHoldTheWindow) {
  const auto bin = temp / "bin";
  std::filesystem::create_directories(bin);
  ScopedPath path(bin, true);
  // The two files join the test and the script: the script adds a line to "started" each time it
  // runs and answers only once "release" exists, so the test decides how long the picker stays
  // open.
  const auto release = temp / "release";
  const auto started = temp / "started";
  // Waits (boundedly) until the test lets it answer.
  write_script(bin / "zenity", "echo >> '" + started.string() + "'\nfor i in $(seq 1 500); do [ -e '" +
                                   release.string() + "' ] && break; sleep 0.02; done\necho /picked/mods\n");
  auto state = make_state();
  state.install_dir = "before";
  ui::choose_mods_folder(state);
  EXPECT_TRUE(state.picking_folder);
  ui::choose_mods_folder(state);  // ignored while open
  // Results are applied while the script is still waiting, to show that this neither blocks nor
  // changes the folder before a choice is made.
  ui::apply_results(state, ui::Clock::now());
  EXPECT_EQ(state.install_dir, "before");
  write_file(release, "");
  for (int i = 0; i < 500 && state.picking_folder; ++i) {
    std::this_thread::sleep_for(20ms);
    ui::apply_results(state, ui::Clock::now());
  }
  EXPECT_FALSE(state.picking_folder);
  EXPECT_EQ(state.install_dir, "/picked/mods");
  // One start writes one empty line, so a second picker would make this two newlines.
  EXPECT_EQ(read_file(started), "\n") << "a second picker was opened";
}

TEST(DefaultModsFolder, ComesFromHome) {
  const char* old = std::getenv("HOME");
  const std::string saved = old != nullptr ? old : "";
  struct Row {
    std::optional<std::string> home;
    std::string folder;
  };
  const std::vector<Row> rows = {
      {"/home/a", "/home/a/.minecraft/mods"}, {"/home/a/", "/home/a/.minecraft/mods"}, {"", ".minecraft/mods"},
      {std::nullopt, ".minecraft/mods"},      {"/home/\xff", ".minecraft/mods"},
  };
  for (const auto& row : rows) {
    if (row.home) {
      ::setenv("HOME", row.home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    EXPECT_EQ(default_mods_folder(), row.folder) << row.home.value_or("(unset)");
  }
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace kelo::test
