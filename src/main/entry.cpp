#include "main/entry.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "api/errors.hpp"
#include "fonts/fonts.hpp"
#include "main/selftest.hpp"
#include "manifest/manifest.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "protocol/version.hpp"
#include "ui/window.hpp"
#include "update/update.hpp"

namespace kelo {
namespace {

void print_out(const std::string& line) { platform::write_stdout(line + "\n"); }
void print_err(const std::string& line) { platform::write_stderr(line + "\n"); }

int run_font_mode(const std::vector<std::string>& args) {
  if (args.size() == 2) {
    print_err("字体安装失败: 用法: --install-fonts <mods 文件夹>");
    return 1;
  }
  auto printer = [](std::uint32_t percent, std::string_view text) {
    print_out(std::to_string(percent) + "% " + std::string(text));
  };
  auto place = open_install_place(platform::path_from_text(args[2]));
  if (!place) {
    // The folder's failure is shown tagged, as the window shows it.
    print_err("字体安装失败: " + tagged_failure_text(place.error().kind, place.error().message));
    return 1;
  }
  auto result = install_game_fonts(*place, printer);
  if (!result) {
    print_err("字体安装失败: " + result.error().message);
    return 1;
  }
  print_out("字体安装完成: " + platform::path_text(*result));
  return 0;
}

// The new launcher is started with --version: it prints its version, which
// is then the last line of the output, and reports the version it is.
int run_update_mode() {
  auto printer = [](std::uint32_t percent, std::string_view text) {
    print_out(std::to_string(percent) + "% " + std::string(text));
  };
  UpdateOptions options;
  options.start_args = {"--version"};
  auto result = update_running_launcher(options, printer);
  if (!result) {
    print_err("登录器更新失败: " + result.error().message);
    return 1;
  }
  if (!*result) {
    print_out("登录器已是最新版本: " + std::string(LAUNCHER_VERSION));
    return 0;
  }
  if ((*result)->by_another_run) {
    print_out("登录器已由另一次运行更新到 " + (*result)->version + "，请重新运行登录器");
    return 0;
  }
  if ((*result)->handed_over) {
    // This process's file cannot be replaced while it runs: the new launcher,
    // already up, takes the launcher's name as soon as this command has ended.
    print_out("登录器已更新: " + std::string(LAUNCHER_VERSION) + " → " + (*result)->version +
              "（新版本在本命令结束后接替登录器文件）");
    return 0;
  }
  print_out("登录器已更新: " + std::string(LAUNCHER_VERSION) + " → " + (*result)->version);
  return 0;
}

int run_rollback_mode() {
  auto program = platform::running_executable();
  if (!program) {
    print_err("恢复旧版本失败: 无法确定登录器位置: " + program.error().text);
    return 1;
  }
  auto result = roll_back_launcher(*program);
  if (!result) {
    print_err("恢复旧版本失败: " + result.error());
    return 1;
  }
  print_out(result->text);
  return 0;
}

// A copy of the launcher that a rollback left to put the kept launcher in
// place once the rolling-back process has ended.
int run_finish_rollback_mode(const std::vector<std::string>& args) {
  auto result = finish_handed_rollback(args);
  if (!result) {
    print_err("恢复旧版本失败: " + result.error());
    return 1;
  }
  print_out(*result);
  return 0;
}

int run_release_mode(const std::vector<std::string>& args) {
  auto result = verify_release(args);
  if (!result) {
    print_err("VERIFY FAIL: " + result.error());
    return 1;
  }
  print_out(*result);
  return 0;
}

constexpr std::string_view USAGE =
    "用法 / usage:\n"
    "  kelo                                            打开登录器窗口 (open the window)\n"
    "  kelo --install-fonts <mods 文件夹>               安装游戏字体 (install the game fonts)\n"
    "  kelo --update                                   更新登录器 (update the launcher)\n"
    "  kelo --rollback                                 换回更新前的登录器 (put the previous launcher back)\n"
    "  kelo --verify-release <manifest.json> <file> [--launcher]\n"
    "                                                  校验发布文件 (check a release file)\n"
    "  kelo --selftest [x] [user] [password] [version]  自检 (self-test; password \"-\" reads standard input)\n"
    "  kelo --help                                     显示本帮助 (this help)\n"
    "  kelo --version                                  显示版本 (the version)\n";

// A window that stayed up this long has proved a newly installed launcher.
constexpr std::chrono::seconds WINDOW_PROOF{10};

// Waits until the window has stayed up for WINDOW_PROOF (true) or is closing.
bool window_stays_up(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  return !wake.wait_for(lock, stop, WINDOW_PROOF, [] { return false; }) && !stop.stop_requested();
}

// The launcher that an update started to take over: once it holds the
// program's name, its start takes part in the new version's trial. A command
// has run through already; only the window then proves it, by staying up.
void take_over(LauncherTakeOver& take, LauncherTrial& trial, bool window, const std::stop_token& stop) {
  auto program = take.finish(stop);
  if (!program) {
    print_err("新版本登录器未接替: " + program.error());
    return;
  }
  if (window) trial = LauncherTrial::begin(*program);
}

int run_window_mode(LauncherTrial& trial, LauncherTakeOver& take) {
  if (platform::debugger_attached()) return 1;
  std::jthread prover;
  if (take.active()) {
    // The trial is begun by this thread, which alone touches it until it is
    // joined.
    prover = std::jthread([&trial, &take](const std::stop_token& stop) {
      take_over(take, trial, true, stop);
      if (trial.state() == LauncherTrial::Begin::Proving && window_stays_up(stop)) trial.finish(true);
    });
  } else if (trial.state() == LauncherTrial::Begin::Proving) {
    prover = std::jthread([&trial](const std::stop_token& stop) {
      if (window_stays_up(stop)) trial.finish(true);
    });
  }
  auto result = run_window();
  if (prover.joinable()) {
    prover.request_stop();
    prover.join();
  }
  if (!result) {
    print_err("启动失败: " + result.error());
    return 1;
  }
  return 0;
}

int run_command(const std::vector<std::string>& args) {
  const std::size_t n = args.size();
  if (n >= 2 && (args[1] == "--help" || args[1] == "-h")) {
    platform::write_stdout(USAGE);
    return 0;
  }
  if (n >= 2 && args[1] == "--version") {
    print_out("kelo " + std::string(LAUNCHER_VERSION));
    return 0;
  }
  if (n >= 2 && args[1] == "--install-fonts") return run_font_mode(args);
  if (n >= 2 && args[1] == "--verify-release") return run_release_mode(args);
  if (n == 2 && args[1] == "--update") return run_update_mode();
  if (n == 2 && args[1] == "--rollback") return run_rollback_mode();
  if (std::ranges::find(args, "--selftest") != args.end()) return run_self_test(args);
  return -1;
}

// Every start of a newly installed launcher takes part in its trial but the
// explicit way back, which must not judge it; --version and --help (the
// update's own start check among them) prove nothing by ending well, but a
// crash in them counts.
bool takes_part_in_trial(const std::vector<std::string>& args) { return args.size() < 2 || args[1] != "--rollback"; }
bool proves_a_start(const std::vector<std::string>& args) {
  return args.size() < 2 || (args[1] != "--version" && args[1] != "--help" && args[1] != "-h");
}

}  // namespace

int run_entry(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  // Started under a name of its own beside the program, nothing else there
  // is this copy's to look at.
  if (args.size() >= 2 && args[1] == FINISH_ROLLBACK_ARGUMENT) return run_finish_rollback_mode(args);
  LauncherTakeOver take = LauncherTakeOver::begin(args);
  LauncherTrial trial;
  // Started by an update from its staged name, nothing beside that name is
  // this launcher's until it has taken over.
  if (auto program = platform::running_executable(); program && !take.active()) {
    recover_interrupted_swap(*program);
    remove_abandoned_update(*program);
    if (takes_part_in_trial(args)) trial = LauncherTrial::begin(*program, args.size() < 2);
  }
  if (trial.state() == LauncherTrial::Begin::RolledBack) {
    print_err(trial.message());
    // A copy puts the launcher back once this process has ended, and opens
    // the window then.
    if (trial.rollback_finished_later() && args.size() < 2) return 0;
    // The window opens the launcher that is back; a command is run again by
    // whoever ran it.
    if (args.size() < 2) {
      if (auto program = platform::running_executable()) {
        (void)platform::start_program(platform::path_text(*program), {});
        return 0;
      }
    }
    print_err("请重新运行登录器。");
    return 1;
  }
  const int code = run_command(args);
  // The window reports once it has shown itself; a command once it has run.
  if (code < 0) {
    const int window = run_window_mode(trial, take);
    trial.finish(true);
    return window;
  }
  if (code == 0) report_launcher_started();
  if (code == 0 && take.active()) take_over(take, trial, false, {});
  trial.finish(proves_a_start(args));
  return code;
}

}  // namespace kelo
