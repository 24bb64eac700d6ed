// `kelo --selftest` end to end: the real launcher against the real server.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "live_server.hpp"

namespace kelo::test {
namespace {

namespace fs = std::filesystem;

// Ends in a newline so it can be matched against the start of the raw output; a comparison with a
// split line has to add one.
const std::string kHealthLine = "[2] 健康检查（证书锁定+Ed25519 验签）…\n";

// getline() removes the newlines, and a final one adds no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// gtest builds a new fixture for each test, so each has its own data directory and account. The
// server is not started here, which lets a test change its files first.
class SelfTestE2E : public ::testing::Test {
 protected:
  // Takes `args` by value because the flag is inserted at the front; the caller's list stays as it
  // was.
  ProcessResult self_test(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), "--selftest");
    return run_launcher(args, server.temp.path(), input);
  }
  LiveServer server;
  // Has to match the folder the launcher chooses under TMPDIR. It is only a path here; the
  // launcher is expected to create the folder.
  fs::path mods = server.temp / "tqmr-selftest-mods-rs";
};

TEST_F(SelfTestE2E, HealthOnlyWithoutAnAccount) {
  server.start();
  // A user name without a password must behave like no arguments at all: the health check alone,
  // with no login.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"x", kUser}}) {
    auto r = self_test(args);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.err, "");
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0] + "\n", kHealthLine);
    EXPECT_TRUE(lines[1].starts_with("    服务端: ")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" versions=1.21.11,1.21.1")) << lines[1];
    EXPECT_EQ(lines[2], "SELFTEST PASS");
  }
  EXPECT_FALSE(fs::exists(mods));
}

TEST_F(SelfTestE2E, LogsInAndInstallsTheFirstVersionTwice) {
  server.start();
  // The second run meets the folder and files left by the first and must give the same result.
  for (int run = 0; run < 2; ++run) {
    auto r = self_test({"x", kUser, kPassword});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    auto lines = lines_of(r.out);
    // Seven is the least that keeps the indices below apart: four lines from the front and three
    // from the back.
    ASSERT_GE(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[2], "[4] 登录…");
    EXPECT_EQ(lines[3], "[5] 下载安装 1.21.11 …");
    // Stops before the last two lines; with exactly seven lines only index 4, the 100% line, is
    // checked.
    for (std::size_t i = 4; i + 2 < lines.size(); ++i) {
      // Only whole quarters are printed.
      const auto percent = std::stoi(lines[i].substr(4));
      // substr(4) skipped the indent and stoi() stops at the percent sign, so "    100% 完成" yields
      // 100.
      EXPECT_EQ(percent % 25, 0) << lines[i];
    }
    EXPECT_EQ(lines[lines.size() - 3], "    100% 完成");
    const fs::path jar = mods / "kelo-demo-1.21.11.jar";
    EXPECT_EQ(lines[lines.size() - 2], "    已安装: " + jar.string() + " (300000 bytes)");
    EXPECT_EQ(lines.back(), "SELFTEST PASS");
    EXPECT_EQ(read_file(jar), server.jar_bytes("1.21.11"));
    EXPECT_TRUE(fs::exists(server.temp / "keloguard.dll"));  // beside the mods folder
  }
}

TEST_F(SelfTestE2E, PasswordFromStandardInputAndExplicitVersion) {
  server.start();
  // The "-" stands in for the password, which then comes from standard input; the fourth argument
  // replaces the default choice of the first listed version.
  auto r = self_test({"x", kUser, "-", "1.21.1"}, kPassword + "\n");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("[5] 下载安装 1.21.1 …\n"), std::string::npos);
  EXPECT_EQ(read_file(mods / "kelo-demo-1.21.1.jar"), server.jar_bytes("1.21.1"));
}

TEST_F(SelfTestE2E, Failures) {
  server.start();
  struct Row {
    std::vector<std::string> args;
    // Only a prefix, so the rest of the message may vary; the row for version 9.9.9 checks no more
    // than the opening bracket.
    std::string want_last;  // prefix of the last line
  };
  const std::vector<Row> rows = {
      {{"x", kUser, "wrong password"}, "SELFTEST FAIL: [密码错误] "},
      {{"x", kUser, kPassword, "9.9.9"}, "SELFTEST FAIL: ["},
      {{"x", kUser, kPassword, "1 2"}, "SELFTEST FAIL: 客户端版本无效"},
  };
  for (const auto& row : rows) {
    auto r = self_test(row.args);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.err, "");
    // Must stop the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(lines_of(r.out).empty());
    EXPECT_TRUE(lines_of(r.out).back().starts_with(row.want_last)) << r.out;
  }
}

TEST_F(SelfTestE2E, SymbolicLinkAsTheFolderIsRefused) {
  server.start();
  fs::create_directories(server.temp / "elsewhere");
  // The link takes the place of the folder before the launcher runs, so following it would put
  // files in "elsewhere".
  fs::create_directory_symlink(server.temp / "elsewhere", mods);
  auto r = self_test({"x", kUser, kPassword});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(lines_of(r.out).back().starts_with("SELFTEST FAIL: 自检目录不安全")) << r.out;
  EXPECT_TRUE(fs::is_empty(server.temp / "elsewhere"));
}

TEST_F(SelfTestE2E, UnpinnedCertificateFailsAfterTheFirstLine) {
  server.use_unpinned_certificate();
  server.start();
  auto r = self_test({"x", kUser, kPassword});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.starts_with(kHealthLine + "SELFTEST FAIL: 连接服务器失败: ")) << r.out;
  // Two lines in all: although a password is given, nothing about a login may appear once the
  // connection has failed.
  EXPECT_EQ(lines_of(r.out).size(), 2u);
}

}  // namespace
}  // namespace kelo::test
