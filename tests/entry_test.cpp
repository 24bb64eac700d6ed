// Mode selection of the program entry, observed on the real program.
#include <gtest/gtest.h>

#include "protocol/version.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace kelo {
namespace {

// Each value stands for evidence seen in a finished run: Window and Release are recognised by
// their failure messages, Fonts by failure or success text.
enum class Mode { Fonts, Release, SelfTest, Window };

// Infers the mode from the captured output; the first match wins, so font messages outrank a
// SELFTEST marker.
Mode mode_of(const test::ProcessResult& r) {
  if (r.err.starts_with("字体安装失败: ") || r.out.find("字体安装完成: ") != std::string::npos) return Mode::Fonts;
  if (r.err.starts_with("VERIFY FAIL: ")) return Mode::Release;
  if (r.out.find("SELFTEST") != std::string::npos) return Mode::SelfTest;
  // Window is the fallback for unrecognised output. The non-fatal check records a failure with
  // both streams, so such output cannot pass silently as window mode.
  EXPECT_TRUE(r.err.starts_with("启动失败: ")) << r.out << r.err;
  return Mode::Window;
}

TEST(Entry, DispatchOrder) {
  test::TempDir dir;
  // The test never creates this folder; mode_of accepts a failed font install as readily as a
  // completed one.
  const std::string folder = (dir / "notmods").string();
  struct Row {
    std::vector<std::string> args;
    Mode mode;
  };
  // The first argument alone decides, and case matters: "hello" before --verify-release still
  // gives Window, while --selftest before --install-fonts gives SelfTest.
  const std::vector<Row> rows = {
      {{}, Mode::Window},
      {{"hello"}, Mode::Window},
      {{"--install-fonts", folder, "--selftest"}, Mode::Fonts},
      {{"--selftest", "--install-fonts", folder}, Mode::SelfTest},
      {{"hello", "--verify-release", "a", "b"}, Mode::Window},
      {{"--INSTALL-FONTS", folder}, Mode::Window},
      {{"--verify-release", "a"}, Mode::Release},
      {{"--verify-release", "--selftest"}, Mode::Release},
  };
  for (const auto& row : rows) {
    std::vector<std::string> argv{std::string(KELO_BIN_DIR) + "/kelo-test"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    // Without a display the window cannot open, which is how window mode shows here.
    auto result = test::run_process(argv, "", {"DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(mode_of(result), row.mode) << testing::PrintToString(row.args);
    // For Fonts and SelfTest rows only the mode is checked, not the exit code.
    if (row.mode == Mode::Window || row.mode == Mode::Release) {
      EXPECT_EQ(result.exit_code, 1);
    }
  }
}

// Help and version print and end without a window, even where one could open.
TEST(Entry, HelpAndVersionOpenNoWindow) {
  for (const char* flag : {"--help", "-h"}) {
    auto result = test::run_process({std::string(KELO_BIN_DIR) + "/kelo-test", flag}, "", {"DISPLAY=:99"});
    EXPECT_EQ(result.exit_code, 0) << flag;
    EXPECT_TRUE(result.out.starts_with("用法 / usage:\n")) << result.out;
    for (const char* mode : {"--install-fonts", "--verify-release", "--selftest", "--version"}) {
      EXPECT_NE(result.out.find(mode), std::string::npos) << mode;
    }
    EXPECT_EQ(result.err, "");
  }
  auto version = test::run_process({std::string(KELO_BIN_DIR) + "/kelo-test", "--version"}, "", {"DISPLAY=:99"});
  EXPECT_EQ(version.exit_code, 0);
  // Exact equality also rejects extra output, and using the constant lets the version change
  // without an edit here.
  EXPECT_EQ(version.out, "kelo " + std::string(LAUNCHER_VERSION) + "\n");
}

TEST(Entry, InstallFontsWithoutFolderPrintsUsage) {
  auto result = test::run_process({std::string(KELO_BIN_DIR) + "/kelo-test", "--install-fonts"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  // The usage text follows the same prefix that mode_of reads as Fonts.
  EXPECT_EQ(result.err, "字体安装失败: 用法: --install-fonts <mods 文件夹>\n");
}

}  // namespace
}  // namespace kelo
