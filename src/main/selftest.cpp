#include "main/selftest.hpp"

#include <algorithm>
#include <string>

#include "api/account.hpp"
#include "api/errors.hpp"
#include "install/install.hpp"
#include "platform/console.hpp"
#include "platform/file.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"

namespace kelo {
namespace {

namespace fs = std::filesystem;

void print(const std::string& line) { platform::write_stdout(line + "\n"); }

// Only whole quarters are printed; every other report is dropped.
void print_quarter(std::uint32_t percent, std::string_view text) {
  if (percent % 25 == 0) print("    " + std::to_string(percent) + "% " + std::string(text));
}

// A password given as "-" is read from standard input (one line), so scripts
// need not show it on a command line that other users can list; typed on a
// terminal it is not echoed.
std::string password_argument(const std::string& arg) {
  if (arg != "-") return arg;
  return platform::read_secret_line("").value_or(std::string());
}

// The self-test folder lives in the temporary folder, which other users may
// share: it and every folder above it must be ones no other user can change.
std::expected<fs::path, std::string> self_test_folder() {
  const fs::path folder = platform::temp_directory() / "tqmr-selftest-mods-rs";
  auto opened = platform::SafeFolder::open(folder, true, true);
  if (!opened) return std::unexpected("自检目录不安全或不可用: " + opened.error().text);
  return opened->path();
}

}  // namespace

int run_self_test(const std::vector<std::string>& args) {
  auto fail = [](const std::string& message) {
    print("SELFTEST FAIL: " + message);
    return 1;
  };

  print("[2] 健康检查（证书锁定+Ed25519 验签）…");
  auto health = health_check();
  if (!health) return fail(health.error().message);
  print("    服务端: " + health->name + " versions=" + health->versions);

  if (args.size() >= 5) {
    print("[4] 登录…");
    std::string password = password_argument(args[4]);
    auto session = login(args[3], password);
    std::fill(password.begin(), password.end(), '\0');
    if (!session) return fail(session.error().message);

    const std::string version = args.size() >= 6 ? args[5] : session->versions.front();
    print("[5] 下载安装 " + version + " …");
    auto folder = self_test_folder();
    if (!folder) return fail(folder.error());
    auto place = open_install_place(*folder);
    if (!place) return fail(tagged_failure_text(place.error().kind, place.error().message));
    auto installed = install_client(session->token, version, *place, print_quarter);
    std::fill(session->token.begin(), session->token.end(), '\0');
    if (!installed) return fail(installed.error().message);
    auto info = platform::file_info_no_follow(*installed);
    const std::uint64_t size = info ? info->size : 0;
    print("    已安装: " + platform::path_text(*installed) + " (" + std::to_string(size) + " bytes)");
  }

  print("SELFTEST PASS");
  return 0;
}

}  // namespace kelo
