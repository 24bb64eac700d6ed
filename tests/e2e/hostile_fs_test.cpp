// The launcher in a folder that other users share. Another user (nobody) plants
// links, pipes and files of its own at every name the self-test's installation
// touches in a sticky, world-writable temporary folder; then the real launcher
// runs there against the real server, as root and as an ordinary user. Whatever
// it answers, it must end, leave the planted link's victim untouched and
// install only files of its own user with the usual mode. Also: parents of
// the checked and opened folders swapped for links during the installation,
// which must still land in the folders that were checked; and the launcher
// started with its standard output closed.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>

#include "api/account.hpp"
#include "core/sha256.hpp"
#include "core/trust.hpp"
#include "fonts/fonts.hpp"
#include "install/install.hpp"
#include "live_server.hpp"
#include "protocol/contract.hpp"
#include "support/paths.hpp"

namespace kelo::test {
namespace {

namespace fs = std::filesystem;

// Every launcher run is ended by this alarm if it hangs (a blocked open).
constexpr unsigned WATCHDOG_SECONDS = 60;
constexpr uid_t PLAIN_USER = 4242;  // an ordinary user without an account entry

uid_t nobody() {
  const passwd* entry = ::getpwnam("nobody");
  return entry != nullptr ? entry->pw_uid : 65534;
}

// Runs `body` in a child process that has become `uid` (when given), and waits.
bool run_as(std::optional<uid_t> uid, const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Outcome {
  int exit_code = -1;  // 128 + signal when it did not exit
  std::string out;
};

// Starts bin/kelo-test as `uid` (when given) with umask 022, TMPDIR=tmp and
// `input` on standard input; `close_stdout` starts it with descriptor 1 closed.
Outcome launch(const std::vector<std::string>& args, const fs::path& tmp, std::optional<uid_t> uid,
               const std::string& input = {}, bool close_stdout = false) {
  std::vector<std::string> argv{std::string(KELO_BIN_DIR) + "/kelo-test"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::string tmpdir = "TMPDIR=" + tmp.string();
  std::array<char*, 2> env{tmpdir.data(), nullptr};
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(120);
    ::umask(022);
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(out_pipe[1], 2);
    if (close_stdout) ::close(1);
    ::alarm(WATCHDOG_SECONDS);  // survives exec
    ::execve(cargv[0], cargv.data(), env.data());
    ::_exit(121);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (!input.empty()) [[maybe_unused]]
    auto n = ::write(in_pipe[1], input.data(), input.size());
  ::close(in_pipe[1]);
  Outcome run;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(out_pipe[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

struct stat status_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A sticky, world-writable folder straight under /tmp (so that every user can
// reach it), removed at the end.
class SharedFolder {
 public:
  SharedFolder() {
    std::string pattern = "/tmp/kelo-shared-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    ::chmod(path_.c_str(), 01777);
  }
  SharedFolder(const SharedFolder&) = delete;
  SharedFolder& operator=(const SharedFolder&) = delete;
  ~SharedFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

enum class Plant {
  LinkToVictim,
  LinkToVictimHome,  // a link to the folder the victim file lies in
  Pipe,
  ForeignDll,
  ForeignEmpty,
  ForeignRecord,
  ForeignFolder,        // a folder of the planter's, writable by it alone
  ForeignSharedFolder,  // a sticky folder of the planter's that everyone may write
};

struct Planted {
  std::string name;
  Plant what;
};

struct Case {
  std::string what;
  std::vector<Planted> plants;
  bool root_installs;    // whether a run as root must pass
  std::string tmp = {};  // TMPDIR below the shared folder ("" for the shared folder itself)
  bool race = false;     // the planter swaps `tmp` between a folder and a link while the launcher runs
};

// Swaps <shared>/outer/tmp between a sticky folder and a link to the victim's
// folder (in one step, so that the name always exists), for a bounded number
// of rounds or until <shared>/outer/stop appears. Runs as the planter.
bool swap_tmp_folder(const fs::path& shared, const fs::path& victim_home) {
  const fs::path outer = shared / "outer";
  const fs::path tmp = outer / "tmp";
  const fs::path other = outer / "other";
  if (::mkdir(tmp.c_str(), 01777) != 0 || ::chmod(tmp.c_str(), 01777) != 0) return false;
  if (::symlink(victim_home.c_str(), other.c_str()) != 0) return false;
  const fs::path stop = outer / "stop";
  for (int round = 0; round < 2'000'000; ++round) {
    if (round % 1024 == 0 && ::access(stop.c_str(), F_OK) == 0) break;
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) != 0) return false;
  }
  return true;
}

class HostileFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dll = read_file(server.temp / "keloguard.dll");
    server.start();
  }

  static bool privileged() { return ::geteuid() == 0; }

  // Plants the case's objects in `shared`, as `nobody` when this test runs as
  // root (otherwise as this user), pointing links at `victim`.
  void plant(const Case& c, const fs::path& shared, const fs::path& victim) {
    const std::string record = R"({"url":"https://127.0.0.1:)" + std::to_string(KELO_TEST_PORT) +
                               R"(/authapi/api/download?dl=x","size":)" + std::to_string(dll.size()) +
                               R"(,"sha256":")" + sha256_hex(dll) + R"("})";
    ASSERT_TRUE(run_as(privileged() ? std::optional<uid_t>(nobody()) : std::nullopt, [&] {
      ::umask(0);
      for (const auto& p : c.plants) {
        const fs::path at = shared / p.name;
        int fd = -1;
        switch (p.what) {
          case Plant::LinkToVictim:
            if (::symlink(victim.c_str(), at.c_str()) != 0) return false;
            break;
          case Plant::LinkToVictimHome:
            if (::symlink(victim.parent_path().c_str(), at.c_str()) != 0) return false;
            break;
          case Plant::ForeignFolder:
            if (::mkdir(at.c_str(), 0755) != 0) return false;
            break;
          case Plant::ForeignSharedFolder:
            if (::mkdir(at.c_str(), 01777) != 0 || ::chmod(at.c_str(), 01777) != 0) return false;
            break;
          case Plant::Pipe:
            if (::mkfifo(at.c_str(), 0666) != 0) return false;
            break;
          case Plant::ForeignDll:
          case Plant::ForeignEmpty:
          case Plant::ForeignRecord: {
            fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (fd < 0) return false;
            const std::string& text = p.what == Plant::ForeignDll ? dll : p.what == Plant::ForeignRecord ? record : "";
            const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ::close(fd);
            if (!ok) return false;
            break;
          }
        }
      }
      return true;
    })) << c.what;
  }

  // One case for one victim user: the self-test installs into `shared`.
  void run_case(const Case& c, uid_t user) {
    SCOPED_TRACE(c.what + (user == 0 ? " (as root)" : " (as an ordinary user)"));
    const bool switch_user = user != ::geteuid();
    SharedFolder shared;
    const fs::path home = shared.path() / "victim-home";
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), user, user), 0);
    ::chmod(home.c_str(), 0700);
    const fs::path victim = home / "secret";
    write_file(victim, "the victim's own file");
    ASSERT_EQ(::chown(victim.c_str(), user, user), 0);
    ::chmod(victim.c_str(), 0600);
    const struct stat before = status_of(victim);
    plant(c, shared.path(), victim);

    // The racing planter, as the planting user, until the launcher has ended.
    std::optional<pid_t> racer;
    if (c.race) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        const uid_t planter = privileged() ? nobody() : ::geteuid();
        if (privileged() && (::setgroups(0, nullptr) != 0 || ::setgid(planter) != 0 || ::setuid(planter) != 0)) {
          ::_exit(2);
        }
        ::_exit(swap_tmp_folder(shared.path(), home) ? 0 : 1);
      }
      racer = pid;
    }
    const fs::path tmp = c.tmp.empty() ? shared.path() : shared.path() / c.tmp;
    const Outcome run = launch({"--selftest", "x", kUser, "-", "1.21.11"}, tmp,
                               switch_user ? std::optional<uid_t>(user) : std::nullopt, kPassword + "\n");
    if (racer) {
      write_file(shared.path() / "outer" / "stop", "");
      int status = 0;
      while (::waitpid(*racer, &status, 0) < 0 && errno == EINTR) {
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the racing planter failed";
    }
    EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 1) << "did not end by itself: " << run.exit_code << run.out;
    EXPECT_EQ(read_file(victim), "the victim's own file");
    std::vector<std::string> beside_victim;
    for (const auto& e : fs::directory_iterator(home)) beside_victim.push_back(e.path().filename().string());
    EXPECT_EQ(beside_victim, std::vector<std::string>{"secret"}) << "written into the victim's folder";
    const struct stat after = status_of(victim);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_size, before.st_size);
    // The owner of the folder removes what others planted there and installs;
    // an ordinary user cannot remove another user's names in a sticky folder
    // and then fails (or installs around them), never writing through them.
    if (user == 0 || !privileged()) {
      EXPECT_EQ(run.exit_code == 0, c.root_installs) << run.out;
    }

    if (run.exit_code == 0 && c.tmp.empty()) {
      // What is installed is the user's own, with the usual mode.
      for (const fs::path& installed :
           {shared.path() / "keloguard.dll", shared.path() / "tqmr-selftest-mods-rs" / "kelo-demo-1.21.11.jar"}) {
        const struct stat st = status_of(installed);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << installed;
        EXPECT_EQ(st.st_uid, user) << installed;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << installed;
        EXPECT_EQ(st.st_nlink, 1u) << installed;
      }
      EXPECT_EQ(read_file(shared.path() / "keloguard.dll"), dll);
    }
  }

  LiveServer server;
  std::string dll;
};

TEST_F(HostileFolder, PlantedObjectsAtEveryNameTheInstallationTouches) {
  const std::string DLL = "keloguard.dll";
  const std::vector<Case> cases = {
      {"a link at keloguard.dll", {{DLL, Plant::LinkToVictim}}, false},
      {"a pipe at keloguard.dll", {{DLL, Plant::Pipe}}, false},
      {"a current keloguard.dll of another user", {{DLL, Plant::ForeignDll}}, true},
      {"a link at .partial beside a matching record",
       {{DLL + ".partial", Plant::LinkToVictim}, {DLL + ".partial.meta", Plant::ForeignRecord}},
       true},
      {"an empty .partial of another user beside a matching record",
       {{DLL + ".partial", Plant::ForeignEmpty}, {DLL + ".partial.meta", Plant::ForeignRecord}},
       true},
      {"a pipe at .partial beside a matching record",
       {{DLL + ".partial", Plant::Pipe}, {DLL + ".partial.meta", Plant::ForeignRecord}},
       true},
      {"a link at .partial.meta", {{DLL + ".partial.meta", Plant::LinkToVictim}}, true},
      {"a pipe at .partial.meta", {{DLL + ".partial.meta", Plant::Pipe}}, true},
      {"a link at .partial.meta.tmp", {{DLL + ".partial.meta.tmp", Plant::LinkToVictim}}, true},
      {"a link at the lock file", {{".brackenloft-install.lock", Plant::LinkToVictim}}, false},
      {"a pipe at the lock file", {{".brackenloft-install.lock", Plant::Pipe}}, false},
      // A lock file of another user is refused at once, never waited on (the
      // watchdog would end a wait as a failure).
      {"another user's lock file", {{".brackenloft-install.lock", Plant::ForeignEmpty}}, false},
      // Parent components of the folders the installation writes into.
      {"a link in place of the mods folder", {{"tqmr-selftest-mods-rs", Plant::LinkToVictimHome}}, false},
      {"a mods folder of another user", {{"tqmr-selftest-mods-rs", Plant::ForeignSharedFolder}}, false},
      {"the temporary folder a link below a folder of another user",
       {{"outer", Plant::ForeignFolder}, {"outer/tmp", Plant::LinkToVictimHome}},
       false,
       "outer/tmp"},
      {"the temporary folder in a sticky folder below a folder of another user",
       {{"outer", Plant::ForeignFolder}, {"outer/tmp", Plant::ForeignSharedFolder}},
       false,
       "outer/tmp"},
      {"the temporary folder swapped with a link while the launcher runs",
       {{"outer", Plant::ForeignFolder}},
       false,
       "outer/tmp",
       true},
  };
  std::vector<std::string> skipped;
  for (const Case& c : cases) {
    if (privileged()) {
      run_case(c, 0);
      run_case(c, PLAIN_USER);
    } else if (std::ranges::none_of(c.plants,
                                    [](const Planted& p) {
                                      return p.what == Plant::ForeignDll || p.what == Plant::ForeignEmpty ||
                                             p.what == Plant::ForeignFolder || p.what == Plant::ForeignSharedFolder;
                                    }) &&
               !c.race) {
      // Unprivileged, links and pipes are planted by this very user (the
      // record it plants is its own and would be used).
      run_case(c, ::geteuid());
    } else {
      skipped.push_back(c.what);
    }
  }
  // Rows that need a second user cannot run here: said, not passed over.
  if (!skipped.empty()) {
    std::string names;
    for (const auto& what : skipped) names += "\n  " + what;
    GTEST_SKIP() << skipped.size() << " rows need root to plant another user's files:" << names;
  }
}

// A parent of the mods folder (the game folder, or the folder above it) is
// renamed away and replaced by a link to a copy of the layout in the victim's
// folder once the installation (of the client, or of the fonts) has checked
// and opened its folders: at its first download report. The installation, in
// this process as root or as an ordinary user, runs on against the real
// server: every file it writes, moves or removes must be in the folders it
// checked, now under their new name, and nothing in the victim's folder may
// change.
TEST_F(HostileFolder, ParentSwappedAfterTheFoldersWereCheckedAndOpened) {
  struct Row {
    std::string what;
    fs::path swapped;  // below the shared folder
    bool fonts;        // the fonts installation instead of the client's
    // Swapped as soon as the mods and game folders are open, before the
    // fonts folder is opened from the game folder.
    bool at_open = false;
  };
  const std::vector<Row> rows = {
      {"the game folder swapped for a link", fs::path("outer") / "game", false},
      {"the folder above the game folder swapped for a link", "outer", false},
      {"the game folder swapped for a link while fonts install", fs::path("outer") / "game", true},
      {"the game folder swapped for a link before the fonts folder is opened", fs::path("outer") / "game", true, true},
  };
  const std::string jar_name = "kelo-demo-1.21.11.jar";
  std::vector<uid_t> users{::geteuid()};
  if (privileged()) users.push_back(PLAIN_USER);
  for (const Row& row : rows) {
    for (uid_t user : users) {
      SCOPED_TRACE(row.what + (user == 0 ? " (as root)" : " (as an ordinary user)"));
      SharedFolder shared;
      const fs::path mods = shared.path() / "outer" / "game" / "mods";
      const fs::path fonts = mods.parent_path() / "brackenloft" / "fonts";
      fs::create_directories(mods);
      fs::create_directories(fonts);
      // Earlier files, replaced by the installation (so that the backup, its
      // renames and its removal happen after the swap).
      write_file(mods / "kelo-demo-1.21.1.jar", "the earlier jar");
      write_file(mods.parent_path() / "keloguard.dll", "the earlier component");
      write_file(fonts / "ib_zh.ttf", "an earlier font");
      // The victim's folder holds the same layout below the swapped name.
      const fs::path home = shared.path() / "victim-home";
      const fs::path decoy = home / "decoy";
      const fs::path swapped = shared.path() / row.swapped;
      fs::create_directories(decoy / fs::relative(mods, swapped));
      fs::create_directories(decoy / fs::relative(fonts, swapped));
      write_file(home / "secret", "the victim's own file");
      for (const auto& e : fs::recursive_directory_iterator(shared.path())) {
        ASSERT_EQ(::lchown(e.path().c_str(), user, user), 0) << e.path();
      }
      ::chmod(home.c_str(), 0700);
      auto listing = [](const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
          out.push_back(fs::relative(e.path(), folder).string() + (e.is_directory() ? "/" : ""));
        }
        std::ranges::sort(out);
        return out;
      };
      const std::vector<std::string> before = listing(home);

      int reached[2];
      int go_on[2];
      ASSERT_EQ(::pipe2(reached, O_CLOEXEC), 0);
      ASSERT_EQ(::pipe2(go_on, O_CLOEXEC), 0);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::alarm(WATCHDOG_SECONDS);
        if (user != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) {
          ::_exit(2);
        }
        // Waits for the swap at the first download report.
        bool paused = false;
        auto pause = [&](std::uint32_t, std::string_view text) {
          if (paused || !(text == "下载中…" || text.ends_with("· 下载中"))) return;
          paused = true;
          char byte = 0;
          if (::write(reached[1], &byte, 1) != 1 || ::read(go_on[0], &byte, 1) != 1) ::_exit(4);
        };
        std::expected<fs::path, Failure> installed;
        auto place = open_install_place(mods);
        if (!place) {
          installed = std::unexpected(std::move(place.error()));
        } else if (row.fonts) {
          if (row.at_open) pause(0, "下载中…");
          installed = install_game_fonts(*place, pause);
        } else {
          auto session = login(kUser, kPassword);
          if (!session) {
            std::fprintf(stderr, "login: %s\n", session.error().message.c_str());
            ::_exit(3);
          }
          installed = install_client(session->token, "1.21.11", *place, pause);
        }
        if (!installed) std::fprintf(stderr, "install: %s\n", installed.error().message.c_str());
        ::_exit(installed && paused ? 0 : 1);
      }
      ::close(reached[1]);
      ::close(go_on[0]);
      char byte = 0;
      pollfd wait_for{reached[0], POLLIN, 0};
      const bool at_download = ::poll(&wait_for, 1, WATCHDOG_SECONDS * 1000) == 1 && ::read(reached[0], &byte, 1) == 1;
      fs::path moved = swapped;
      moved += "-moved";
      if (at_download) {
        fs::rename(swapped, moved);
        fs::create_directory_symlink(decoy, swapped);
      }
      EXPECT_TRUE(at_download) << "the installation never reached its download";
      [[maybe_unused]] auto sent = ::write(go_on[1], &byte, 1);
      ::close(go_on[1]);
      ::close(reached[0]);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

      EXPECT_EQ(listing(home), before) << "written into the victim's folder";
      EXPECT_EQ(read_file(home / "secret"), "the victim's own file");
      // Everything landed in the folders that were checked, under their new name.
      const fs::path real_mods = moved / fs::relative(mods, swapped);
      const fs::path real_game = real_mods.parent_path();
      std::vector<fs::path> installed_files;
      if (row.fonts) {
        std::vector<std::string> expected{".brackenloft-install.lock"};
        for (std::size_t i = 0; i < contract::FONT_PATHS.size(); ++i) {
          const fs::path font = real_game / "brackenloft" / "fonts" / contract::FONT_PATHS[i].file;
          expected.emplace_back(contract::FONT_PATHS[i].file);
          EXPECT_EQ(sha256_hex(read_file(font)), builtin_trust().fonts[i].sha256) << font;
          installed_files.push_back(font);
        }
        std::ranges::sort(expected);
        EXPECT_EQ(listing(real_game / "brackenloft" / "fonts"), expected);
      } else {
        EXPECT_EQ(listing(real_mods), (std::vector<std::string>{".brackenloft-install.lock", jar_name}));
        EXPECT_EQ(sha256_hex(read_file(real_mods / jar_name)), sha256_hex(server.jar_bytes("1.21.11")));
        EXPECT_EQ(sha256_hex(read_file(real_game / "keloguard.dll")), sha256_hex(dll));
        installed_files = {real_mods / jar_name, real_game / "keloguard.dll"};
      }
      for (const fs::path& installed : installed_files) {
        const struct stat st = status_of(installed);
        EXPECT_EQ(st.st_uid, user) << installed;
        EXPECT_EQ(st.st_nlink, 1u) << installed;
      }
    }
  }
}

TEST(ClosedStandardOutput, ProgressNeverLandsInTheLockFile) {
  // Nothing listens on the server port here: the font download fails after
  // the progress line of its first file, which must go nowhere.
  TempDir dir;
  const fs::path mods = dir / "game" / "mods";
  const Outcome run = launch({"--install-fonts", mods.string()}, dir.path(), std::nullopt, {}, true);
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_NE(run.out.find("字体安装失败: "), std::string::npos) << run.out;  // standard error still works
  const fs::path lock = dir / "game" / "brackenloft" / "fonts" / ".brackenloft-install.lock";
  ASSERT_TRUE(fs::exists(lock));
  EXPECT_EQ(fs::file_size(lock), 0u);
}

}  // namespace
}  // namespace kelo::test
