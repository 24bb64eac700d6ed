// The launcher window opened straight into one of the states the window
// tests look at (the real window, fonts and renderer; only the state is set
// by hand instead of through a server).
// usage: kelo-ui-state <state> [light] [flash]
//   flash: an error pulse held at its brightest, frame after frame.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "support/window_reports.hpp"
#include "ui/model/actions.hpp"
#include "ui/window.hpp"

namespace {

using namespace kelo;
using namespace std::chrono_literals;

void main_screen(ui::AppState& s) {
  s.screen = ui::Screen::Main;
  s.versions = {"1.21.11", "1.21.1", "1.20.4"};
  s.install_dir = "/home/player/.minecraft/mods";
  s.status = "登录成功";
}

bool prepare(std::string_view name, ui::AppState& s) {
  if (name == "login") return true;
  // The launcher's own update, started from the login screen's foot.
  if (name == "login-updating") {
    s.busy = true;
    s.updating = true;
    s.progress_visible = true;
    s.indeterminate = true;
    s.status = "检查登录器更新…";
    return true;
  }
  if (name == "login-updated-elsewhere") {
    s.status = "[错误] 登录器更新失败: 登录器已由另一次运行更新，但新版本未能启动。请关闭本窗口后重新打开登录器。";
    s.status_is_error = true;
    return true;
  }
  if (name == "login-error") {
    s.login_username = "player";
    s.status = "[密码错误] 用户名或密码错误";
    s.status_is_error = true;
    return true;
  }
  if (name == "signup-mismatch") {
    s.screen = ui::Screen::SignUp;
    s.signup_username = "player";
    s.signup_password.assign("secret-1");
    s.signup_confirm.assign("secret-2");
    return true;
  }
  main_screen(s);
  if (name == "install-idle") {
    s.login_token.emplace("token");
    return true;
  }
  if (name == "install-busy") {
    s.busy = true;
    s.progress_visible = true;
    s.progress_target = 0.42f;
    s.progress_display = 0.42f;
    s.status = "正在下载 kelo-demo-1.21.11.jar · 42%";
    return true;
  }
  if (name == "install-done") {
    s.status = "安装完成: kelo-demo-1.21.11.jar · 重启游戏生效";
    return true;
  }
  if (name == "install-failed") {
    s.status = "[网络] 安装失败: 连接服务器失败: Connection refused (127.0.0.1:8443) · 请重新登录后重试";
    s.status_is_error = true;
    return true;
  }
  if (name == "install-blocked") {
    s.status = "[会话] 安装票据已用完或未登录，请重新登录后再点“下载并安装”";
    s.status_is_error = true;
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kelo-ui-state <state> [light] [flash]\n");
    return 2;
  }
  kelo::test::set_window_reports_from_environment();
  const std::string name = argv[1];
  bool light = false;
  bool flash = false;
  for (int i = 2; i < argc; ++i) {
    light = light || std::strcmp(argv[i], "light") == 0;
    flash = flash || std::strcmp(argv[i], "flash") == 0;
  }
  bool known = true;
  WindowHooks hooks;
  hooks.prepare = [&](ui::AppState& s) {
    known = prepare(name, s);
    s.dark_theme = !light;
  };
  if (flash) {
    // 0.05 s into the 0.32 s pulse the flash is near its peak.
    hooks.each_frame = [](ui::AppState& s, ui::Instant now) {
      ui::start_feedback(s, ui::FeedbackKind::Error, now - 50ms);
    };
  }
  auto ran = run_window(hooks);
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().c_str());
    return 1;
  }
  return known ? 0 : 2;
}
