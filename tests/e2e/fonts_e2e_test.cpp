// `kelo --install-fonts` end to end: the real launcher against the real server.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "install/lock.hpp"
#include "live_server.hpp"
#include "platform/error.hpp"
#include "platform/folder.hpp"

namespace kelo::test {
namespace {

namespace fs = std::filesystem;

// Runs the launcher as a separate process against a live server and judges it by exit code, exact
// output and the files left in the instance. The fixture lays out an instance with a mods folder;
// each test changes the server's data, the installed files or the lock, then calls install. The
// order of these names matters: it is the order of the numbered progress lines, and tests pick
// fonts by index.
const std::vector<std::string> kFonts = {"anthropic-serif-regular.ttf", "anthropic-serif-semibold.ttf",
                                         "anthropic-serif-bold.ttf", "ib_zh.ttf"};

class FontsE2E : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(mods); }

  ProcessResult install() { return run_launcher({"--install-fonts", mods.string()}, server.temp.path()); }

  // Declared first because the paths below are built from its temporary folder.
  LiveServer server;
  fs::path instance = server.temp / "instance";
  fs::path mods = instance / "mods";
  // The launcher is given only the mods folder; the fonts go into this folder beside it, in the
  // same instance.
  fs::path fonts = instance / "brackenloft" / "fonts";
};

// Three installations share one folder and each relies on the state the one before it left, so the
// steps cannot be reordered.
TEST_F(FontsE2E, InstallsAllThenFindsThemCurrentThenRepairsOne) {
  server.start();
  auto first = install();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const std::vector<std::string> want_first = {
      "0% 字体 1/4 · anthropic-serif-regular.ttf · 下载中",
      "22% 字体 1/4 · anthropic-serif-regular.ttf · 校验完成",
      "23% 字体 2/4 · anthropic-serif-semibold.ttf · 下载中",
      "46% 字体 2/4 · anthropic-serif-semibold.ttf · 校验完成",
      "47% 字体 3/4 · anthropic-serif-bold.ttf · 下载中",
      "70% 字体 3/4 · anthropic-serif-bold.ttf · 校验完成",
      "71% 字体 4/4 · ib_zh.ttf · 下载中",
      "93% 字体 4/4 · ib_zh.ttf · 校验完成",
      "96% 安装 Anthropic Serif 字体…",
      "100% Anthropic Serif 及中文回退字体已就绪 · 重启游戏生效",
      "字体安装完成: " + fonts.string(),
  };
  EXPECT_EQ(steady_lines(first.out), want_first);
  for (const auto& name : kFonts) {
    EXPECT_EQ(read_file(fonts / name), read_file(server.data() / "fonts" / name)) << name;
  }
  std::vector<std::string> want_entries = kFonts;
  want_entries.push_back(".brackenloft-install.lock");
  std::sort(want_entries.begin(), want_entries.end());
  EXPECT_EQ(entries(fonts), want_entries);  // no download or backup files left

  auto second = install();
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // The whole output is compared, so the absence of font lines shows that nothing was downloaded
  // again.
  EXPECT_EQ(second.out,
            "96% 安装 Anthropic Serif 字体…\n100% Anthropic Serif 及中文回退字体已就绪 · 重启游戏生效\n"
            "字体安装完成: " +
                fonts.string() + "\n");

  std::string damaged = read_file(fonts / kFonts[1]);
  // Flips one bit and keeps the size, so only a check of the content can find the damage.
  damaged[100] ^= 0x01;
  write_file(fonts / kFonts[1], damaged);
  auto repair = install();
  ASSERT_EQ(repair.exit_code, 0) << repair.err;
  // The count covers just the fonts that need replacing, hence 1/1 and not 2/4.
  const std::vector<std::string> want_repair = {
      "0% 字体 1/1 · anthropic-serif-semibold.ttf · 下载中",
      "90% 字体 1/1 · anthropic-serif-semibold.ttf · 校验完成",
      "96% 安装 Anthropic Serif 字体…",
      "100% Anthropic Serif 及中文回退字体已就绪 · 重启游戏生效",
      "字体安装完成: " + fonts.string(),
  };
  EXPECT_EQ(steady_lines(repair.out), want_repair);
  EXPECT_EQ(read_file(fonts / kFonts[1]), read_file(server.data() / "fonts" / kFonts[1]));
  EXPECT_EQ(entries(fonts), want_entries);
}

TEST_F(FontsE2E, ServerFailingTheThirdFontInstallsNothing) {
  server.start();
  // The third font is taken away so that the failure comes after two good downloads, which shows
  // that fonts are installed all together or not at all.
  fs::remove(server.data() / "fonts" / kFonts[2]);
  auto result = install();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.err.starts_with("字体安装失败: 字体下载失败: ")) << result.err;
  EXPECT_NE(result.err.find("anthropic-serif-bold.ttf"), std::string::npos) << result.err;
  // The first two fonts were downloaded and verified, then thrown away.
  EXPECT_NE(result.out.find("46% 字体 2/4 · anthropic-serif-semibold.ttf · 校验完成\n"), std::string::npos);
  EXPECT_EQ(entries(fonts), std::vector<std::string>{".brackenloft-install.lock"});
}

TEST_F(FontsE2E, SecondInstallationIntoTheSameInstanceFailsAtOnce) {
  server.start();
  auto folder = platform::SafeFolder::open(fonts, true, true);
  ASSERT_TRUE(folder) << folder.error().text;
  auto held = acquire_install_lock(*folder);
  ASSERT_TRUE(held) << held.error();
  auto result = install();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "字体安装失败: 安装目录正在使用或无法锁定，请稍后重试: lock acquisition failed because the operation would "
            "block\n");
}

TEST_F(FontsE2E, FolderMustBeNamedMods) {
  // Letter case and a trailing slash are ignored, so MODS and Mods/ pass where mod does not. The
  // server is never started here, which is why an accepted name still ends in an error, only a
  // later one.
  for (const std::string name : {"mod", "MODS", "Mods/"}) {
    fs::create_directories(instance / name);
    auto result = run_launcher({"--install-fonts", (instance / name).string()}, server.temp.path());
    if (name == "mod") {
      EXPECT_EQ(result.err, "字体安装失败: 请选择游戏实例的 mods 文件夹，字体将安装到同一实例。\n");
    } else {
      // Accepted: with no server running the first download fails instead.
      EXPECT_TRUE(result.err.starts_with("字体安装失败: 字体下载失败: ")) << name << ": " << result.err;
    }
  }
}

}  // namespace
}  // namespace kelo::test
