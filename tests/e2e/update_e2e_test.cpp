// `kelo --update` end to end: a copy of the real test launcher (1.2.5) in a
// folder of its own updates itself from the real kelo-server, which publishes
// the test launchers of the same build (1.2.6, and 1.2.6 of a second trust
// profile for the rotation of keys). Refused offers, broken files, a folder
// the player cannot write and a new launcher that cannot start all leave the
// old launcher in place.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/sha256.hpp"
#include "live_server.hpp"
#include "support/paths.hpp"
#include "support/update_hooks.hpp"
#include "update/update.hpp"

namespace kelo::test {
namespace {

namespace fs = std::filesystem;

const fs::path kOld = fs::path(KELO_BIN_DIR) / "kelo-test";
const fs::path kNew = fs::path(KELO_BIN_DIR) / "kelo-test-1.2.6";
const fs::path kOlder = fs::path(KELO_BIN_DIR) / "kelo-test-1.2.4";
const fs::path kNewOfProfileB = fs::path(KELO_BIN_DIR) / "kelo-test-b-1.2.6";
// Beside the program after an update: the kept launcher, the lock, the record.
const std::vector<std::string> kAfterUpdate = {"kelo", "kelo.old", "kelo.update.lock", "kelo.update.trial"};

int loopback_socket(std::uint16_t port, bool listen_on) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_on) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A free loopback port, as the system hands one out.
std::uint16_t free_port() {
  const int fd = loopback_socket(0, true);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A TCP relay on the launcher's port in front of the server: the first
// connection that has carried `cut_after` bytes towards the launcher is
// dropped there, as a broken network drops it; the rest pass. Every wait is
// bounded; the destructor ends all connections.
class CuttingProxy {
 public:
  CuttingProxy(std::uint16_t listen_port, std::uint16_t server_port, std::uint64_t cut_after)
      : server_port_(server_port), cut_after_(cut_after), listener_(loopback_socket(listen_port, true)) {
    if (listener_ < 0) throw std::runtime_error("proxy: cannot listen");
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;
  ~CuttingProxy() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : relays_) t.join();
    ::close(listener_);
  }
  [[nodiscard]] bool cut() const { return cut_; }
  [[nodiscard]] std::uint64_t towards_launcher() const { return towards_launcher_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      relays_.emplace_back([this, client] { relay(client); });
    }
  }

  void relay(int client) {
    const int server = loopback_socket(server_port_, false);
    std::uint64_t carried = 0;
    std::array<char, 16384> buffer{};
    bool open = server >= 0;
    while (open && !stop_) {
      std::array<pollfd, 2> p{{{client, POLLIN, 0}, {server, POLLIN, 0}}};
      if (::poll(p.data(), 2, 50) <= 0) continue;
      for (int side = 0; side < 2 && open; ++side) {
        if ((p[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const int from = side == 0 ? client : server;
        const int to = side == 0 ? server : client;
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n <= 0 || ::write(to, buffer.data(), static_cast<std::size_t>(n)) != n) {
          open = false;
          break;
        }
        if (side == 1) {
          carried += static_cast<std::uint64_t>(n);
          towards_launcher_ += static_cast<std::uint64_t>(n);
          if (!cut_ && carried >= cut_after_) {
            cut_ = true;
            open = false;
          }
        }
      }
    }
    if (server >= 0) ::close(server);
    ::close(client);
  }

  std::uint16_t server_port_;
  std::uint64_t cut_after_;
  int listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::atomic<std::uint64_t> towards_launcher_{0};
  std::mutex mutex_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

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

  ProcessResult run(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {},
                    const std::vector<std::string>& env = {}) const {
    std::vector<std::string> argv = prefix;
    argv.push_back(program.string());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> all_env = env;
    all_env.push_back("TMPDIR=" + tmp_.string());
    return run_process(argv, {}, all_env);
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
  // The previous launcher is kept until the new one has run through a start.
  EXPECT_EQ(entries(launcher.folder), kAfterUpdate);
  EXPECT_EQ(read_file(launcher.folder / "kelo.old"), read_file(kOld));

  // --version proves nothing; a start that ran through lets the kept one go.
  auto version = launcher.run({"--version"});
  EXPECT_EQ(version.out, "kelo 1.2.6\n");
  EXPECT_EQ(entries(launcher.folder), kAfterUpdate);
  auto again = launcher.run({"--update"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "0% 检查登录器更新…\n登录器已是最新版本: 1.2.6\n");
  EXPECT_EQ(entries(launcher.folder), (std::vector<std::string>{"kelo", "kelo.update.lock"}));
}

// A connection dropped in the middle of the download: the launcher asks for
// the rest (Range) and the update completes without fetching the file again.
TEST(UpdateE2E, ADownloadCutInTheMiddleResumes) {
  LiveServer server;
  server.add_launcher("1.2.6", kNew);
  const std::uint16_t port = free_port();
  server.start_on(port);
  const auto size = fs::file_size(kNew);
  CuttingProxy proxy(KELO_TEST_PORT, port, size / 2);
  InstalledLauncher launcher(server.temp.path());

  auto updated = launcher.run({"--update"});
  ASSERT_EQ(updated.exit_code, 0) << updated.err;
  EXPECT_TRUE(proxy.cut());
  EXPECT_NE(updated.out.find("连接中断，续传中（1/3）"), std::string::npos) << updated.out;
  EXPECT_EQ(read_file(launcher.program), read_file(kNew));
  // Half the file, then the other half: far less than the file twice.
  EXPECT_LT(proxy.towards_launcher(), size + size / 4);
  EXPECT_EQ(entries(launcher.folder), kAfterUpdate);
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
      {"equal version", [](LiveServer& s) { s.add_launcher("1.2.5", kOld); }, 0, current, ""},
      {"downgrade", [](LiveServer& s) { s.add_launcher("1.2.4", kOlder); }, 0, current, ""},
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
         // A script is never run by the server's check; its marker names the version.
         write_file(s.temp / "broken-kelo",
                    std::string("#!/bin/sh\necho 'cannot start' >&2\nexit 1\n# KELO-LAUNCHER-VERSION:1.2.6") + '\0');
         s.add_launcher("1.2.6", s.temp / "broken-kelo");
       },
       1, "", "cannot start\n登录器更新失败: 新版本登录器启动失败（退出码 1），已恢复原登录器\n"},
      // Would otherwise be installed again at every update.
      {"a build that is another version",
       [](LiveServer& s) {
         s.add_launcher("1.2.5", kOld);
         s.relabel_launcher("1.2.5", "1.2.8");
       },
       1, "",
       "登录器更新失败: 新版本登录器报告的版本是 1.2.5，而不是发布的 1.2.8（发布有误，请联系服务器运营方），"
       "已恢复原登录器\n"},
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
      EXPECT_TRUE(name == "kelo" || name == "kelo.update.lock" || name.starts_with("kelo.update.partial")) << name;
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
  // The player is "nobody": the folders on the way may be entered and read,
  // the launcher's folder (root's) not written; their temporary folder is theirs.
  for (fs::path p = launcher.folder; p != p.root_path() && p.has_parent_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec | fs::perms::others_read | fs::perms::group_read,
                    fs::perm_options::add);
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

// Waits (bounded) for a file a held step of the launcher creates.
bool wait_for_file(const fs::path& path) {
  for (int i = 0; i < 1500; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Waits (bounded) until no process holds the lock of the file: the launcher
// that held it has ended.
bool wait_until_unlocked(const fs::path& path) {
  for (int i = 0; i < 500; ++i) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (free) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A new launcher that reports its version, then dies a second later: the
// update itself succeeds, the old launcher is kept, and the next start finds
// that the new one died and puts the old one back.
TEST(UpdateE2E, ANewLauncherThatDiesAfterReportingIsUndoneByTheNextStart) {
  LiveServer server;
  server.add_launcher("1.2.6", kNew);
  server.start();
  InstalledLauncher launcher(server.temp.path());

  auto updated = launcher.run({"--update"}, {}, {"KELO_TEST_CRASH_AFTER_REPORT=1"});
  ASSERT_EQ(updated.exit_code, 0) << updated.err;
  EXPECT_EQ(read_file(launcher.program), read_file(kNew));
  EXPECT_EQ(read_file(launcher.folder / "kelo.old"), read_file(kOld));
  ASSERT_TRUE(wait_until_unlocked(launcher.folder / "kelo.update.started"));

  // Any start: here a command that only prints its usage.
  auto next = launcher.run({"--install-fonts"});
  EXPECT_EQ(next.exit_code, 1);
  EXPECT_EQ(next.err, "登录器 1.2.6 上次启动时异常退出，已换回原登录器。\n请重新运行登录器。\n");
  EXPECT_EQ(read_file(launcher.program), read_file(kOld));
  EXPECT_EQ(entries(launcher.folder), (std::vector<std::string>{"kelo", "kelo.update.lock"}));
  EXPECT_EQ(launcher.run({"--version"}).out, "kelo 1.2.5\n");
}

TEST(UpdateE2E, RollbackPutsTheKeptLauncherBack) {
  LiveServer server;
  server.add_launcher("1.2.6", kNew);
  server.start();
  InstalledLauncher launcher(server.temp.path());
  ASSERT_EQ(launcher.run({"--update"}).exit_code, 0);

  auto back = launcher.run({"--rollback"});
  EXPECT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(back.out, "已恢复旧版登录器: " + launcher.program.string() + "\n");
  EXPECT_EQ(read_file(launcher.program), read_file(kOld));
  EXPECT_EQ(mode_of(launcher.program), 0755u);
  EXPECT_EQ(entries(launcher.folder), (std::vector<std::string>{"kelo", "kelo.update.lock"}));

  auto nothing = launcher.run({"--rollback"});
  EXPECT_EQ(nothing.exit_code, 1);
  EXPECT_EQ(nothing.err, "恢复旧版本失败: 没有可恢复的旧版登录器（" + (launcher.folder / "kelo.old").string() + "）\n");
}

// Two updates of one launcher at once, the first held at a step: the second
// is refused at once, the launcher stays runnable throughout, and the first
// completes. "window" is the update as the window's task runs it (in this
// process, on the shared client); "command" is kelo --update.
TEST(UpdateE2E, TwoUpdatesOfOneLauncherAtOnce) {
  struct Row {
    const char* first;
    const char* second;
    const char* step;
  };
  const Row rows[] = {
      {"command", "command", "locked"},  {"command", "command", "verified"}, {"command", "command", "kept"},
      {"window", "command", "verified"}, {"command", "window", "locked"},    {"command", "window", "swapped"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.first) + " held at " + row.step + ", then " + row.second);
    LiveServer server;
    server.add_launcher("1.2.6", kNew);
    server.start();
    InstalledLauncher launcher(server.temp.path());
    const fs::path hold = server.temp / "hold";
    const std::string hold_env = std::string("KELO_TEST_HOLD_STEP=") + row.step + ":" + hold.string();
    auto client = shared_api_client();
    ASSERT_TRUE(client) << client.error();

    auto by_window = [&]() -> std::string {
      auto offer = check_launcher_update(**client);
      if (!offer || !*offer) return "no offer";
      UpdateOptions options;
      options.start_args = {"--version"};
      auto done = install_launcher_update(**client, **offer, launcher.program, options, nullptr);
      return done ? std::string("updated") : done.error().text;
    };
    auto by_command = [&](const std::vector<std::string>& env) -> std::string {
      auto result = launcher.run({"--update"}, {}, env);
      return result.exit_code == 0 ? std::string("updated") : result.err;
    };

    std::future<std::string> first;
    if (std::string_view(row.first) == "window") {
      install_update_test_hooks();
      ::setenv("KELO_TEST_HOLD_STEP", hold_env.substr(hold_env.find('=') + 1).c_str(), 1);
      first = std::async(std::launch::async, by_window);
    } else {
      first = std::async(std::launch::async, by_command, std::vector<std::string>{hold_env});
    }
    ASSERT_TRUE(wait_for_file(fs::path(hold.string() + ".reached")));
    ::unsetenv("KELO_TEST_HOLD_STEP");

    const std::string refused =
        "另一个登录器正在更新或恢复此登录器（" + launcher.program.string() + "），请等它完成后再试。";
    if (std::string_view(row.second) == "window") {
      EXPECT_EQ(by_window(), refused);
    } else {
      EXPECT_EQ(by_command({}), "登录器更新失败: " + refused + "\n");
    }
    // Runnable while the first one waits: the old build, or already the new one.
    const auto version = launcher.run({"--version"}).out;
    EXPECT_TRUE(version == "kelo 1.2.5\n" || version == "kelo 1.2.6\n") << version;

    write_file(hold, "");
    EXPECT_EQ(first.get(), "updated");
    EXPECT_EQ(read_file(launcher.program), read_file(kNew));
    EXPECT_EQ(mode_of(launcher.program), 0755u);
    EXPECT_EQ(launcher.run({"--version"}).out, "kelo 1.2.6\n");
    EXPECT_EQ(entries(launcher.folder), kAfterUpdate);
  }
}

// An update killed at each of its steps (held there by the test launcher's
// hook, then killed): the launcher at its path runs, as the old build or the
// new one, and the next update completes.
TEST(UpdateE2E, AnUpdateKilledAtAnyStepLeavesARunnableLauncher) {
  for (const char* step : {"locked", "verified", "kept", "swapped"}) {
    SCOPED_TRACE(step);
    LiveServer server;
    server.add_launcher("1.2.6", kNew);
    server.start();
    InstalledLauncher launcher(server.temp.path());
    const fs::path hold = server.temp / "hold";
    const std::string hold_env = std::string("KELO_TEST_HOLD_STEP=") + step + ":" + hold.string();
    const std::string tmp_env = "TMPDIR=" + (server.temp / "tmp").string();
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(hold_env);
    env_text.push_back(tmp_env);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string program_text = launcher.program.string();
    std::string update_arg = "--update";
    std::array<char*, 3> argv{program_text.data(), update_arg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    const bool reached = wait_for_file(fs::path(hold.string() + ".reached"));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(reached);

    const auto version = launcher.run({"--version"}).out;
    EXPECT_TRUE(version == "kelo 1.2.5\n" || version == "kelo 1.2.6\n") << version;
    auto again = launcher.run({"--update"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(read_file(launcher.program), read_file(kNew));
    EXPECT_EQ(launcher.run({"--version"}).out, "kelo 1.2.6\n");
  }
}

// A launcher window left open (here a held --update) while another run
// updated the launcher: it downloads nothing and says what happened.
TEST(UpdateE2E, ALauncherUpdatedMeanwhileByAnotherRunIsNamed) {
  LiveServer server;
  server.add_launcher("1.2.6", kNew);
  server.start();
  InstalledLauncher launcher(server.temp.path());
  const fs::path hold = server.temp / "hold";
  auto stale = std::async(std::launch::async, [&] {
    return launcher.run({"--update"}, {}, {"KELO_TEST_HOLD_STEP=offered:" + hold.string()});
  });
  ASSERT_TRUE(wait_for_file(fs::path(hold.string() + ".reached")));
  ASSERT_EQ(launcher.run({"--update"}).exit_code, 0);
  write_file(hold, "");
  const auto result = stale.get();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with("登录器已由另一次运行更新到 1.2.6，请重新运行登录器\n")) << result.out;
  EXPECT_EQ(read_file(launcher.program), read_file(kNew));
  EXPECT_EQ(entries(launcher.folder), kAfterUpdate);
}

// Whatever stands in the update's way beside the program: the message says
// what it is and what the player can do, and the launcher stays as it was.
TEST(UpdateE2E, ObstaclesBesideTheProgramAreNamed) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& folder)> plant;
    std::function<std::string(const fs::path& folder)> message;
  };
  const std::vector<Row> rows = {
      {"a link where the download goes",
       [](const fs::path& folder) { fs::create_symlink("/etc/passwd", folder / "kelo.update.partial"); },
       [](const fs::path& folder) {
         return "下载文件位置不是普通文件（可能是链接）: " + (folder / "kelo.update.partial").string() +
                "。请删除它后重试。";
       }},
      {"a kept launcher already there", [](const fs::path& folder) { write_file(folder / "kelo.old", "old"); },
       [](const fs::path& folder) {
         return "登录器旁已有旧版登录器 " + (folder / "kelo.old").string() +
                "。如当前登录器运行正常，请删除它后重试；如需换回旧版本，请运行 kelo --rollback。";
       }},
      {"a kept launcher of another user",
       [](const fs::path& folder) {
         write_file(folder / "kelo.old", "old");
         ASSERT_EQ(::chown((folder / "kelo.old").c_str(), 65534, 65534), 0);
       },
       [](const fs::path& folder) {
         return "旧版登录器 " + (folder / "kelo.old").string() +
                " 属于其他用户，本次更新无法保留旧版本。请联系电脑管理员删除它后重试。";
       }},
      {"the lock of another user",
       [](const fs::path& folder) {
         write_file(folder / "kelo.update.lock", "");
         ASSERT_EQ(::chown((folder / "kelo.update.lock").c_str(), 65534, 65534), 0);
       },
       [](const fs::path& folder) {
         return "此登录器正由其他用户使用（" + (folder / "kelo.update.lock").string() +
                " 属于其他用户），无法更新。请由该用户操作，或联系电脑管理员。";
       }},
      {"a link where the lock goes",
       [](const fs::path& folder) { fs::create_symlink("/etc/passwd", folder / "kelo.update.lock"); },
       [](const fs::path& folder) {
         return "更新锁位置不是普通文件（可能是链接）: " + (folder / "kelo.update.lock").string() +
                "。请删除它后重试。";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveServer server;
    server.add_launcher("1.2.6", kNew);
    server.start();
    InstalledLauncher launcher(server.temp.path());
    row.plant(launcher.folder);
    const auto before = entries(launcher.folder);
    auto result = launcher.run({"--update"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "登录器更新失败: " + row.message(launcher.folder) + "\n");
    EXPECT_EQ(read_file(launcher.program), read_file(kOld));
    for (const auto& name : entries(launcher.folder)) {
      EXPECT_TRUE(std::ranges::find(before, name) != before.end() || name == "kelo.update.lock") << name;
    }
  }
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
