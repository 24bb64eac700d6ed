// The install transaction on real folders, each opened as the install opens
// it: the lock (in this process and across processes), the name check, the
// jar scan, the transaction with its backup and rollback, and the leftovers.
// Every failure is checked on the folder's contents.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "install/leftovers.hpp"
#include "install/lock.hpp"
#include "install/place.hpp"
#include "install/transaction.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "support/process.hpp"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

const std::string LOCK_BUSY =
    "安装目录正在使用或无法锁定，请稍后重试: lock acquisition failed because the operation would block";

// The names in a folder, sorted.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// The folder opened as an installation opens it (made when missing).
platform::SafeFolder opened(const fs::path& folder) {
  auto made = platform::SafeFolder::open(folder, true, true);
  EXPECT_TRUE(made) << made.error().text;
  return made ? std::move(*made) : platform::SafeFolder();
}

// A staged file beside the target, holding `content`.
StagedFile stage(const platform::SafeFolder& folder, const std::string& content) {
  auto staged = create_staged_file(folder, ".brackenloft-download-", ".part");
  EXPECT_TRUE(staged) << staged.error();
  EXPECT_TRUE(staged->file().write_all({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}));
  return std::move(*staged);
}

TEST(InstallLock, SecondHolderInThisProcessFailsAtOnceUntilTheFirstIsDropped) {
  TempDir dir;
  const auto path = dir / "mods" / "deep";
  const auto folder = opened(path);
  {
    auto first = acquire_install_lock(folder);
    ASSERT_TRUE(first) << first.error();
    const auto started = std::chrono::steady_clock::now();
    auto second = acquire_install_lock(folder);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), LOCK_BUSY);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  }
  EXPECT_TRUE(acquire_install_lock(folder));
  EXPECT_TRUE(fs::is_regular_file(path / ".brackenloft-install.lock"));
  EXPECT_EQ(fs::file_size(path / ".brackenloft-install.lock"), 0u);
}

TEST(InstallLock, ExcludesOtherProcessesBothWays) {
  TempDir dir;
  const auto lock_file = dir / ".brackenloft-install.lock";
  const auto folder = opened(dir.path());
  {
    auto held = acquire_install_lock(folder);
    ASSERT_TRUE(held);
    auto other = test::run_process({"/usr/bin/flock", "-n", lock_file.string(), "true"});
    EXPECT_EQ(other.exit_code, 1);
  }

  // Another process takes the lock and waits on a FIFO until told to let go.
  const auto ready = dir / "ready";
  const auto release = dir / "release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  test::ProcessResult holder;
  std::thread child([&] {
    holder = test::run_process({"/bin/sh", "-c", R"(exec 9>>"$1"; flock -n 9 || exit 3; : > "$2"; read x < "$3")", "sh",
                                lock_file.string(), ready.string(), release.string()});
  });
  for (int i = 0; i < 500 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(ready));
  auto refused = acquire_install_lock(folder);
  write_file(release, "go\n");
  child.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), LOCK_BUSY);
  EXPECT_EQ(holder.exit_code, 0);
  EXPECT_TRUE(acquire_install_lock(folder));
}

TEST(InstallLock, LockPathThatIsADirectoryIsRefused) {
  TempDir dir;
  fs::create_directory(dir / ".brackenloft-install.lock");
  auto lock = acquire_install_lock(opened(dir.path()));
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), "安装路径不是普通文件: " + (dir / ".brackenloft-install.lock").string());
}

TEST(CheckInstallPath, KindsOfPath) {
  TempDir dir;
  write_file(dir / "file", "x");
  fs::create_directory(dir / "dir");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  write_file(dir / "plain", "x");
  struct Row {
    std::string name;
    std::expected<bool, std::string> expected;
  };
  const std::vector<Row> rows = {
      {"missing", false},
      {"file", true},
      {"dir", std::unexpected("安装路径不是普通文件: " + (dir / "dir").string())},
      {"link", std::unexpected("安装路径不是普通文件: " + (dir / "link").string())},
      {"dangling", std::unexpected("安装路径不是普通文件: " + (dir / "dangling").string())},
      // Only plain names are looked up in the folder.
      {"plain/below", std::unexpected("无法检查安装文件: " + platform::local_reason(platform::invalid_name_error()) +
                                      ": " + (dir / "plain" / "below").string())},
  };
  const auto folder = opened(dir.path());
  for (const auto& row : rows) EXPECT_EQ(check_install_path(folder, row.name), row.expected) << row.name;
}

TEST(FindReplacedClientJars, MatchesPrefixesAndSuffixCaseSensitively) {
  TempDir dir;
  for (const char* name : {"kelo-1.jar", "jinkclient-2.jar", "brackenloft-3.jar", "Kelo-1.jar", "kelo-1.JAR",
                           "other.jar", "kelo-new.jar", "notes.txt"}) {
    write_file(dir / name, "x");
  }
  fs::create_symlink(dir / "x", dir / "unrelated-link.jar");
  auto jars = find_replaced_client_jars(opened(dir.path()), "kelo-new.jar");
  ASSERT_TRUE(jars) << jars.error();
  EXPECT_EQ(*jars, (std::vector<fs::path>{"brackenloft-3.jar", "jinkclient-2.jar", "kelo-1.jar"}));
}

TEST(FindReplacedClientJars, TheTargetIsKnownByIdentityNotByName) {
  TempDir dir;
  write_file(dir / "kelo-Demo-1.21.1.jar", "old client");
  const auto folder = opened(dir.path());
  // On this case-sensitive folder a name that differs only in case is another
  // file: it is an earlier jar and goes.
  auto other = find_replaced_client_jars(folder, "kelo-demo-1.21.1.jar");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, (std::vector<fs::path>{"kelo-Demo-1.21.1.jar"}));

  // Where both spellings name one file (as a folder that ignores case shows
  // it; here a second name of the same file), it is the target itself.
  fs::create_hard_link(dir / "kelo-Demo-1.21.1.jar", dir / "kelo-demo-1.21.1.jar");
  auto same = find_replaced_client_jars(folder, "kelo-demo-1.21.1.jar");
  ASSERT_TRUE(same) << same.error();
  EXPECT_TRUE(same->empty());
}

TEST(FindReplacedClientJars, Failures) {
  TempDir dir;
  fs::create_directory(dir / "kelo-x.jar");
  auto jars = find_replaced_client_jars(opened(dir.path()), "kelo-new.jar");
  ASSERT_FALSE(jars);
  EXPECT_EQ(jars.error(), "安装路径不是普通文件: " + (dir / "kelo-x.jar").string());
}

TEST(InstallStagedFile, OntoAMissingTargetWithNoReplacedJars) {
  TempDir dir;
  const auto folder = opened(dir.path());
  auto staged = stage(folder, "new");
  const fs::path staged_path = staged.path();
  ASSERT_TRUE(install_staged_file(std::move(staged), "keloguard.dll", {}));
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"keloguard.dll"});
  EXPECT_EQ(read_file(dir / "keloguard.dll"), "new");
  EXPECT_FALSE(fs::exists(staged_path));
}

TEST(InstallStagedFile, ReplacesTheTargetAndTwoEarlierJars) {
  TempDir dir;
  write_file(dir / "kelo-new.jar", "previous");
  write_file(dir / "kelo-1.jar", "one");
  write_file(dir / "jinkclient-2.jar", "two");
  write_file(dir / "other.jar", "kept");
  const auto folder = opened(dir.path());
  auto jars = find_replaced_client_jars(folder, "kelo-new.jar");
  ASSERT_TRUE(jars);
  ASSERT_EQ(jars->size(), 2u);
  ASSERT_TRUE(install_staged_file(stage(folder, "new"), "kelo-new.jar", *jars));
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"kelo-new.jar", "other.jar"}));
  EXPECT_EQ(read_file(dir / "kelo-new.jar"), "new");
}

TEST(InstallStagedFile, ReplacedJarThatCannotBeMovedRestoresEverything) {
  // The second jar is gone by the time it is moved (as when the game removed
  // it after the scan): the first jar comes back, and so does the target.
  TempDir dir;
  write_file(dir / "kelo-new.jar", "previous");
  write_file(dir / "kelo-1.jar", "one");
  // The previous target comes back exactly: content, mode and modification time.
  fs::permissions(dir / "kelo-new.jar", fs::perms::owner_read | fs::perms::owner_write);
  const auto long_ago = fs::last_write_time(dir / "kelo-new.jar") - std::chrono::hours(24 * 400);
  fs::last_write_time(dir / "kelo-new.jar", long_ago);
  const auto folder = opened(dir.path());
  auto result = install_staged_file(stage(folder, "new"), "kelo-new.jar", {"kelo-1.jar", "kelo-2.jar"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "旧版本文件被占用或已变化，已恢复安装前的文件，请关闭游戏后重试: 路径不存在: " +
                                (dir / "kelo-2.jar").string());
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"kelo-1.jar", "kelo-new.jar"}));
  EXPECT_EQ(read_file(dir / "kelo-new.jar"), "previous");
  EXPECT_EQ(fs::status(dir / "kelo-new.jar").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::last_write_time(dir / "kelo-new.jar"), long_ago);
  EXPECT_EQ(read_file(dir / "kelo-1.jar"), "one");

  // With no previous target, the rollback removes the new file.
  fs::remove(dir / "kelo-new.jar");
  result = install_staged_file(stage(folder, "new"), "kelo-new.jar", {"kelo-1.jar", "gone.jar"});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("旧版本文件被占用或已变化"));
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"kelo-1.jar"}));
}

// Sets the step run before a transaction's rollback for as long as it lives.
class BeforeRollback {
 public:
  explicit BeforeRollback(std::function<void()> step) { set_before_rollback(std::move(step)); }
  BeforeRollback(const BeforeRollback&) = delete;
  BeforeRollback& operator=(const BeforeRollback&) = delete;
  ~BeforeRollback() { set_before_rollback({}); }
};

// The one backup folder in a folder, or an empty path.
fs::path backup_in(const fs::path& folder) {
  for (const auto& name : entries(folder)) {
    if (name.starts_with(".brackenloft-backup-")) return folder / name;
  }
  return {};
}

// The client jar and keloguard.dll in one transaction, in the folders the
// installation opens. An earlier jar vanishes after the scan, so the
// transaction fails and rolls back; before the rollback something puts a
// folder with a file in it at the jar's name, so the previous jar cannot be
// put back. The player's previous jar now lives only in the backup, which is
// kept and named, and no later run deletes it: the next installation leaves
// it and says where it is.
TEST(InstallStagedFile, RollbackThatCannotRestoreKeepsTheBackup) {
  TempDir dir;
  const fs::path game = dir / "game";
  const fs::path mods = game / "mods";
  fs::create_directories(mods);
  write_file(mods / "kelo-1.21.jar", "previous client");
  write_file(mods / "kelo-1.19.jar", "earliest client");
  write_file(mods / "kelo-1.20.jar", "earlier client");
  write_file(game / "keloguard.dll", "previous component");
  auto place = open_install_place(mods);
  ASSERT_TRUE(place) << place.error().message;
  auto jars = find_replaced_client_jars(place->mods, "kelo-1.21.jar");
  ASSERT_TRUE(jars) << jars.error();
  ASSERT_EQ(*jars, (std::vector<fs::path>{"kelo-1.19.jar", "kelo-1.20.jar"}));
  fs::remove(mods / "kelo-1.20.jar");

  std::vector<StagedInstall> files;
  files.push_back(StagedInstall{stage(place->mods, "new client"), "kelo-1.21.jar", *jars});
  files.push_back(StagedInstall{stage(place->game, "new component"), "keloguard.dll", {}});
  std::expected<void, std::string> result;
  {
    const BeforeRollback obstacle([&] {
      fs::remove(mods / "kelo-1.21.jar");
      fs::create_directory(mods / "kelo-1.21.jar");
      write_file(mods / "kelo-1.21.jar" / "placed", "x");
    });
    result = install_staged_files(std::move(files));
  }
  ASSERT_FALSE(result);
  const fs::path backup = backup_in(mods);
  ASSERT_FALSE(backup.empty());
  EXPECT_EQ(result.error(), "安装失败且部分文件无法恢复，请关闭游戏。备份保留在 " + backup.string() +
                                ": 路径不存在: " + (mods / "kelo-1.20.jar").string());
  // What could be put back is back; the previous jar is kept, byte for byte.
  EXPECT_EQ(entries(mods), (std::set<std::string>{backup.filename().string(), "kelo-1.19.jar", "kelo-1.21.jar"}));
  EXPECT_EQ(read_file(mods / "kelo-1.19.jar"), "earliest client");
  EXPECT_EQ(entries(backup), std::set<std::string>{"previous-target"});
  EXPECT_EQ(read_file(backup / "previous-target"), "previous client");
  EXPECT_EQ(read_file(game / "keloguard.dll"), "previous component");

  // The next run, once the folder at the jar's name is gone, installs the jar
  // and clears what it may: the game folder's backup, left with nothing in
  // it, goes; the one holding the only copy of the previous jar stays, named.
  fs::remove_all(mods / "kelo-1.21.jar");
  jars = find_replaced_client_jars(place->mods, "kelo-1.21.jar");
  ASSERT_TRUE(jars) << jars.error();
  ASSERT_TRUE(install_staged_file(stage(place->mods, "new client"), "kelo-1.21.jar", *jars));
  std::vector<std::string> kept = remove_stale_leftovers(place->mods);
  EXPECT_TRUE(remove_stale_leftovers(place->game).empty());
  EXPECT_EQ(kept, std::vector<std::string>{"早先中断的安装留下了备份，其中有原位置已不存在的文件，已保留: " +
                                           backup.string()});
  EXPECT_EQ(entries(mods), (std::set<std::string>{backup.filename().string(), "kelo-1.21.jar"}));
  EXPECT_EQ(read_file(mods / "kelo-1.21.jar"), "new client");
  EXPECT_EQ(read_file(backup / "previous-target"), "previous client");
  EXPECT_EQ(entries(game), (std::set<std::string>{"keloguard.dll", "mods"}));
}

TEST(InstallStagedFile, FailuresBeforeTheMoveLeaveTheFolderAsItWas) {
  TempDir dir;
  write_file(dir / "kelo-new.jar", "previous");
  write_file(dir / "kelo-1.jar", "one");
  const auto folder = opened(dir.path());

  // The staged file vanished: the target keeps its content, the backup goes.
  auto staged = stage(folder, "new");
  fs::remove(staged.path());
  auto result = install_staged_file(std::move(staged), "kelo-new.jar", {"kelo-1.jar"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "写入安装文件失败，请关闭游戏后重试: 路径不存在: " + (dir / "kelo-new.jar").string());
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"kelo-1.jar", "kelo-new.jar"}));
  EXPECT_EQ(read_file(dir / "kelo-new.jar"), "previous");

  // A target that is a directory: the staged file is deleted.
  fs::create_directory(dir / "kelo-dir.jar");
  result = install_staged_file(stage(folder, "new"), "kelo-dir.jar", {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "安装路径不是普通文件: " + (dir / "kelo-dir.jar").string());
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"kelo-1.jar", "kelo-dir.jar", "kelo-new.jar"}));

  // A target that is not a plain name in the folder.
  for (const char* target : {"/", "", ".", "..", "sub/kelo-new.jar"}) {
    result = install_staged_file(stage(folder, "new"), target, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "安装目录无效") << target;
  }
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"kelo-1.jar", "kelo-dir.jar", "kelo-new.jar"}));

  // The install folder was removed after it was opened, so the backup
  // folder cannot be made.
  fs::create_directory(dir / "missing");
  const auto gone = opened(dir / "missing");
  auto staged_there = stage(gone, "new");
  fs::remove_all(dir / "missing");
  result = install_staged_file(std::move(staged_there), "kelo-new.jar", {});
  ASSERT_FALSE(result);
  const std::string prefix =
      "无法创建备份目录: No such file or directory at path \"" + (dir / "missing" / ".brackenloft-backup-").string();
  EXPECT_TRUE(result.error().starts_with(prefix)) << result.error();
  EXPECT_EQ(result.error().size(), prefix.size() + 7);
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"kelo-1.jar", "kelo-dir.jar", "kelo-new.jar"}));
}

TEST(TemporaryNames, RandomNamesAndTheAttemptLimit) {
  TempDir dir;
  const auto folder = opened(dir.path());
  auto staged = create_staged_file(folder, ".brackenloft-download-", ".part");
  ASSERT_TRUE(staged) << staged.error();
  const std::string name = staged->path().filename().string();
  ASSERT_EQ(name.size(), std::string(".brackenloft-download-XXXXXX.part").size());
  EXPECT_TRUE(name.starts_with(".brackenloft-download-") && name.ends_with(".part"));
  for (char c : name.substr(22, 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  EXPECT_EQ(staged->path().parent_path(), dir.path());

  // Every draw gives the same taken name: 65,536 attempts, one reseed.
  write_file(dir / "t-AAAAAA", "");
  std::uint32_t draws = 0;
  std::uint32_t reseeds = 0;
  auto same = [&](bool reseed) {
    ++draws;
    reseeds += reseed ? 1 : 0;
    return std::string("AAAAAA");
  };
  auto full = create_unique_name(
      folder, "t-", "", [&](const fs::path& candidate) { return folder.make_private_folder(candidate); }, same);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "too many temporary files exist at path \"" + dir.path().string() + "\"");
  EXPECT_EQ(draws, 65'536u);
  EXPECT_EQ(reseeds, 1u);
}

TEST(InstallStagedFile, InstalledFileGetsTheUsersUsualMode) {
  // Staged files are private while they are written; once installed they
  // have the mode every new file of the user gets.
  TempDir dir;
  const auto folder = opened(dir.path());
  auto staged = stage(folder, "new");
  EXPECT_EQ(fs::status(staged.path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(install_staged_file(std::move(staged), "kelo-new.jar", {}));
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "kelo-new.jar").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(StaleLeftovers, OnlyWhatIsLostNowhereIsKept) {
  TempDir dir;
  write_file(dir / "kelo-1.jar", "installed");
  // A run killed before its move: the backup holds a second name of the
  // installed file, which still exists; it goes.
  fs::create_directory(dir / ".brackenloft-backup-aaaaaa");
  fs::create_hard_link(dir / "kelo-1.jar", dir / ".brackenloft-backup-aaaaaa" / "previous-target");
  // A run killed after moving an earlier jar away: that jar now lives only in
  // the backup, which is kept and named.
  fs::create_directory(dir / ".brackenloft-backup-bbbbbb");
  write_file(dir / ".brackenloft-backup-bbbbbb" / "old-0.jar", "only here");
  fs::create_directory(dir / ".brackenloft-backup-cccccc");  // empty: goes
  write_file(dir / ".brackenloft-download-Ab12Cd.part", "half a font");
  write_file(dir / "keloguard.dll.partial.meta.Zz09aB.tmp", "{");
  // Names that only look similar, and the files kept for resuming, stay.
  write_file(dir / ".brackenloft-backup-toolong", "x");
  write_file(dir / "keloguard.dll.partial", "resumable");
  write_file(dir / "keloguard.dll.partial.meta", "{}");

  const auto folder = opened(dir.path());
  const auto kept = remove_stale_leftovers(folder);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], "早先中断的安装留下了备份，其中有原位置已不存在的文件，已保留: " +
                         (dir / ".brackenloft-backup-bbbbbb").string());
  EXPECT_EQ(entries(dir.path()),
            (std::set<std::string>{".brackenloft-backup-bbbbbb", ".brackenloft-backup-toolong", "keloguard.dll.partial",
                                   "keloguard.dll.partial.meta", "kelo-1.jar"}));
  EXPECT_EQ(read_file(dir / ".brackenloft-backup-bbbbbb" / "old-0.jar"), "only here");
  EXPECT_EQ(read_file(dir / "kelo-1.jar"), "installed");

  // Leftovers of another user are not this run's to remove.
  if (::geteuid() == 0) {
    fs::create_directory(dir / ".brackenloft-backup-dddddd");
    write_file(dir / ".brackenloft-download-Ab12Cd.part", "theirs");
    ASSERT_EQ(::chown((dir / ".brackenloft-backup-dddddd").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((dir / ".brackenloft-download-Ab12Cd.part").c_str(), 65534, 65534), 0);
    (void)remove_stale_leftovers(folder);
    EXPECT_TRUE(fs::exists(dir / ".brackenloft-backup-dddddd"));
    EXPECT_TRUE(fs::exists(dir / ".brackenloft-download-Ab12Cd.part"));
  }
}

// A refused run whose backup could not be removed (the game held the file it
// linked) leaves a second name of a target it never touched. The next install
// removes that backup before it replaces the target, while the name still
// proves the file is kept elsewhere; afterwards the file would live only in
// the backup and be kept for good. The file a killed run moved away stays.
TEST(InstallStagedFile, BackupsWithNothingToRestoreGoBeforeTheInstall) {
  {
    TempDir dir;
    write_file(dir / "ib_zh.ttf", "previous");
    write_file(dir / "other.ttf", "other");
    fs::create_directory(dir / ".brackenloft-backup-aaaaaa");
    fs::create_hard_link(dir / "ib_zh.ttf", dir / ".brackenloft-backup-aaaaaa" / "previous-target");
    fs::create_hard_link(dir / "other.ttf", dir / ".brackenloft-backup-aaaaaa" / "previous-target-1");
    fs::create_directory(dir / ".brackenloft-backup-bbbbbb");
    write_file(dir / ".brackenloft-backup-bbbbbb" / "old-0.jar", "only here");
    fs::create_directory(dir / ".brackenloft-backup-cccccc");
    fs::create_hard_link(dir / "other.ttf", dir / ".brackenloft-backup-cccccc" / "previous-target");
    write_file(dir / ".brackenloft-backup-cccccc" / "old-0.jar", "only here too");

    const auto folder = opened(dir.path());
    ASSERT_TRUE(install_staged_file(stage(folder, "new"), "ib_zh.ttf", {}));
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{".brackenloft-backup-bbbbbb", ".brackenloft-backup-cccccc",
                                                          "ib_zh.ttf", "other.ttf"}));
    EXPECT_EQ(read_file(dir / "ib_zh.ttf"), "new");
    EXPECT_EQ(read_file(dir / ".brackenloft-backup-bbbbbb" / "old-0.jar"), "only here");
    EXPECT_EQ(entries(dir / ".brackenloft-backup-cccccc"), (std::set<std::string>{"old-0.jar", "previous-target"}));
    EXPECT_EQ(read_file(dir / "other.ttf"), "other");
  }
}

// The transaction through an opened folder whose parent was renamed away and
// replaced by a link to a look-alike after the open: the lock, the staged
// file, the scan, the backup, the rollback and the leftovers all stay in the
// opened folder; the look-alike is never touched.
TEST(InstallStagedFile, ThroughAnOpenedFolderWhoseParentWasSwapped) {
  TempDir dir;
  const fs::path mods = dir / "game" / "mods";
  fs::create_directories(mods);
  fs::create_directories(dir / "decoy" / "mods");
  write_file(mods / "kelo-new.jar", "previous");
  write_file(mods / "kelo-1.jar", "one");
  auto folder = platform::SafeFolder::open(mods, false, true);
  ASSERT_TRUE(folder) << folder.error().text;
  fs::rename(dir / "game", dir / "moved");
  fs::create_directory_symlink(dir / "decoy", dir / "game");
  const fs::path real = dir / "moved" / "mods";

  auto lock = acquire_install_lock(*folder);
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(acquire_install_lock(*folder).error(), LOCK_BUSY);
  auto staged_in = [&](const std::string& content) {
    auto staged = create_staged_file(*folder, ".brackenloft-download-", ".part");
    EXPECT_TRUE(staged) << staged.error();
    EXPECT_TRUE(staged->file().write_all({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}));
    EXPECT_EQ(staged->path().parent_path(), folder->path());  // named as checked, made in `real`
    return std::move(*staged);
  };

  // A replaced jar gone before its move: everything is put back, in the
  // opened folder.
  auto result = install_staged_file(staged_in("new"), "kelo-new.jar", {"kelo-1.jar", "kelo-2.jar"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "旧版本文件被占用或已变化，已恢复安装前的文件，请关闭游戏后重试: 路径不存在: " +
                                (mods / "kelo-2.jar").string());
  EXPECT_EQ(entries(real), (std::set<std::string>{".brackenloft-install.lock", "kelo-1.jar", "kelo-new.jar"}));
  EXPECT_EQ(read_file(real / "kelo-new.jar"), "previous");

  auto jars = find_replaced_client_jars(*folder, "kelo-new.jar");
  ASSERT_TRUE(jars) << jars.error();
  EXPECT_EQ(*jars, std::vector<fs::path>{"kelo-1.jar"});
  ASSERT_TRUE(install_staged_file(staged_in("new"), "kelo-new.jar", *jars));
  EXPECT_EQ(entries(real), (std::set<std::string>{".brackenloft-install.lock", "kelo-new.jar"}));
  EXPECT_EQ(read_file(real / "kelo-new.jar"), "new");

  fs::create_directory(real / ".brackenloft-backup-aaaaaa");
  write_file(real / ".brackenloft-download-Ab12Cd.part", "half a font");
  EXPECT_TRUE(remove_stale_leftovers(*folder).empty());
  EXPECT_EQ(entries(real), (std::set<std::string>{".brackenloft-install.lock", "kelo-new.jar"}));
  EXPECT_EQ(entries(dir / "decoy"), std::set<std::string>{"mods"});
  EXPECT_EQ(entries(dir / "decoy" / "mods"), std::set<std::string>{});
}

}  // namespace
}  // namespace kelo
