/*
 * Turns the argument list into one action and a process exit code. run_entry asks run_command
 * first: a code of 0 or more means a command ran, while -1 means none matched and the window is
 * opened. The font, update and release modes print results to standard output and failures to
 * standard error, and end with 0 or 1. After a successful command, run_entry reports the start and
 * may then clear away the launcher that an update replaced.
 */
#include "main/entry.hpp"

#include <algorithm>
#include <string>
#include <string_view>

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
  // run_command calls this only with two or more arguments, so ruling out exactly two makes
  // args[2] valid below. Arguments after the folder are ignored.
  if (args.size() == 2) {
    print_err("字体安装失败: 用法: --install-fonts <mods 文件夹>");
    return 1;
  }
  auto printer = [](std::uint32_t percent, std::string_view text) {
    print_out(std::to_string(percent) + "% " + std::string(text));
  };
  auto result = install_game_fonts(platform::path_from_text(args[2]), printer);
  if (!result) {
    print_err("字体安装失败: " + result.error());
    return 1;
  }
  print_out("字体安装完成: " + platform::path_text(*result));
  return 0;
}

// The new launcher is started with --version: it prints its version, which
// is then the last line of the output, and reports that it ran.
int run_update_mode() {
  auto printer = [](std::uint32_t percent, std::string_view text) {
    print_out(std::to_string(percent) + "% " + std::string(text));
  };
  UpdateOptions options;
  options.start_args = {"--version"};
  auto result = update_running_launcher(options, printer);
  if (!result) {
    print_err("登录器更新失败: " + result.error());
    return 1;
  }
  // The result has two layers: an error was handled above, an empty value means there was nothing
  // newer, and a filled one holds the new version text.
  if (!*result) {
    print_out("登录器已是最新版本: " + std::string(LAUNCHER_VERSION));
    return 0;
  }
  print_out("登录器已更新: " + std::string(LAUNCHER_VERSION) + " → " + **result);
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

// Ends with its own newline, so it is written directly and not through print_out, which would add
// an empty line.
constexpr std::string_view USAGE =
    "用法 / usage:\n"
    "  kelo                                            打开登录器窗口 (open the window)\n"
    "  kelo --install-fonts <mods 文件夹>               安装游戏字体 (install the game fonts)\n"
    "  kelo --update                                   更新登录器 (update the launcher)\n"
    "  kelo --verify-release <manifest.json> <file> [--launcher]\n"
    "                                                  校验发布文件 (check a release file)\n"
    "  kelo --selftest [x] [user] [password] [version]  自检 (self-test; password \"-\" reads standard input)\n"
    "  kelo --help                                     显示本帮助 (this help)\n"
    "  kelo --version                                  显示版本 (the version)\n";

int run_window_mode() {
  if (platform::debugger_attached()) return 1;
  auto result = run_window();
  if (!result) {
    print_err("启动失败: " + result.error());
    return 1;
  }
  return 0;
}

// Returns the command's exit code, or -1 when no command matched. A command must therefore never
// return a negative code, or run_entry would open the window after it.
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
  // Needs exactly two arguments: "kelo --update x" matches nothing here and falls through to the
  // window.
  if (n == 2 && args[1] == "--update") return run_update_mode();
  // Tested last and found at any position, so a command named in args[1] above wins over a later
  // --selftest.
  if (std::ranges::find(args, "--selftest") != args.end()) return run_self_test(args);
  return -1;
}

}  // namespace

int run_entry(const std::vector<std::string>& args) {
  const int code = run_command(args);
  // The window reports once it has shown itself; a command once it has run.
  if (code < 0) return run_window_mode();
  // The --version run started by run_update_mode passes here: it prints the version, gets code 0,
  // reports, and then waits to remove the replaced launcher. Reporting first keeps that wait from
  // delaying the report. A failed command does neither.
  if (code == 0) {
    platform::report_started();
    // After an update the old launcher may still be running from its kept
    // file (Windows): this run is not the one to wait for it.
    if (!(args.size() == 2 && args[1] == "--update")) remove_replaced_launcher(ReplacedRemoval::Wait);
  }
  return code;
}

}  // namespace kelo
