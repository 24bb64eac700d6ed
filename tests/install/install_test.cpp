// Client installation end to end against the real TLS peer: the ticket checks
// in their order, a full installation with its progress sequence, the
// protection component already current, a held lock, and a failing second step.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "core/sha256.hpp"
#include "fonts/fonts.hpp"
#include "install/download_peer.hpp"
#include "install/install.hpp"
#include "install/lock.hpp"
#include "platform/folder.hpp"
#include "protocol/version.hpp"
#include "support/process.hpp"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using test::DownloadPeer;
using test::ProgressLog;
using test::read_file;
using test::TempDir;
using test::write_file;

// Runs installations against a live DownloadPeer and checks the returned result, the requests made
// and the files left on disk. The Install fixture lays out a game folder with an old client jar
// and a foreign jar, then serves a new jar, a protection component and a signed ticket. Tests bend
// single answers, edit the ticket or plant files before they start an installation, and the ticket
// is signed when the prepare request arrives, so late edits count. Folder listings are compared
// whole, so a forgotten temporary file fails a test as well. The InstallPieces tests call the
// helper functions directly, without a peer.
const std::string TOKEN = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";
// Both tickets have 64 hex digits, the form the ticket checks accept. They differ so that a bend
// can tell the jar's request from the component's.
const std::string JAR_TICKET(64, 'c');
const std::string DLL_TICKET(64, 'd');

// Lists one level only, hidden files and subfolders included. The set makes the comparison
// independent of the order in which the folder is read.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// The install lock of a folder (made when missing), as an installation takes it.
std::expected<InstallLock, std::string> lock_folder(const fs::path& folder) {
  auto opened = platform::SafeFolder::open(folder, true, true);
  if (!opened) return std::unexpected(opened.error().text);
  return acquire_install_lock(*opened);
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(mods);
    // A successful installation has to remove this earlier client jar and leave other.jar beside
    // it alone.
    write_file(mods / "kelo-1.20.jar", "old client");
    write_file(mods / "other.jar", "someone else's mod");
    // Different seeds and sizes make a mix-up of jar and component show up as a wrong digest.
    jar = test::pattern_bytes(200 * 1024, 3);
    dll = test::pattern_bytes(50 * 1024, 4);
    peer.add_file(JAR_TICKET, {jar, "\"jar\"", std::nullopt});
    peer.add_file(DLL_TICKET, {dll, std::nullopt, std::nullopt});
    // A ticket that passes all checks; tests break single members of it. The fingerprint is taken
    // after the mods folder was created, because for an existing folder it hashes the canonical
    // path. Sizes travel as decimal strings, not as JSON numbers.
    ticket = {
        {"ok", "true"},
        {"channel", "official"},
        {"launcher", std::string(kelo::LAUNCHER_VERSION)},
        {"installFp", install_fingerprint(mods)},
        {"dl", JAR_TICKET},
        {"sha256", sha256_hex(jar)},
        {"size", std::to_string(jar.size())},
        {"filename", "kelo-1.21.jar"},
        {"dllDl", DLL_TICKET},
        {"dllSha256", sha256_hex(dll)},
        {"dllSize", std::to_string(dll.size())},
        {"dllFilename", "keloguard.dll"},
    };
    // The handler reads the ticket member at each request, so a test can edit it after SetUp() and
    // need not register a new handler.
    peer.server().handle("POST", DownloadPeer::PREPARE,
                         [this](const test::RecordedRequest&) { return peer.signer().signed_reply(ticket); });
  }

  // The install as the window runs it: the folders opened once, then the steps.
  std::expected<fs::path, std::string> install(const std::string& token = TOKEN, const std::string& version = "1.21",
                                               const fs::path& folder = {}) {
    auto place = open_install_place(folder.empty() ? mods : folder);
    if (!place) return std::unexpected(std::move(place.error().message));
    auto installed = install_client(peer.client(), token, version, *place, log.sink());
    if (!installed) return std::unexpected(std::move(installed.error().message));
    return std::move(*installed);
  }
  std::expected<fs::path, std::string> install_fonts() {
    auto place = open_install_place(mods);
    if (!place) return std::unexpected(std::move(place.error().message));
    auto fonts = install_game_fonts(peer.client(), *place, log.sink());
    if (!fonts) return std::unexpected(std::move(fonts.error().message));
    return std::move(*fonts);
  }

  // The reports as stages: the running download reports of one file collapse
  // into "<label> KB", after checking that they lie between 6 and 95.
  std::vector<std::string> stages() const {
    // Turns timing-dependent reports into a list that can be compared exactly. The text "下载中 128
    // KB / 200 KB" becomes "下载中 KB", while "下载中…" has no space after the label and stays a stage
    // of its own.
    std::vector<std::string> out;
    for (const auto& r : log.reports()) {
      std::string stage = std::to_string(r.percent) + " " + r.text;
      for (const char* label : {"下载中 ", "防护组件 "}) {
        if (r.text.starts_with(label) && r.text.ends_with(" KB")) {
          EXPECT_GE(r.percent, 6u);
          EXPECT_LE(r.percent, 95u);
          stage = std::string(label) + "KB";
        }
      }
      // Merges only neighbouring KB stages. Other repeated stages stay, so a second "95 校验完成" is
      // still seen.
      if (out.empty() || out.back() != stage || !stage.ends_with("KB")) out.push_back(stage);
    }
    return out;
  }

  DownloadPeer peer;
  TempDir dir;
  fs::path game = dir / "game";
  // Built from game, which is built from dir, so these three members must keep their order of
  // declaration.
  fs::path mods = game / "mods";
  std::string jar;
  std::string dll;
  // Signed as it stands when a prepare request arrives.
  nlohmann::json ticket;
  ProgressLog log;
};

TEST_F(Install, FullInstallation) {
  // Slow the jar down a little so that running reports appear.
  peer.bend([](test::Reply& reply, const test::RecordedRequest& request, int) {
    if (test::query_ticket(request) == JAR_TICKET) {
      reply.piece_size = 16 * 1024;
      reply.piece_delay = std::chrono::milliseconds(40);
    }
  });
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, mods / "kelo-1.21.jar");
  EXPECT_EQ(sha256_hex(read_file(mods / "kelo-1.21.jar")), sha256_hex(jar));
  EXPECT_EQ(sha256_hex(read_file(game / "keloguard.dll")), sha256_hex(dll));
  EXPECT_EQ(entries(mods), (std::set<std::string>{".brackenloft-install.lock", "kelo-1.21.jar", "other.jar"}));
  EXPECT_EQ(entries(game), (std::set<std::string>{".brackenloft-install.lock", "keloguard.dll", "mods"}));

  const auto prepare = peer.requests(DownloadPeer::PREPARE);
  ASSERT_EQ(prepare.size(), 1u);
  EXPECT_EQ(prepare[0].body, "token=" + TOKEN + "&version=1.21&launcher=" + std::string(LAUNCHER_VERSION) +
                                 "&installFp=" + install_fingerprint(mods));

  const auto seen = stages();
  // Both files are downloaded and verified before either is put in place.
  std::vector<std::string> expected = {"2 申请下载票据…", "5 下载中…", "下载中 KB", "95 校验完成", "98 安装防护组件…"};
  if (std::find(seen.begin(), seen.end(), "防护组件 KB") != seen.end()) expected.push_back("防护组件 KB");
  expected.insert(expected.end(), {"95 校验完成", "96 安装…", "100 完成"});
  EXPECT_EQ(seen, expected);
}

// A connection dropped midway (a node that died behind the balancer) is
// resumed within the same installation, which then completes.
TEST_F(Install, DroppedDownloadResumesWithinTheInstallation) {
  peer.bend([](test::Reply& reply, const test::RecordedRequest&, int n) {
    // Only the jar's first request is cut. After 70,000 of 204,800 bytes the resume has to fetch
    // the remaining 134,800.
    if (n == 0) reply.cut_after = 70'000;
  });
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
  const auto downloads = peer.downloads();
  ASSERT_EQ(downloads.size(), 3u);  // cut jar, resumed jar, component
  EXPECT_EQ(downloads[1].header("Range"), "bytes=70000-");
  EXPECT_EQ(sha256_hex(read_file(mods / "kelo-1.21.jar")), sha256_hex(jar));
  EXPECT_EQ(entries(mods), (std::set<std::string>{".brackenloft-install.lock", "kelo-1.21.jar", "other.jar"}));
}

// Dropped again and again, the installation fails, keeps the verified part
// and the next one resumes it.
TEST_F(Install, InterruptedInstallationResumesWhereItStopped) {
  // Request 0 delivers 70,000 bytes, and requests 1 to 3 are the resumes of the same attempt, each
  // dropped before its first byte. That uses up the attempt. From request 4 on nothing is bent, so
  // the second installation succeeds under the same bend.
  peer.bend([](test::Reply& reply, const test::RecordedRequest&, int n) {
    if (n == 0) reply.cut_after = 70'000;
    if (n >= 1 && n <= 3) reply.cut_after = 0;
  });
  auto first = install();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("下载中断: ")) << first.error();
  // The partial file and its record are what the next run resumes from. The old client jar is
  // still there, as it goes only when the new one is put in place.
  EXPECT_EQ(entries(mods), (std::set<std::string>{".brackenloft-install.lock", "kelo-1.20.jar", "kelo-1.21.jar.partial",
                                                  "kelo-1.21.jar.partial.meta", "other.jar"}));
  // The game folder already has its lock file although the jar failed, so both folders are locked
  // before the first download.
  EXPECT_EQ(entries(game), (std::set<std::string>{".brackenloft-install.lock", "mods"}));

  auto second = install();
  ASSERT_TRUE(second) << second.error();
  const auto downloads = peer.downloads();
  ASSERT_EQ(downloads.size(), 6u);  // cut jar, three resumes cut, resumed jar, component
  // Index 4 is the first request of the second installation. It starts at the kept 70,000 bytes
  // and not at zero.
  EXPECT_EQ(downloads[4].header("Range"), "bytes=70000-");
  EXPECT_EQ(sha256_hex(read_file(mods / "kelo-1.21.jar")), sha256_hex(jar));
  EXPECT_EQ(entries(mods), (std::set<std::string>{".brackenloft-install.lock", "kelo-1.21.jar", "other.jar"}));
}

// The component counts as current when the installed file's digest equals the ticket's. The ticket
// carries the digest in upper case here to show that the comparison ignores case.
TEST_F(Install, CurrentProtectionComponentIsNotDownloadedAgain) {
  write_file(game / "keloguard.dll", dll);
  std::string upper = sha256_hex(dll);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ticket["dllSha256"] = upper;
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
  for (const auto& r : peer.downloads()) EXPECT_NE(test::query_ticket(r), DLL_TICKET);
  const auto seen = stages();
  ASSERT_GE(seen.size(), 3u);
  // The 98 stage is reported even when nothing has to be fetched. It is followed directly by 96,
  // without a second verification report.
  EXPECT_EQ(seen[seen.size() - 3], "98 安装防护组件…");
  EXPECT_EQ(seen[seen.size() - 2], "96 安装…");
  EXPECT_EQ(seen.back(), "100 完成");

  // Not offered at all: no 98 report.
  ticket["dllDl"] = "";
  // The size changes together with dllDl: a ticket that still has a dllDl but a dllSize of 0 is
  // refused as incomplete, as TicketChecksInTheirOrder shows.
  ticket["dllSize"] = "0";
  // The first run reported 98, so its reports must go before the second run is checked.
  log.clear();
  ASSERT_TRUE(install());
  for (const auto& r : log.reports()) EXPECT_NE(r.percent, 98u);
}

// Every file under a folder: its bytes, or "-> target" for a link.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(e.path(), folder).string();
    // Links are tested first because is_regular_file() follows them and would record the target's
    // bytes instead of the link. Owners and permissions are not part of the snapshot.
    if (e.is_symlink()) {
      out[name] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[name] = read_file(e.path());
    } else {
      out[name] = "folder";
    }
  }
  return out;
}

// A protection component that cannot be had leaves both folders as they were
// before the click: the new jar is not put in place, no earlier jar is moved,
// the old keloguard.dll stays.
TEST_F(Install, FailedProtectionStepLeavesEverythingAsItWas) {
  write_file(dir / "victim", "victim");
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"not served",
       [&] {
         peer.bend([](test::Reply& reply, const test::RecordedRequest& request, int) {
           if (test::query_ticket(request) == DLL_TICKET) reply.status = 404;
         });
       },
       "下载失败: HTTP 404"},
      {"wrong bytes",
       [&] {
         peer.add_file(DLL_TICKET, {test::pattern_bytes(dll.size(), 9), std::nullopt, std::nullopt});
       },
       "文件校验失败（下载损坏或被篡改），请重试"},
      {"a link at keloguard.dll",
       [&] {
         fs::remove(game / "keloguard.dll");
         fs::create_symlink(dir / "victim", game / "keloguard.dll");
       },
       "安装路径不是普通文件: " + (game / "keloguard.dll").string()},
  };
  std::vector<Row> all = rows;
  if (::geteuid() == 0) {
    // The game folder's lock file belongs to another user: refused at once.
    all.push_back({"another user's lock on the game folder",
                   [&] { ASSERT_EQ(::chown((game / ".brackenloft-install.lock").c_str(), 65534, 65534), 0); },
                   "安装锁文件属于其他用户，已拒绝使用: " + (game / ".brackenloft-install.lock").string()});
  }
  for (const Row& row : all) {
    SCOPED_TRACE(row.name);
    peer.bend([](test::Reply&, const test::RecordedRequest&, int) {});
    peer.add_file(DLL_TICKET, {dll, std::nullopt, std::nullopt});
    if (!fs::is_symlink(game / "keloguard.dll")) write_file(game / "keloguard.dll", "old guard");
    // The lock files an earlier run leaves are part of the folders.
    { auto locks = std::pair(lock_folder(mods), lock_folder(game)); }
    row.arrange();
    const auto before = snapshot(dir.path());
    auto installed = install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), row.error);
    EXPECT_EQ(snapshot(dir.path()), before);
    if (fs::is_symlink(game / "keloguard.dll")) fs::remove(game / "keloguard.dll");
  }
  EXPECT_EQ(read_file(dir / "victim"), "victim");
}

// The mods folder's chain is checked component by component before the
// token is spent: a component another user could change is refused by name.
TEST_F(Install, ModsFolderChainThatOthersCouldChangeIsRefusedBeforeTheToken) {
  fs::create_directories(dir / "victim");
  write_file(dir / "victim" / "keep", "victim");
  write_file(dir / "a-file", "x");
  fs::create_directories(dir / "open");
  fs::permissions(dir / "open", fs::perms::all);  // writable by all, no sticky bit
  fs::create_directory_symlink(dir / "victim", dir / "link");
  // Local failures: the window puts the [错误] tag in front by their kind.
  const std::string UNSAFE = "无法使用安装目录: 其他用户可以更改此文件夹";
  struct Row {
    fs::path mods;
    std::string error;
  };
  std::vector<Row> rows = {
      {dir / "open" / "game" / "mods", UNSAFE + "（组或其他用户可写），已拒绝使用: " + (dir / "open").string()},
      {dir / "link" / "mods", UNSAFE + "（是链接），已拒绝使用: " + (dir / "link").string()},
      {dir / "a-file" / "mods", "无法使用安装目录: 不是文件夹: " + (dir / "a-file").string()},
  };
  if (::geteuid() == 0) {
    fs::create_directories(dir / "theirs");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    rows.push_back(
        {dir / "theirs" / "game" / "mods", UNSAFE + "（属于其他用户），已拒绝使用: " + (dir / "theirs").string()});
  }
  for (const Row& row : rows) {
    auto installed = install(TOKEN, "1.21", row.mods);
    ASSERT_FALSE(installed) << row.mods;
    EXPECT_EQ(installed.error(), row.error);
  }
  EXPECT_TRUE(peer.requests(DownloadPeer::PREPARE).empty());
  EXPECT_EQ(entries(dir / "victim"), std::set<std::string>{"keep"});
  EXPECT_FALSE(fs::exists(dir / "open" / "game"));
}

TEST_F(Install, SecondInstallationIntoTheFolderFailsAtOnce) {
  auto held = lock_folder(mods);
  ASSERT_TRUE(held);
  auto installed = install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(),
            "安装目录正在使用或无法锁定，请稍后重试: lock acquisition failed because the operation would block");
  EXPECT_TRUE(peer.downloads().empty());
  EXPECT_EQ(entries(mods), (std::set<std::string>{".brackenloft-install.lock", "kelo-1.20.jar", "other.jar"}));
}

TEST_F(Install, ModsFolderWrittenWithADotPutsTheComponentIntoTheGameFolder) {
  auto installed = install(TOKEN, "1.21", mods / ".");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(sha256_hex(read_file(game / "keloguard.dll")), sha256_hex(dll));
  EXPECT_FALSE(fs::exists(mods / "keloguard.dll"));
}

TEST_F(Install, TwoModsFoldersOfOneGameFolderTakeTurnsAtTheComponent) {
  // Another installation (into another mods folder of this game) holds the
  // game folder: this one waits for it before it downloads anything.
  auto held = lock_folder(game);
  ASSERT_TRUE(held) << held.error();
  std::optional<InstallLock> other(std::move(*held));
  auto running = std::async(std::launch::async, [this] { return install(); });
  // The ticket, asked for before the game folder's lock, has been answered:
  // the installation is at the lock now, and some of its 100 ms retries
  // later it has still downloaded nothing.
  for (int i = 0; i < 500 && peer.requests(DownloadPeer::PREPARE).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(peer.requests(DownloadPeer::PREPARE).size(), 1u);  // no ASSERT: the lock must be let go below
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(peer.downloads().empty());
  EXPECT_FALSE(fs::exists(mods / "kelo-1.21.jar"));
  EXPECT_FALSE(fs::exists(game / "keloguard.dll"));
  EXPECT_FALSE(fs::exists(game / "keloguard.dll.partial"));
  other.reset();
  auto installed = running.get();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(sha256_hex(read_file(game / "keloguard.dll")), sha256_hex(dll));
}

TEST_F(Install, KilledRunLeftoversAreClearedAfterTheInstallation) {
  // A backup folder with a file in it, as opposed to the empty one below in the mods folder. The
  // two are treated differently: the empty one is removed and this one is kept.
  fs::create_directory(game / ".brackenloft-backup-Ab12Cd");
  write_file(game / ".brackenloft-backup-Ab12Cd" / "previous-target", "lost keloguard");
  fs::create_directory(mods / ".brackenloft-backup-Ef34Gh");
  // A temporary record file in the game folder. It holds nothing worth keeping and must be
  // cleared.
  write_file(game / "keloguard.dll.partial.meta.Ij56Kl.tmp", "{");
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_FALSE(fs::exists(mods / ".brackenloft-backup-Ef34Gh"));
  EXPECT_FALSE(fs::exists(game / "keloguard.dll.partial.meta.Ij56Kl.tmp"));
  // The file that lives only in a backup stays, and the installation says so.
  EXPECT_EQ(read_file(game / ".brackenloft-backup-Ab12Cd" / "previous-target"), "lost keloguard");
  const auto reports = log.reports();
  ASSERT_GE(reports.size(), 2u);
  // The notice is the last report before "完成", so a kept backup is mentioned but does not make the
  // installation fail.
  EXPECT_EQ(reports[reports.size() - 2].text, "早先中断的安装留下了备份，其中有原位置已不存在的文件，已保留: " +
                                                  (game / ".brackenloft-backup-Ab12Cd").string());
  EXPECT_EQ(reports.back().text, "完成");
}

// Objects planted at the install names of a mods folder and a fonts folder
// that others may write into (sticky, world-writable), by `nobody` when this
// test runs as root, otherwise by this user: the installation ends with the
// not-a-regular-file message, never waits on a pipe, and leaves the victim as
// it was. A jar of another user at the target is replaced by one of our own.
TEST_F(Install, PlantedObjectsInASharedModsFolder) {
  ::alarm(120);  // a blocked open ends the test program instead of hanging it
  const bool root = ::geteuid() == 0;
  write_file(dir / "victim", "victim");
  fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);  // reachable by the planter
  fs::permissions(mods, fs::perms::all | fs::perms::sticky_bit);
  const fs::path fonts = game / "brackenloft" / "fonts";
  fs::create_directories(fonts);
  fs::permissions(fonts, fs::perms::all | fs::perms::sticky_bit);
  // Plants as another user; only system calls run in the forked child.
  auto plant = [&](const fs::path& at, char what) {
    const std::string path = at.string();
    const std::string victim = (dir / "victim").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
      int ok = -1;
      if (what == 'l') ok = ::symlink(victim.c_str(), path.c_str());
      if (what == 'p') ok = ::mkfifo(path.c_str(), 0666);
      if (what == 'f') {
        ok = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (ok >= 0) ok = ::fchmod(ok, 0666);
      }
      ::_exit(ok < 0 ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path;
  };
  const std::string NOT_REGULAR = "安装路径不是普通文件: ";
  for (char what : {'l', 'p'}) {
    plant(mods / "kelo-1.21.jar", what);
    auto installed = install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), NOT_REGULAR + (mods / "kelo-1.21.jar").string());
    fs::remove(mods / "kelo-1.21.jar");

    plant(fonts / "ib_zh.ttf", what);
    auto fonted = install_fonts();
    ASSERT_FALSE(fonted);
    EXPECT_EQ(fonted.error(), NOT_REGULAR + (fonts / "ib_zh.ttf").string());
    fs::remove(fonts / "ib_zh.ttf");
  }
  EXPECT_EQ(read_file(dir / "victim"), "victim");

  if (root) {
    plant(mods / "kelo-1.21.jar", 'f');
    auto installed = install();
    ASSERT_TRUE(installed) << installed.error();
    struct stat st {};
    ASSERT_EQ(::stat((mods / "kelo-1.21.jar").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 022, 0u);
    EXPECT_EQ(sha256_hex(read_file(mods / "kelo-1.21.jar")), sha256_hex(jar));
  }
  ::alarm(0);
}

TEST_F(Install, TicketChecksInTheirOrder) {
  using Change = std::function<void(nlohmann::json&)>;
  auto set = [](const char* member, std::string value) {
    return Change([member, value](nlohmann::json& t) { t[member] = value; });
  };
  auto drop = [](const char* member) { return Change([member](nlohmann::json& t) { t.erase(member); }); };
  auto both = [](Change a, Change b) {
    return Change([a, b](nlohmann::json& t) {
      a(t);
      b(t);
    });
  };
  const Change none = [](nlohmann::json&) {};
  const std::string LOGIN = "未登录或登录票据无效，请先登录";
  const std::string VERSION = "客户端版本无效";
  const std::string CHANNEL = "下载通道元数据缺失或无效，请更新登录器或联系管理员";
  const std::string LAUNCHER = "下载通道与当前登录器版本不匹配，请更新登录器后重试";
  const std::string BINDING = "下载通道与安装目录绑定不匹配，请重新登录后重试";
  const std::string DLL_DATA = "防护组件信息不完整，请更新登录器后重试";
  const std::string DLL_NAME = "防护组件文件名无效（必须为 keloguard.dll），请更新登录器或联系管理员";
  const std::string FILENAME = "下载文件名无效，请联系管理员";
  const std::string SIZE = "下载校验信息无效，请联系管理员";
  const std::string JAR_TICKET_BAD = "客户端下载票据无效，请重新登录后重试";
  const std::string DLL_TICKET_BAD = "防护组件下载票据无效，请重新登录后重试";

  struct Row {
    std::string token;
    std::string version;
    Change change;
    std::string message;
  };
  const std::string upper_fp = [&] {
    std::string fp = install_fingerprint(mods);
    for (auto& c : fp) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return fp;
  }();
  const std::vector<Row> rows = {
      {TOKEN.substr(1), "1.21", none, LOGIN},
      {TOKEN.substr(1) + "g", "1.21", none, LOGIN},
      {TOKEN.substr(1), "", none, LOGIN},  // the token comes first
      {TOKEN, "", none, VERSION},
      {TOKEN, std::string(33, 'a'), none, VERSION},
      {TOKEN, "1.21 1", none, VERSION},
      {TOKEN, "1.21+1", none, VERSION},
      {TOKEN, std::string(32, 'a'), set("channel", "Official"), CHANNEL},  // 32 bytes pass
      {TOKEN, "1.21", both(drop("channel"), drop("launcher")), CHANNEL},
      {TOKEN, "1.21", drop("launcher"), LAUNCHER},
      {TOKEN, "1.21", both(set("launcher", "1.2.6"), drop("installFp")), LAUNCHER},
      {TOKEN, "1.21", drop("installFp"), BINDING},
      {TOKEN, "1.21", set("installFp", std::string(64, '0')), BINDING},
      {TOKEN, "1.21", both(set("installFp", upper_fp), set("dllSize", "0")), DLL_DATA},
      {TOKEN, "1.21", set("dllSha256", ""), DLL_DATA},
      {TOKEN, "1.21", both(set("dllFilename", "KeloGuard.dll"), set("filename", "x")), DLL_NAME},
      {TOKEN, "1.21", both(set("dllDl", ""), set("dllFilename", "KeloGuard.dll")), DLL_NAME},
      {TOKEN, "1.21", both(set("dllDl", ""), both(set("dllSize", "0"), set("filename", "kelo-.jar"))), FILENAME},
      {TOKEN, "1.21", both(drop("dllFilename"), set("filename", "Kelo-a.jar")), FILENAME},
      {TOKEN, "1.21", both(set("dllFilename", ""), set("filename", "kelo-a.JAR")), FILENAME},
      {TOKEN, "1.21", set("filename", "kelo-a..jar"), FILENAME},
      {TOKEN, "1.21", set("filename", "kelo-a b.jar"), FILENAME},
      {TOKEN, "1.21", set("filename", "kelo-" + std::string(120, 'a') + ".jar"), FILENAME},
      {TOKEN, "1.21", set("filename", "client-1.21.jar"), FILENAME},
      {TOKEN, "1.21", both(set("filename", "kelo-1.jar/"), set("size", "1024")), FILENAME},
      {TOKEN, "1.21", set("size", "1024.0"), SIZE},
      {TOKEN, "1.21", set("size", "-1"), SIZE},
      {TOKEN, "1.21", set("size", "1e3"), SIZE},
      {TOKEN, "1.21", set("size", "536870913"), SIZE},
      {TOKEN, "1.21", set("size", "18446744073709551617"), SIZE},
      {TOKEN, "1.21", set("sha256", std::string(63, 'a')), SIZE},
      {TOKEN, "1.21", both(set("size", "+1024"), set("dl", "")), JAR_TICKET_BAD},
      {TOKEN, "1.21", set("dl", std::string(64, 'g')), JAR_TICKET_BAD},
      {TOKEN, "1.21", both(set("dllDl", std::string(63, 'd')), set("dllSize", "536870913")), DLL_TICKET_BAD},
      {TOKEN, "1.21", set("dllSize", "536870913"), SIZE},
      {TOKEN, "1.21", set("dllSha256", "x"), SIZE},
  };
  const nlohmann::json original = ticket;
  for (const auto& row : rows) {
    ticket = original;
    row.change(ticket);
    peer.server().clear_requests();
    fs::remove_all(mods);
    auto result = install(row.token, row.version);
    ASSERT_FALSE(result) << ticket.dump();
    EXPECT_EQ(result.error(), row.message) << ticket.dump();
    // Nothing is downloaded; the folder (made when the place was opened)
    // holds no more than its lock, taken before the token was spent (and not
    // even that for a local refusal).
    const bool local = row.message == LOGIN || row.message == VERSION;
    if (local) {
      EXPECT_EQ(entries(mods), std::set<std::string>{}) << ticket.dump();
    } else {
      EXPECT_EQ(entries(mods), std::set<std::string>{".brackenloft-install.lock"}) << ticket.dump();
    }
    EXPECT_TRUE(peer.downloads().empty());
    EXPECT_EQ(peer.requests(DownloadPeer::PREPARE).size(), local ? 0u : 1u) << row.message;
  }

  // A refused or unsigned answer's message comes back unchanged.
  test::Reply error_page;
  error_page.status = 500;
  error_page.body = "oops";
  peer.server().reply("POST", DownloadPeer::PREPARE, error_page);
  auto unsigned_answer = install();
  ASSERT_FALSE(unsigned_answer);
  EXPECT_EQ(unsigned_answer.error(), "响应格式异常 (500)");
}

TEST(InstallPieces, ProcessWideClientOverloadChecksTheTokenFirst) {
  TempDir dir;
  auto place = open_install_place(dir / "mods");
  ASSERT_TRUE(place) << place.error().message;
  auto result = install_client(TOKEN.substr(1), "", *place, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "未登录或登录票据无效，请先登录");
  EXPECT_EQ(entries(dir / "mods"), std::set<std::string>{});  // not even locked
}

TEST(InstallPieces, FingerprintOfTheCanonicalFolder) {
  TempDir dir;
  fs::create_directory(dir / "mods");
  fs::create_directory_symlink(dir / "mods", dir / "alias");
  const std::string fp = install_fingerprint(dir / "mods");
  // The fingerprint is the SHA-256 of the canonical path's text, not of the folder's content, so
  // installing files does not change it.
  EXPECT_EQ(fp, sha256_hex(fs::canonical(dir / "mods").string()));
  EXPECT_EQ(install_fingerprint((dir / "mods").string() + "/"), fp);
  // A link to the folder gives the same value, because the path is resolved before it is hashed.
  EXPECT_EQ(install_fingerprint(dir / "alias"), fp);
  // A path that does not exist cannot be made canonical. Its text is hashed as given, with the
  // ".." left in.
  EXPECT_EQ(install_fingerprint(dir / "missing" / ".." / "x"), sha256_hex((dir / "missing" / ".." / "x").string()));
  EXPECT_EQ(install_fingerprint(""), "");
}

// keloguard.dll goes into the game folder: the folder the mods folder lies
// in, however the mods folder is written (at a root, the root itself).
TEST(InstallPieces, GameFolderBesideTheModsFolder) {
  TempDir dir;
  const fs::path game = dir / "g" / ".minecraft";
  fs::create_directories(game / "x");
  const std::string mods = (game / "mods").string();
  struct Row {
    fs::path chosen;
    fs::path game;
  };
  const std::vector<Row> rows = {
      {mods, game},
      {mods + "/", game},
      {mods + "/.", game},
      {(game / "x").string() + "/../mods//", game},
      {fs::relative(game / "mods", fs::current_path()), game},
      {"/", "/"},
  };
  for (const Row& row : rows) {
    auto place = open_install_place(row.chosen);
    ASSERT_TRUE(place) << row.chosen << ": " << place.error().message;
    EXPECT_EQ(place->game.path(), row.game) << row.chosen;
    EXPECT_EQ(place->game_is_mods(), row.game == "/") << row.chosen;
    EXPECT_EQ(place->chosen, row.chosen);
  }
}

TEST(InstallPieces, NamesAndSizesThatPass) {
  // Three prefixes are accepted, and dots, underscores and hyphens may follow.
  for (const char* name : {"kelo-a.jar", "jinkclient-1.jar", "brackenloft-x.jar", "kelo-1.21_fabric-2.jar"}) {
    EXPECT_TRUE(check_client_filename(name)) << name;
  }
  // At least one character is needed between prefix and extension.
  for (const char* name : {"kelo-.jar", "jinkclient-.jar", "brackenloft-.jar", ".jar", ""}) {
    EXPECT_FALSE(check_client_filename(name)) << name;
  }
  // Prefix 5, middle 119 and extension 4 make 128 bytes, the longest name that passes.
  EXPECT_TRUE(check_client_filename("kelo-" + std::string(119, 'a') + ".jar"));   // 128 bytes
  EXPECT_FALSE(check_client_filename("kelo-" + std::string(120, 'a') + ".jar"));  // 129 bytes

  struct Row {
    std::string text;
    std::uint64_t size;
  };
  // Zero stands for unreadable text, so a caller can refuse zero and bad input in one check. One
  // leading plus is accepted. The largest 64-bit value is read here as it stands, as the limit of
  // 512 MiB belongs to the ticket checks.
  for (const auto& row : std::vector<Row>{{"1024", 1024},
                                          {"+1024", 1024},
                                          {"18446744073709551615", 18446744073709551615ull},
                                          {"18446744073709551616", 0},
                                          {"+", 0},
                                          {"", 0},
                                          {"++1", 0},
                                          {" 1", 0},
                                          {"1024.0", 0},
                                          {"-1", 0}}) {
    EXPECT_EQ(read_ticket_size(row.text), row.size) << row.text;
  }
}

TEST(InstallPieces, ReverificationHashesTheInstalledFile) {
  TempDir dir;
  const std::string content = test::pattern_bytes(3 * 65536 + 5);
  write_file(dir / "kelo-1.jar", content);
  std::string upper = sha256_hex(content);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto folder = platform::SafeFolder::open(dir.path(), false, true);
  ASSERT_TRUE(folder) << folder.error().text;
  EXPECT_TRUE(reverify_installed_file(*folder, "kelo-1.jar", upper));

  auto mismatch = reverify_installed_file(*folder, "kelo-1.jar", sha256_hex("other"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "安装后完整性复核失败，已删除可疑文件，请重试");
  EXPECT_FALSE(fs::exists(dir / "kelo-1.jar"));

  auto missing = reverify_installed_file(*folder, "kelo-1.jar", upper);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "无法复核已安装文件: No such file or directory");
}

}  // namespace
}  // namespace kelo
