// The platform layer, held to the behaviour every implementation must have.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#endif

#include "platform/console.hpp"
#include "platform/file.hpp"
#include "platform/folder.hpp"
#include "platform/font_sources.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/resources.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace kelo::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

#ifdef _WIN32
// Wine cannot make symbolic links or junctions: there the link rows are
// covered by the reparse-tag table of platform_win32_test.cpp. On Windows
// proper, making a link needs developer mode or an elevated process.
constexpr bool links_required = false;
// A helper program of the Windows tests (lock probe, file creation).
const std::string probe_program = std::string(KELO_BIN_DIR) + "/kelo-platform-probe";
#else
// Links can be made here, so failing to make one fails the test instead of dropping the link rows.
constexpr bool links_required = true;
#endif

// A link must be reported as a link, not as the file it points to, since callers tell the two
// apart by this kind.
TEST(Platform, FileInfoDoesNotFollowLinks) {
  TempDir dir;
  write_file(dir / "f", "12345");
  fs::create_directory(dir / "d");
  // With an error code the call does not throw, so a platform without links can go on with the
  // remaining rows.
  std::error_code link_error;
  fs::create_symlink(dir / "f", dir / "link", link_error);
  if (links_required) {
    ASSERT_FALSE(link_error) << link_error.message();
  }
  struct Row {
    std::string name;
    FileKind kind;
  };
  std::vector<Row> rows{{"f", FileKind::Regular}, {"d", FileKind::Directory}};
  // The row is added only if the link exists; otherwise the lookup would fail for a missing name.
  if (!link_error) rows.push_back({"link", FileKind::Link});
  for (const auto& row : rows) {
    auto info = platform::file_info_no_follow(dir / row.name);
    ASSERT_TRUE(info) << row.name;
    EXPECT_EQ(info->kind, row.kind) << row.name;
  }
  EXPECT_EQ(platform::file_info_no_follow(dir / "f")->size, 5u);
  auto missing = platform::file_info_no_follow(dir / "missing");
  ASSERT_FALSE(missing);
  // A missing name must be recognisable by its flag, not only by the message, and still carry a
  // text to show.
  EXPECT_TRUE(missing.error().not_found);
  EXPECT_FALSE(missing.error().text.empty());
}

// Two spellings of one folder must give equal paths, so that canonical paths can be compared
// directly.
TEST(Platform, CanonicalPathResolvesLinksAndTrailingSeparators) {
  TempDir dir;
  fs::create_directory(dir / "real");
  std::error_code link_error;
  fs::create_directory_symlink(dir / "real", dir / "alias", link_error);
  if (links_required) {
    ASSERT_FALSE(link_error) << link_error.message();
  }
  auto a = platform::canonical_path(dir / "real");
  // The separator is appended to the string. Without links both sides name "real", and the
  // comparison still covers the trailing separator.
  auto b = platform::canonical_path((dir / (link_error ? "real" : "alias")).string() + "/");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
#ifdef _WIN32
  // The extended-length form \\?\C:\..., which g++ 12's std::filesystem does
  // not count as absolute (it knows no \\?\ root name).
  EXPECT_EQ(a->native().rfind(L"\\\\?\\", 0), 0u) << platform::path_text(*a);
#else
  EXPECT_TRUE(a->is_absolute());
#endif
  // A path that does not exist is an error, not a path put together from its text.
  EXPECT_FALSE(platform::canonical_path(dir / "missing"));
}

// The lock has to belong to the open handle. POSIX record locks made with fcntl belong to the
// process, so the second handle here would get one too and the conflict would go unnoticed.
TEST(Platform, ExclusiveLockConflictsWithinAndAcrossProcesses) {
  TempDir dir;
  const auto lock_path = dir / "lock";
  auto first = File::open(lock_path, OpenMode::CreateReadWrite);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->try_lock_exclusive());

  auto second = File::open(lock_path, OpenMode::CreateReadWrite);
  ASSERT_TRUE(second);
  auto conflict = second->try_lock_exclusive();
  ASSERT_FALSE(conflict);
  // The flag separates "held by someone else" from a real failure to lock.
  EXPECT_TRUE(conflict.error().would_block);

  // Another process sees the lock too (flock(1) with -n fails at once; the
  // Windows probe reports a conflict with exit code 3).
#ifdef _WIN32
  auto other = test::run_process({probe_program, "lock", platform::path_text(lock_path)});
  EXPECT_EQ(other.exit_code, 3) << other.err;
#else
  // flock runs "true" and exits with 0 only if it gets the lock, so a non-zero code means it was
  // refused.
  auto other = test::run_process({"/usr/bin/flock", "-n", lock_path.string(), "true"});
  EXPECT_NE(other.exit_code, 0);
#endif

  // Closing the handle releases the lock. The second handle, open all along, can then take it
  // without being reopened.
  first->close();
  EXPECT_TRUE(second->try_lock_exclusive());
}

// The content shows which file is where: "A" travels from a to c and then over b, while the
// refused first rename must leave "B" untouched.
TEST(Platform, RenameWithAndWithoutReplacement) {
  TempDir dir;
  write_file(dir / "a", "A");
  write_file(dir / "b", "B");
  auto refused = platform::rename_no_replace(dir / "a", dir / "b");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().already_exists);
  EXPECT_EQ(test::read_file(dir / "b"), "B");
  ASSERT_TRUE(platform::rename_no_replace(dir / "a", dir / "c"));
  ASSERT_TRUE(platform::rename_replace(dir / "c", dir / "b"));
  EXPECT_EQ(test::read_file(dir / "b"), "A");
  EXPECT_FALSE(fs::exists(dir / "a"));
  // A non-empty directory in the way refuses the replacing rename.
  fs::create_directory(dir / "busy");
  write_file(dir / "busy" / "x", "x");
  // The folder holds a file, so replacing it would lose that file.
  EXPECT_FALSE(platform::rename_replace(dir / "b", dir / "busy"));
}

// Walks one small tree through creation, copying, listing, truncation and removal; later steps
// depend on the names left by earlier ones.
TEST(Platform, FilesFoldersAndCopies) {
  TempDir dir;
  ASSERT_TRUE(platform::create_directories(dir / "x" / "y"));
  ASSERT_TRUE(platform::create_directories(dir / "x" / "y"));  // existing: no error
  // Unlike create_directories, the single-level call reports an existing folder, so a caller can
  // tell whether it made the folder itself.
  auto again = platform::create_directory(dir / "x");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().already_exists);

  write_file(dir / "x" / "src", "content");
  ASSERT_TRUE(platform::copy_file(dir / "x" / "src", dir / "x" / "y" / "copy"));
  EXPECT_EQ(test::read_file(dir / "x" / "y" / "copy"), "content");

  auto names = platform::list_directory(dir / "x");
  ASSERT_TRUE(names);
  // A listing has no promised order, so it is sorted before the comparison. It holds bare names,
  // of files and folders alike, without "." and "..".
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"src", "y"}));

  auto file = File::open(dir / "x" / "src", OpenMode::ReadWrite);
  ASSERT_TRUE(file);
  // Cuts "content" from 7 bytes to 3; the size is then read back through the same handle.
  ASSERT_TRUE(file->set_length(3));
  ASSERT_TRUE(file->flush_to_device());
  EXPECT_EQ(file->info()->size, 3u);
  // CreateNew must refuse a name that is already there, even though the file could be opened.
  EXPECT_FALSE(File::open(dir / "x" / "src", OpenMode::CreateNew));

#ifdef _WIN32
  // Windows 10 removes the name of an open file at once (POSIX delete
  // semantics); Wine keeps it until the last handle closes, so its folder
  // cannot go before that.
  file->close();
#endif
  // On POSIX systems the file is still open here, which does not stop its name and folder from
  // being removed.
  ASSERT_TRUE(platform::remove_tree(dir / "x"));
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_TRUE(platform::remove_file(dir / "x").error().not_found);
}

// Names outside ASCII arrive as UTF-8 (arguments, typed folders, listings)
// and must name the same file on disk whichever way they travel.
// The player's words for a failure come from the system's error number, not
// from its text; a failure the system did not number keeps its own text.
TEST(Platform, LocalReasonComesFromTheErrorNumber) {
  TempDir dir;
  auto missing = platform::File::open_regular(dir / "no-such-folder" / "file", platform::OpenMode::Read);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().code, 0u);
  EXPECT_TRUE(missing.error().not_found);
  EXPECT_EQ(platform::local_reason(missing.error()), "路径不存在");
  platform::OsError renamed = missing.error();
  renamed.text = "some other words";  // a translated or reworded system text changes nothing
  EXPECT_EQ(platform::local_reason(renamed), "路径不存在");
  EXPECT_EQ(platform::local_reason(platform::OsError{.text = "write made no progress"}), "write made no progress");
}

// Names outside ASCII arrive as UTF-8 (arguments, typed folders, listings)
// and must name the same file on disk whichever way they travel.
TEST(Platform, NamesOutsideAsciiRoundTrip) {
  TempDir dir;
  const std::string folder = "游戏 Ünïcode";
  const std::string name = "kelo-客户端-ß.jar";
  // Each component is converted from UTF-8 explicitly. On Windows a path built straight from a
  // std::string would be read in the system's narrow encoding and could name another file.
  const fs::path path = dir.path() / platform::path_from_text(folder) / platform::path_from_text(name);
  EXPECT_EQ(platform::path_text(platform::path_from_text(name)), name);
  ASSERT_TRUE(platform::create_directories(path.parent_path()));
  ASSERT_TRUE(platform::write_whole_file(path, "bytes"));

  auto folders = platform::list_directory(dir.path());
  ASSERT_TRUE(folders);
  // Compared byte for byte: the listing must return the same UTF-8 text that went in.
  EXPECT_EQ(*folders, std::vector<std::string>{folder});
  auto names = platform::list_directory(path.parent_path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{name});
  // The listed name is turned back into a path and must open the file written above, which closes
  // the circle from text to disk and back.
  EXPECT_EQ(test::read_file(path.parent_path() / platform::path_from_text(names->front())), "bytes");
  EXPECT_EQ(platform::path_text(path.parent_path().filename()), folder);
  EXPECT_EQ(platform::path_text(path.filename()), name);
}

// The font lookup answers each query in turn with at most its limit of
// candidates, best first, and reads nothing but what it was asked for.
TEST(Platform, SystemFontsAreFoundForEachQuery) {
  // Takes the queries by value so that braced lists can be passed at the call.
  auto lookup = [](std::vector<FontQuery> queries) { return platform::system_font_candidates(queries); };
#ifdef _WIN32
  auto root = platform::environment("SystemRoot");
  ASSERT_TRUE(root && !root->empty());
  const fs::path fonts = platform::path_from_text(*root) / "Fonts";
  // The order of the list is the order of preference: b.ttc stays ahead of a.ttf, and the limit of
  // 2 drops c.ttf.
  auto found = lookup({{.windows_files = {"b.ttc", "a.ttf", "c.ttf"}, .limit = 2}, {.windows_files = {"d.ttf"}}});
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u);
  ASSERT_EQ((*found)[0].size(), 2u);
  EXPECT_EQ((*found)[0][0].path, fonts / "b.ttc");
  EXPECT_EQ((*found)[0][1].path, fonts / "a.ttf");
  ASSERT_EQ((*found)[1].size(), 1u);
  EXPECT_EQ((*found)[1][0].path, fonts / "d.ttf");
  // Names that could lead out of the fonts folder, and the empty name, are errors. One of them
  // refuses the whole lookup, even beside the acceptable a.ttf.
  for (const char* name : {"..\\win.ini", "sub/a.ttf", "C:a.ttf", "..", ""}) {
    EXPECT_FALSE(lookup({{.windows_files = {"a.ttf", name}}})) << name;
  }
#else
  // fonts-noto-cjk has 中; no installed face has a character of the last
  // private-use plane.
  auto found = lookup({{.fontconfig_pattern = "sans-serif:lang=zh-cn", .characters = {U'中'}, .limit = 2},
                       {.fontconfig_pattern = "serif:lang=en", .characters = {U'K', U'\U0010FFFD'}},
                       {.fontconfig_pattern = "monospace", .characters = {U'K'}, .limit = 1}});
  ASSERT_TRUE(found) << found.error();
  // There is one answer per query, in the order asked, and a query without a match keeps its place
  // with an empty list.
  ASSERT_EQ(found->size(), 3u);
  ASSERT_FALSE((*found)[0].empty()) << "no Chinese font installed (fonts-noto-cjk)";
  EXPECT_LE((*found)[0].size(), 2u);
  for (const FontFile& file : (*found)[0]) EXPECT_TRUE(fs::is_regular_file(file.path)) << file.path;
  // A face has to contain all the characters asked for. Having K is not enough without U+10FFFD,
  // and finding none is an empty answer, not an error.
  EXPECT_TRUE((*found)[1].empty());
  EXPECT_EQ((*found)[2].size(), 1u);
  // An empty pattern, by contrast, is a faulty query and fails the call.
  EXPECT_FALSE(lookup({{.fontconfig_pattern = ""}}));
#endif
}

TEST(Platform, SystemFacilities) {
  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> b{};
  ASSERT_TRUE(platform::system_random(a));
  ASSERT_TRUE(platform::system_random(b));
  // Two random 32-byte blocks are equal with a chance of 1 in 2^256. A generator that left both
  // buffers at zero would be caught here.
  EXPECT_NE(a, b);
  EXPECT_TRUE(platform::temp_directory().is_absolute());
  // Holds only for an ordinary run: under a debugger this line is expected to fail.
  EXPECT_FALSE(platform::debugger_attached());
  // A program that cannot be found must be reported to the caller, not lost in a child process.
  EXPECT_FALSE(platform::start_program("kelo-no-such-program-here", {}));
  TempDir dir;
#ifdef _WIN32
  // A lone surrogate has no UTF-8 form and becomes U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(platform::path_text(fs::path(L"a\xD800")), "a\xEF\xBF\xBD");  // unpaired surrogate
  ASSERT_TRUE(platform::start_program(probe_program, {"touch", platform::path_text(dir / "started")}));
#else
  // The byte FF cannot occur in UTF-8, so it is replaced by U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(platform::path_text(fs::path("a\xFF")), "a\xEF\xBF\xBD");
  ASSERT_TRUE(platform::start_program("touch", {(dir / "started").string()}));
#endif
  // Nothing here says that the started program has finished when the call returns, so its file is
  // polled for, up to 250 times 20 ms, or 5 seconds.
  for (int i = 0; i < 250 && !fs::exists(dir / "started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::exists(dir / "started"));
}

// The figures a monitoring system reads are this process's own: each open
// file is one more handle, work done shows as processor time, and the start
// lies between the program's first moment and now.
TEST(Platform, ProcessUsageIsThisProcesssOwn) {
  const double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const auto before = platform::process_usage();
  ASSERT_TRUE(before) << before.error().text;
  TempDir dir;
  std::vector<platform::File> held;
  for (int i = 0; i < 5; ++i) {
    write_file(dir / std::to_string(i), "x");
    auto opened = platform::File::open(dir / std::to_string(i), platform::OpenMode::Read);
    ASSERT_TRUE(opened) << opened.error().text;
    held.push_back(std::move(*opened));
  }
  // Some processor time, however coarse the clock that counts it.
  volatile std::uint64_t spin = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  const auto after = platform::process_usage();
  ASSERT_TRUE(after) << after.error().text;
  // Counted everywhere but under Wine, which counts no handles.
  EXPECT_EQ(after->open_handles.has_value(), before->open_handles.has_value());
#ifndef _WIN32
  ASSERT_TRUE(after->open_handles);
#endif
  if (after->open_handles && before->open_handles) {
    EXPECT_GE(*after->open_handles, *before->open_handles + 5);
    EXPECT_GE(after->max_handles, *after->open_handles);
  }
  EXPECT_GT(after->cpu_seconds, before->cpu_seconds);
  EXPECT_GT(after->resident_bytes, 1U << 20);
  EXPECT_GE(after->virtual_bytes, after->resident_bytes);
  EXPECT_LE(after->start_time, now + 1);
  EXPECT_GT(after->start_time, now - 3600);  // this test program started moments ago
  EXPECT_EQ(after->start_time, before->start_time);
}

// The cores counted are the ones the process may run on, not the machine's.
TEST(Platform, UsableCoresFollowTheAffinityMask) {
  const std::size_t all = platform::usable_cores();
  ASSERT_GE(all, 1u);
#ifdef _WIN32
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  ASSERT_NE(::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask), 0);
  const DWORD_PTR lowest = process_mask & (~process_mask + 1);
  if (::SetProcessAffinityMask(::GetCurrentProcess(), lowest) == 0) GTEST_SKIP() << "the affinity cannot be narrowed";
  EXPECT_EQ(platform::usable_cores(), 1u);
  ASSERT_NE(::SetProcessAffinityMask(::GetCurrentProcess(), process_mask), 0);
#else
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(platform::usable_cores(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
#endif
  EXPECT_EQ(platform::usable_cores(), all);
}

TEST(Platform, OpenRegularOnFoldersAndNewFiles) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  // CreateNew is left out because an existing name, folder or not, gives it a different error:
  // already_exists.
  for (OpenMode mode : {OpenMode::Read, OpenMode::ReadWrite, OpenMode::CreateReadWrite}) {
    auto opened = File::open_regular(dir / "folder", mode);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().not_regular) << opened.error().text;
  }
  auto made = File::open_regular(dir / "new", OpenMode::CreateNew);
  ASSERT_TRUE(made) << made.error().text;
  auto taken = File::open_regular(dir / "new", OpenMode::CreateNew);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().already_exists) << taken.error().text;
  // A second handle on the same file: the same identity as the name's.
  auto again = File::open_regular(dir / "new", OpenMode::ReadWrite);
  ASSERT_TRUE(again) << again.error().text;
  const auto by_handle = again->info();
  const auto by_name = file_info_no_follow(dir / "new");
  ASSERT_TRUE(by_handle && by_name);
  EXPECT_EQ(by_handle->kind, FileKind::Regular);
  // Device and index together identify a file. Equal pairs mean the handle and the name refer to
  // the same one, which is how a caller can notice a swap in between.
  EXPECT_EQ(by_handle->device, by_name->device);
  EXPECT_EQ(by_handle->index, by_name->index);
}

#ifndef _WIN32
// Each special entry is tried in each mode. A plain open of a pipe for reading would wait for a
// writer, and creating through a dangling link would make the link's target.
TEST(Platform, OpenRegularRefusesLinksPipesAndFoldersWithoutWaiting) {
  ::alarm(60);  // a blocked open ends the test program instead of hanging it
  TempDir dir;
  write_file(dir / "victim", "victim");
  write_file(dir / "plain", "plain");
  fs::create_symlink(dir / "victim", dir / "link");
  // The target does not exist, so a followed link would show itself by creating "absent", which is
  // checked after the loop.
  fs::create_symlink(dir / "absent", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  for (const char* name : {"link", "dangling", "pipe", "folder"}) {
    for (OpenMode mode :
         {OpenMode::Read, OpenMode::ReadWrite, OpenMode::CreateReadWrite, OpenMode::CreateNew, OpenMode::Append}) {
      auto opened = File::open_regular(dir / name, mode);
      ASSERT_FALSE(opened) << name;
      // For CreateNew the name being taken decides, whatever lies there; the other modes get as
      // far as the kind of the entry.
      if (mode == OpenMode::CreateNew) {
        EXPECT_TRUE(opened.error().already_exists) << name << ": " << opened.error().text;
      } else {
        EXPECT_TRUE(opened.error().not_regular) << name << ": " << opened.error().text;
      }
    }
  }
  // No open wrote through the link or truncated its target.
  EXPECT_EQ(test::read_file(dir / "victim"), "victim");
  EXPECT_FALSE(fs::exists(dir / "absent"));
  // A mapping (system fonts) follows a link but never waits on a pipe.
  EXPECT_TRUE(MappedFile(dir / "pipe", 1 << 20).empty());
  EXPECT_FALSE(MappedFile(dir / "link", 1 << 20).empty());

  // A regular file opens for ordinary (blocking) use.
  auto plain = File::open_regular(dir / "plain", OpenMode::ReadWrite);
  ASSERT_TRUE(plain);
  std::array<std::uint8_t, 16> buffer{};
  EXPECT_EQ(plain->read(buffer), 5u);
  // The fallback is the opposite of the wanted answer, so a failed query fails the test as well.
  // The check after the permission change below does the same with true.
  EXPECT_TRUE(plain->is_own_private().value_or(false));

  // A new file is private until it gets the user's usual mode.
  auto made = File::open_regular(dir / "new", OpenMode::CreateNew);
  ASSERT_TRUE(made);
  // Mode 0600 holds from creation until use_default_permissions() is called, so the content can be
  // written before others may read it.
  EXPECT_EQ(fs::status(dir / "new").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The mask is shared by the whole process and is put back after the call. With 027 the usual
  // 0666 becomes 0640: owner reads and writes, group reads.
  const mode_t mask = ::umask(027);
  ASSERT_TRUE(made->use_default_permissions());
  ::umask(mask);
  EXPECT_EQ(fs::status(dir / "new").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Writable by others: not one's own private file any more.
  fs::permissions(dir / "plain", fs::perms::others_write, fs::perm_options::add);
  // The permissions changed after the handle was opened, and the handle must report the present
  // state, not the one at opening.
  EXPECT_FALSE(plain->is_own_private().value_or(true));
  ::alarm(0);
}

// Keys are read only from a file private to its owner, decided on the handle
// the key is then read from: nothing is read through a link, a pipe does not
// block, and a file others may read is not read at all.
TEST(Platform, OwnerOnlyFilesAreReadThroughTheCheckedHandle) {
  ::alarm(60);
  TempDir dir;
  write_file(dir / "key", "secret");
  fs::permissions(dir / "key", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  write_file(dir / "shared", "secret");
  // The group may read this file, and that single bit is enough to withhold its content.
  fs::permissions(dir / "shared", fs::perms::owner_read | fs::perms::group_read, fs::perm_options::replace);
  fs::create_symlink(dir / "key", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  // The result has two layers: an error when the entry cannot be used, and inside a success an
  // empty optional when the file exists but is not private to its owner.
  const auto key = read_owner_only_file(dir / "key");
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ(key->value_or(""), "secret");
  const auto shared = read_owner_only_file(dir / "shared");
  ASSERT_TRUE(shared) << shared.error().text;
  EXPECT_FALSE(shared->has_value());
  // The link points to the private key itself, which would be readable under its own name; going
  // through a link is still refused.
  for (const char* name : {"link", "pipe"}) {
    const auto refused = read_owner_only_file(dir / name);
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(refused.error().not_regular) << name << ": " << refused.error().text;
  }
  ::alarm(0);
}

// The returned flag tells which way was taken: false for a second name of the same file, true for
// a copy.
TEST(Platform, PreserveFileKeepsTheVeryFileOrAnExactCopy) {
  TempDir dir;
  write_file(dir / "f", "content");
  fs::permissions(dir / "f", fs::perms::owner_read | fs::perms::group_read);
  // 400 days back, so the present time of a fresh copy cannot pass for the preserved one.
  const auto long_ago = fs::last_write_time(dir / "f") - std::chrono::hours(24 * 400);
  fs::last_write_time(dir / "f", long_ago);

  auto linked = preserve_file(dir / "f", dir / "second");
  ASSERT_TRUE(linked) << linked.error().text;
  EXPECT_FALSE(*linked);
  // Two names and one index: the second name is a hard link, with no bytes copied.
  EXPECT_EQ(file_info_no_follow(dir / "f")->links, 2u);
  EXPECT_EQ(file_info_no_follow(dir / "f")->index, file_info_no_follow(dir / "second")->index);
  // A target that exists is refused even though it is already the same file, so preserving never
  // overwrites.
  EXPECT_TRUE(preserve_file(dir / "f", dir / "second").error().already_exists);

  fs::create_symlink(dir / "f", dir / "link");
  // A link is refused before anything is made, so "third" must not appear.
  auto refused = preserve_file(dir / "link", dir / "third");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().not_regular);
  EXPECT_FALSE(fs::exists(dir / "third"));

  // Across file systems no second name is possible: an exact copy.
  std::string other = "/dev/shm/kelo-preserve-XXXXXX";
  // mkdtemp replaces the X characters in the string itself, so "other" holds the real folder name
  // from here on.
  if (::mkdtemp(other.data()) == nullptr) GTEST_SKIP() << "no /dev/shm here";
  const fs::path copy = fs::path(other) / "copy";
  auto copied = preserve_file(dir / "f", copy);
  ASSERT_TRUE(copied) << copied.error().text;
  // Checked only if the two folders really are on different devices. When the temporary folder
  // shares a file system with /dev/shm, a hard link is the right outcome.
  if (file_info_no_follow(copy)->device != file_info_no_follow(dir / "f")->device) {
    EXPECT_TRUE(*copied);
    EXPECT_EQ(test::read_file(copy), "content");
    EXPECT_EQ(fs::status(copy).permissions(), fs::perms::owner_read | fs::perms::group_read);
    EXPECT_EQ(fs::last_write_time(copy), long_ago);
  }
  fs::remove_all(other);
}

// Plays a person at a keyboard through a pseudo-terminal: what is written to the master side
// arrives as typed input, and what the terminal shows can be read back from there.
TEST(Platform, SecretLineFromATerminalIsNotEchoed) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test program.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // Access has to be granted and the terminal unlocked before its other side can be opened.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  // The function under test reads standard input, so the terminal takes its place; the saved
  // descriptor puts the original back afterwards.
  const int saved_input = ::dup(STDIN_FILENO);
  ASSERT_EQ(::dup2(terminal, STDIN_FILENO), STDIN_FILENO);

  // Written by the reader thread and looked at only after join(), so it needs no lock.
  std::optional<std::string> line;
  std::thread reader([&] { line = read_secret_line(""); });
  // Type only once echo is off, as a person would after the program started
  // reading (input typed earlier is discarded when the mode changes).
  auto echoing = [&] {
    termios mode{};
    // A failed query counts as still echoing, so the wait goes on instead of typing too early.
    return ::tcgetattr(terminal, &mode) != 0 || (mode.c_lflag & ECHO) != 0;
  };
  // Waits at most 500 times 10 ms, or 5 seconds.
  for (int i = 0; i < 500 && echoing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The newline ends the input and is not part of the returned line.
  const std::string typed = "hunter2\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  reader.join();
  ::dup2(saved_input, STDIN_FILENO);
  ::close(saved_input);

  EXPECT_EQ(line, "hunter2");
  // Echo is back on afterwards.
  termios mode{};
  ASSERT_EQ(::tcgetattr(terminal, &mode), 0);
  EXPECT_NE(mode.c_lflag & ECHO, 0u);
  // What the terminal showed holds nothing of the secret.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  // The master no longer blocks, so the read loop ends with an error once the output is used up
  // instead of waiting for more.
  std::string shown;
  std::array<char, 256> buffer{};
  for (ssize_t n = 0; (n = ::read(master, buffer.data(), buffer.size())) > 0;)
    shown.append(buffer.data(), static_cast<std::size_t>(n));
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
  ::close(terminal);
  ::close(master);
}
#endif

// ---- Operations on names inside an opened folder ----------------------------

std::set<std::string> names_in(const fs::path& folder) {
  // Lists with std::filesystem and not with SafeFolder, so results are checked independently of
  // the code under test. A set makes the order irrelevant.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(platform::path_text(e.path().filename()));
  return out;
}

// Applies each operation to each bad name. The files are laid out so that "a/b" and "../outside"
// really exist: an operation that followed such a name would succeed or do visible damage.
TEST(SafeFolderNames, OnlyOnePlainComponentIsAccepted) {
  TempDir dir;
  fs::create_directories(dir / "f" / "a");
  write_file(dir / "f" / "a" / "b", "inner");
  write_file(dir / "outside", "outer");
  // The folder already exists, so the first flag is false. The tests below pass true for folders
  // that are not there yet.
  auto folder = SafeFolder::open(dir / "f", false, true);
  ASSERT_TRUE(folder) << folder.error().text;
  // The exact text is compared later, so a refusal for some other reason, such as a missing file,
  // does not pass.
  const std::string refused = invalid_name_error().text;
  using Op = std::function<std::optional<std::string>(const fs::path&)>;
  // Brings the operations' different result types down to one: nothing for success, the message
  // for failure.
  auto error_of = [](const auto& result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error().text;
  };
  // Both ends of a rename are tried, each with a valid name at the other end, so that only the bad
  // name can cause the refusal.
  const std::vector<std::pair<std::string, Op>> ops = {
      {"open_file", [&](const fs::path& n) { return error_of(folder->open_file(n, OpenMode::CreateReadWrite)); }},
      {"info", [&](const fs::path& n) { return error_of(folder->info(n)); }},
      {"owned_by_current_user", [&](const fs::path& n) { return error_of(folder->owned_by_current_user(n)); }},
      {"rename from", [&](const fs::path& n) { return error_of(folder->rename(n, *folder, "x", true)); }},
      {"rename to", [&](const fs::path& n) { return error_of(folder->rename("a", *folder, n, true)); }},
      {"preserve", [&](const fs::path& n) { return error_of(folder->preserve(n, *folder, "x")); }},
      {"remove_file", [&](const fs::path& n) { return error_of(folder->remove_file(n)); }},
      {"remove_folder", [&](const fs::path& n) { return error_of(folder->remove_folder(n)); }},
      {"remove_tree", [&](const fs::path& n) { return error_of(folder->remove_tree(n)); }},
      {"make_private_folder", [&](const fs::path& n) { return error_of(folder->make_private_folder(n)); }},
  };
  std::vector<fs::path> names = {fs::path(), ".", "..", fs::path("a") / "b", "../outside"};
#ifdef _WIN32
  // On Windows a backslash separates components and a colon names a stream of a file, so neither
  // is one plain name there.
  names.emplace_back(L"a\\b");
  names.emplace_back(L"a:stream");
#endif
  for (const auto& name : names) {
    for (const auto& [what, op] : ops) {
      EXPECT_EQ(op(name), std::optional<std::string>(refused)) << what << " \"" << platform::path_text(name) << "\"";
    }
    // Opening a child is tested apart from the others, and only for being refused.
    auto child = folder->open_child(name);
    EXPECT_FALSE(child) << platform::path_text(name);
  }
  // Nothing was created, moved or removed: no "x" has appeared and "a" is still there with its
  // file.
  EXPECT_EQ(names_in(dir / "f"), std::set<std::string>{"a"});
  EXPECT_EQ(test::read_file(dir / "f" / "a" / "b"), "inner");
  EXPECT_EQ(test::read_file(dir / "outside"), "outer");
}

// A child made as it is opened is held and checked as any folder of the
// chain; what already lies at the name is opened, or refused, as without.
TEST(SafeFolderNames, ChildMadeWhenMissing) {
  TempDir dir;
  auto folder = SafeFolder::open(dir.path(), false, true);
  ASSERT_TRUE(folder) << folder.error().text;
  EXPECT_FALSE(folder->open_child("made"));  // made only when asked
  EXPECT_FALSE(fs::exists(dir / "made"));
  {
    auto made = folder->open_child("made", true, true);
    ASSERT_TRUE(made) << made.error().text;
    EXPECT_EQ(made->path(), folder->path() / "made");
    ASSERT_TRUE(made->make_private_folder("inner"));
    EXPECT_TRUE(fs::is_directory(dir / "made" / "inner"));
    auto again = folder->open_child("made", true, true);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(names_in(dir / "made"), std::set<std::string>{"inner"});
  }
  test::write_file(dir / "file", "x");
  EXPECT_FALSE(folder->open_child("file", true, false));
  EXPECT_EQ(test::read_file(dir / "file"), "x");
}

// Follows two small files through one folder; each step starts from the names the previous one
// left.
TEST(SafeFolderNames, FilesRenamesAndSubFolders) {
  TempDir dir;
  auto folder = SafeFolder::open(dir / "game" / "mods", true, true);
  ASSERT_TRUE(folder) << folder.error().text;
  // The file is closed when the lambda returns, so the later renames and removals work on closed
  // files.
  auto write = [&](const char* name, const std::string& content) {
    auto file = folder->open_file(name, OpenMode::CreateNew);
    ASSERT_TRUE(file) << name << ": " << file.error().text;
    ASSERT_TRUE(file->write_all({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}));
  };
  write("one", "1");
  write("two", "2");
  auto again = folder->open_file("one", OpenMode::CreateNew);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().already_exists);
  auto info = folder->info("one");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, FileKind::Regular);
  EXPECT_EQ(info->size, 1u);
  EXPECT_TRUE(folder->info("missing").error().not_found);
  // Compared with true, so a failed query does not pass either.
  EXPECT_EQ(folder->owned_by_current_user("one"), true);

  // Without replacement an existing name stays as it was.
  auto kept = folder->rename("one", *folder, "two", false);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().already_exists) << kept.error().text;
  EXPECT_EQ(test::read_file(dir / "game" / "mods" / "two"), "2");
  // The last argument allows replacing. "two" now holds "1", and the name "one" is gone.
  ASSERT_TRUE(folder->rename("one", *folder, "two", true));
  EXPECT_EQ(test::read_file(dir / "game" / "mods" / "two"), "1");

  // A private sub-folder, opened as a folder of its own: into it and back.
  ASSERT_TRUE(folder->make_private_folder("backup"));
  EXPECT_TRUE(folder->make_private_folder("backup").error().already_exists);
  {
    // Held open, a folder cannot be removed on Windows: closed at the end.
    auto backup = folder->open_child("backup");
    ASSERT_TRUE(backup) << backup.error().text;
    EXPECT_EQ(backup->path(), folder->path() / "backup");
    // The source and the target folder are different handles; the file gets a second name in the
    // sub-folder and stays where it was.
    ASSERT_TRUE(folder->preserve("two", *backup, "kept"));
    EXPECT_EQ(test::read_file(dir / "game" / "mods" / "backup" / "kept"), "1");
    ASSERT_TRUE(folder->rename("two", *backup, "moved", false));
    // The two entries are "kept" and "moved".
    EXPECT_EQ(backup->list().value_or(std::vector<std::string>{}).size(), 2u);
    ASSERT_TRUE(backup->rename("moved", *folder, "back", false));
    EXPECT_EQ(test::read_file(dir / "game" / "mods" / "back"), "1");
  }
  // "kept" is still inside, and only remove_tree may delete a folder together with its content.
  EXPECT_FALSE(folder->remove_folder("backup"));  // not empty
  ASSERT_TRUE(folder->remove_tree("backup"));
  EXPECT_TRUE(folder->remove_tree("backup"));  // a missing tree is no error
  ASSERT_TRUE(folder->make_private_folder("empty"));
  ASSERT_TRUE(folder->remove_folder("empty"));
  EXPECT_FALSE(folder->remove_file("missing"));
  ASSERT_TRUE(folder->remove_file("back"));
  // The fallback "?" makes a failed listing differ from the empty one expected here.
  EXPECT_EQ(folder->list().value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});

  // The parent is the game folder of the same chain.
  auto game = folder->parent();
  ASSERT_TRUE(game) << game.error().text;
  EXPECT_EQ(game->path(), folder->path().parent_path());
  EXPECT_EQ(game->list().value_or(std::vector<std::string>{}), std::vector<std::string>{"mods"});
}

#ifndef _WIN32
// What lies at the name is decided on the folder's handle: a link is never
// followed (a link is removed itself), a pipe never waited on, and an entry
// of another user is reported as such.
TEST(SafeFolderNames, LinksPipesAndOtherUsersEntriesAtTheName) {
  ::alarm(60);
  TempDir dir;
  // Lies outside the opened folder and is reachable only through the links, so any change in it
  // proves that a link was followed.
  fs::create_directories(dir / "victim-home");
  write_file(dir / "victim-home" / "secret", "secret");
  auto folder = SafeFolder::open(dir / "f", true, true);
  ASSERT_TRUE(folder);
  const fs::path f = dir / "f";
  fs::create_symlink(dir / "victim-home" / "secret", f / "file-link");
  fs::create_directory_symlink(dir / "victim-home", f / "folder-link");
  ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0600), 0);
  struct Row {
    std::string name;
    std::function<bool()> check;
  };
  // The order matters: the last two rows remove the links that the earlier rows use.
  const std::vector<Row> rows = {
      {"file link: opened for reading",
       [&] { return folder->open_file("file-link", OpenMode::Read).error().not_regular; }},
      {"file link: opened to write",
       [&] { return folder->open_file("file-link", OpenMode::CreateReadWrite).error().not_regular; }},
      {"file link: its info", [&] { return folder->info("file-link")->kind == FileKind::Link; }},
      {"file link: preserved", [&] { return folder->preserve("file-link", *folder, "copy").error().not_regular; }},
      {"pipe: opened without waiting", [&] { return folder->open_file("pipe", OpenMode::Read).error().not_regular; }},
      {"folder link: opened as a folder",
       [&] {
         // The error names the offending component by its full path and marks it as unsafe.
         auto child = folder->open_child("folder-link");
         return !child && child.error().unsafe && child.error().component == f / "folder-link";
       }},
      {"folder link: written through", [&] { return !folder->open_file("folder-link", OpenMode::CreateNew); }},
      {"file link: removed itself", [&] { return folder->remove_file("file-link").has_value(); }},
      {"folder link: removed as a tree", [&] { return folder->remove_tree("folder-link").has_value(); }},
  };
  for (const Row& row : rows) EXPECT_TRUE(row.check()) << row.name;
  // The links are gone and the refused preserve left no "copy" behind.
  EXPECT_EQ(names_in(f), std::set<std::string>{"pipe"});
  EXPECT_EQ(names_in(dir / "victim-home"), std::set<std::string>{"secret"});
  EXPECT_EQ(test::read_file(dir / "victim-home" / "secret"), "secret");

  // Sub-folders others could change are refused, as every component is.
  fs::create_directory(f / "open");
  // Anyone may write to this folder, so its content could be changed by others while it is in use.
  fs::permissions(f / "open", fs::perms::all);
  auto open = folder->open_child("open");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text, "其他用户可以更改此文件夹（组或其他用户可写），已拒绝使用: " + (f / "open").string());
  // Only root can give files away to another user, so this part is left out in an ordinary run.
  if (::geteuid() == 0) {
    write_file(f / "theirs", "x");
    fs::create_directory(f / "their-folder");
    ASSERT_EQ(::chown((f / "theirs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((f / "their-folder").c_str(), 65534, 65534), 0);
    EXPECT_EQ(folder->owned_by_current_user("theirs"), false);
    // Another user's file can still be opened: ownership is reported, by name or by handle, and
    // judging it is left to the caller. A folder of another user is refused outright.
    auto theirs = folder->open_file("theirs", OpenMode::Read);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(folder->owned_by_current_user(*theirs, "theirs"), false);
    auto their_folder = folder->open_child("their-folder");
    ASSERT_FALSE(their_folder);
    EXPECT_EQ(their_folder.error().text,
              "其他用户可以更改此文件夹（属于其他用户），已拒绝使用: " + (f / "their-folder").string());
  }
  ::alarm(0);
}

// A parent of the opened folder renamed away and replaced by a link after the
// open: every operation still lands in the folder that was checked.
TEST(SafeFolderNames, AParentSwappedAfterTheOpenRedirectsNothing) {
  TempDir dir;
  // Has the same layout as the real folder, so an operation that looked up its path again would
  // succeed quietly in the wrong place.
  fs::create_directories(dir / "decoy" / "mods");
  auto folder = SafeFolder::open(dir / "game" / "mods", true, true);
  ASSERT_TRUE(folder);
  // The parent handle is also taken before the swap and must keep pointing to the real folder.
  auto game = folder->parent();
  ASSERT_TRUE(game);
  // From here on the path "game/mods" leads to the decoy, while the open handles still refer to
  // what is now "moved/mods".
  fs::rename(dir / "game", dir / "moved");
  fs::create_directory_symlink(dir / "decoy", dir / "game");

  auto file = folder->open_file("new", OpenMode::CreateNew);
  ASSERT_TRUE(file) << file.error().text;
  ASSERT_TRUE(folder->rename("new", *folder, "renamed", false));
  ASSERT_TRUE(folder->make_private_folder("backup"));
  auto backup = folder->open_child("backup");
  ASSERT_TRUE(backup);
  ASSERT_TRUE(folder->preserve("renamed", *backup, "kept"));
  // The same must hold for the parent: a file made through it lands beside "mods" in the moved
  // folder.
  auto beside = game->open_file("keloguard.dll", OpenMode::CreateNew);
  ASSERT_TRUE(beside) << beside.error().text;
  EXPECT_EQ(names_in(dir / "moved" / "mods"), (std::set<std::string>{"backup", "renamed"}));
  EXPECT_EQ(names_in(dir / "moved" / "mods" / "backup"), std::set<std::string>{"kept"});
  EXPECT_EQ(names_in(dir / "moved"), (std::set<std::string>{"keloguard.dll", "mods"}));
  // Removal must follow the handle too; by path it would look for these names in the decoy.
  ASSERT_TRUE(folder->remove_tree("backup"));
  ASSERT_TRUE(folder->remove_file("renamed"));
  EXPECT_EQ(folder->list().value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
  EXPECT_EQ(names_in(dir / "decoy"), std::set<std::string>{"mods"});
  // The decoy is as empty as it was made, so no operation reached it.
  EXPECT_EQ(names_in(dir / "decoy" / "mods"), std::set<std::string>{});
}
#endif

}  // namespace
}  // namespace kelo::platform
