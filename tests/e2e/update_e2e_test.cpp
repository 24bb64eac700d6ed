// `kelo --update` end to end: a copy of the real test launcher (1.2.5) in a
// folder of its own updates itself from the real kelo-server, which publishes
// the test launchers of the same build (1.2.6, and 1.2.6 of a second trust
// profile for the rotation of keys). Refused offers, broken files, a folder
// the player cannot write and a new launcher that cannot start all leave the
// old launcher in place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "core/sha256.hpp"
#include "live_server.hpp"
#include "support/paths.hpp"

namespace kelo::test {
namespace {

namespace fs = std::filesystem;

const fs::path kOld = fs::path(KELO_BIN_DIR) / "kelo-test";
const fs::path kNew = fs::path(KELO_BIN_DIR) / "kelo-test-1.2.6";
const fs::path kNewOfProfileB = fs::path(KELO_BIN_DIR) / "kelo-test-b-1.2.6";

// Output lines without the throttled byte-count reports, whose number depends on timing.
std::vector<std::string> steady_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" KB / ") == std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::uint32_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The player's launcher: a copy of the 1.2.5 test launcher in a folder of its own.
class InstalledLauncher {
 public:
  explicit InstalledLauncher(const fs::path& root) : folder(root / "app"), program(folder / "kelo") {
    fs::create_directories(folder);
    fs::copy_file(kOld, program);
    fs::permissions(program, static_cast<fs::perms>(0755));
    fs::create_directories(root / "tmp");
    tmp_ = root / "tmp";
  }

  ProcessResult run(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) const {
    std::vector<std::string> argv = prefix;
    argv.push_back(program.string());
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {}, {"TMPDIR=" + tmp_.string()});
  }

  fs::path folder;
  fs::path program;

 private:
  fs::path tmp_;
};

TEST(UpdateE2E, UpdatesFromTheCommandLineThenFindsItselfCurrent) {
  LiveServer server;
  server.add_launcher("1.2.6", kNew);
  server.start();
  InstalledLauncher launcher(server.temp.path());

  auto updated = launcher.run({"--update"});
  ASSERT_EQ(updated.exit_code, 0) << updated.err;
  EXPECT_EQ(updated.err, "");
  const std::vector<std::string> want = {
      "0% 检查登录器更新…",
      "0% 登录器 1.2.6 · 下载中",
      "95% 校验完成",
      "96% 替换登录器…",
      "98% 启动新版本登录器…",
      "kelo 1.2.6",  // the new launcher, started to report that it runs
      "100% 登录器已更新到 1.2.6",
      "登录器已更新: 1.2.5 → 1.2.6",
  };
  EXPECT_EQ(steady_lines(updated.out), want);
  EXPECT_EQ(read_file(launcher.program), read_file(kNew));
  EXPECT_EQ(mode_of(launcher.program), 0755u);
  EXPECT_EQ(entries(launcher.folder), std::vector<std::string>{"kelo"});

  auto version = launcher.run({"--version"});
  EXPECT_EQ(version.out, "kelo 1.2.6\n");
  auto again = launcher.run({"--update"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "0% 检查登录器更新…\n登录器已是最新版本: 1.2.6\n");
}

// Offers that are no update, and updates that fail: the launcher stays as it
// was, byte for byte, with nothing beside it but a download kept for resuming.
TEST(UpdateE2E, OffersNotTakenAndFailedUpdatesLeaveTheLauncherAsItWas) {
  struct Row {
    const char* name;
    std::function<void(LiveServer&)> prepare;
    int exit_code;
    std::string out_end;  // the last line of the output
    std::string err;
  };
  const std::string current = "登录器已是最新版本: 1.2.5\n";
  const std::vector<Row> rows = {
      {"nothing published", [](LiveServer&) {}, 0, current, ""},
      {"equal version", [](LiveServer& s) { s.add_launcher("1.2.5", kNew); }, 0, current, ""},
      {"downgrade", [](LiveServer& s) { s.add_launcher("1.2.4", kNew); }, 0, current, ""},
      {"answer signed with another key",
       [](LiveServer& s) {
         s.add_launcher("1.2.6", kNew);
         s.use_signing_key_of(test_profile_b_dir());
       },
       1, "", "登录器更新失败: 检查登录器更新失败: 响应签名校验失败：连接可能被劫持\n"},
      {"tampered file",
       [](LiveServer& s) {
         s.add_launcher("1.2.6", kNew);
         const fs::path stored = s.stored_launcher(sha256_hex(read_file(kNew)));
         std::string bytes = read_file(stored);
         bytes[bytes.size() / 2] ^= 0x01;
         write_file(stored, bytes);
       },
       1, "", "登录器更新失败: 文件校验失败（下载损坏或被篡改），请重试\n"},
      {"file of the wrong size",
       [](LiveServer& s) {
         s.add_launcher("1.2.6", kNew);
         const fs::path stored = s.stored_launcher(sha256_hex(read_file(kNew)));
         fs::resize_file(stored, 1'000'000);
       },
       1, "", "登录器更新失败: 下载失败: HTTP 500\n"},
      {"new launcher cannot start",
       [](LiveServer& s) {
         write_file(s.temp / "broken-kelo", "#!/bin/sh\necho 'cannot start' >&2\nexit 1\n");
         s.add_launcher("1.2.6", s.temp / "broken-kelo");
       },
       1, "", "cannot start\n登录器更新失败: 新版本登录器启动失败（退出码 1），已恢复原登录器\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveServer server;
    row.prepare(server);
    server.start();
    InstalledLauncher launcher(server.temp.path());
    auto result = launcher.run({"--update"});
    EXPECT_EQ(result.exit_code, row.exit_code) << result.err;
    EXPECT_EQ(result.err, row.err);
    if (!row.out_end.empty()) {
      EXPECT_TRUE(result.out.ends_with(row.out_end)) << result.out;
    }
    EXPECT_EQ(read_file(launcher.program), read_file(kOld));
    EXPECT_EQ(mode_of(launcher.program), 0755u);
    for (const auto& name : entries(launcher.folder)) {
      EXPECT_TRUE(name == "kelo" || name.starts_with("kelo.update.partial")) << name;
    }
  }
}

// A launcher in a folder the player cannot write (as under /usr/bin): the
// message says where it is and who can update it, and nothing is written.
TEST(UpdateE2E, AFolderThePlayerCannotWriteIsNamed) {
  LiveServer server;
  server.add_launcher("1.2.6", kNew);
  server.start();
  InstalledLauncher launcher(server.temp.path());
  // The player is "nobody": the folders on the way may be entered, the
  // launcher's folder (root's) not written; their temporary folder is theirs.
  for (fs::path p = launcher.folder; p != p.root_path() && p.has_parent_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    if (p == server.temp.path()) break;
  }
  fs::permissions(launcher.folder, static_cast<fs::perms>(0755));
  fs::permissions(server.temp / "tmp", static_cast<fs::perms>(01777));

  auto result = launcher.run({"--update"}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(result.exit_code, 1) << result.out;
  EXPECT_EQ(result.err, "登录器更新失败: 登录器所在目录不可写入（权限不足）: " + launcher.program.string() +
                            "。请通过运营方提供的安装包或安装程序更新登录器。\n");
  EXPECT_EQ(read_file(launcher.program), read_file(kOld));
  EXPECT_EQ(entries(launcher.folder), std::vector<std::string>{"kelo"});
}

// Rotation of the server's keys: while the old key and certificate still
// serve, the old launchers install a launcher built with the new profile; the
// server then switches, and the updated launcher talks to it.
TEST(UpdateE2E, ALauncherOfTheOldProfileUpdatesToTheNewOneWhichTalksToTheNewServer) {
  TempDir home;
  InstalledLauncher installed(home.path());
  InstalledLauncher* launcher = &installed;
  {
    LiveServer old_server;
    old_server.add_launcher("1.2.6", kNewOfProfileB);
    old_server.start();
    auto updated = launcher->run({"--update"});
    ASSERT_EQ(updated.exit_code, 0) << updated.err;
    EXPECT_EQ(read_file(launcher->program), read_file(kNewOfProfileB));
  }
  LiveServer new_server(test_profile_b_dir());
  new_server.start();
  auto selftest = launcher->run({"--selftest"});
  EXPECT_EQ(selftest.exit_code, 0) << selftest.out << selftest.err;
  EXPECT_TRUE(selftest.out.ends_with("SELFTEST PASS\n")) << selftest.out;

  // The launcher that was not updated no longer trusts the server.
  auto stale = run_process({kOld.string(), "--selftest"}, {}, {"TMPDIR=" + home.path().string()});
  EXPECT_EQ(stale.exit_code, 1);
}

}  // namespace
}  // namespace kelo::test
