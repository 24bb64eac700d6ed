// The Win32 platform layer's own rules: the reparse-tag decision, argument
// quoting, UTF-16 text, the extended-length canonical path, sharing modes,
// the replacement of a running program's file and the mods folder under
// APPDATA.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "platform/file.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/win32_detail.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace kelo::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Tag values as the system defines them (winnt.h); Wine cannot create these
// reparse points, so the decision is held to the table here.
TEST(Win32Platform, ReparseTagDecidesWhatIsALink) {
  // The folder bit and the reparse bit are separate attributes, so rows combine them with OR: a
  // junction carries both, a file link only the reparse bit.
  constexpr std::uint32_t reparse = FILE_ATTRIBUTE_REPARSE_POINT;
  constexpr std::uint32_t dir = FILE_ATTRIBUTE_DIRECTORY;
  struct Row {
    const char* name;
    std::uint32_t attributes;
    std::uint32_t tag;
    FileKind kind;
  };
  // The reparse attribute decides first whether the tag counts at all, which is why the last row
  // is Regular despite its symbolic link tag. With the attribute set, bit 0x20000000 of the tag
  // makes a link: 0xA000000C (symbolic link) has it, 0x9000001A does not, so the cloud rows fall
  // back to the directory bit.
  const Row rows[] = {
      {"plain file", FILE_ATTRIBUTE_ARCHIVE, 0, FileKind::Regular},
      {"plain folder", dir, 0, FileKind::Directory},
      {"file symbolic link", reparse, IO_REPARSE_TAG_SYMLINK, FileKind::Link},
      {"folder symbolic link", reparse | dir, IO_REPARSE_TAG_SYMLINK, FileKind::Link},
      {"junction", reparse | dir, IO_REPARSE_TAG_MOUNT_POINT, FileKind::Link},
      {"deduplicated file", reparse, IO_REPARSE_TAG_DEDUP, FileKind::Regular},
      {"cloud file", reparse, 0x9000001Au, FileKind::Regular},
      {"cloud folder", reparse | dir, 0x9000001Au, FileKind::Directory},
      {"app execution alias", reparse, 0x8000001Bu, FileKind::Regular},
      {"any name surrogate", reparse, 0x20000000u, FileKind::Link},
      {"surrogate bit without reparse attribute", FILE_ATTRIBUTE_ARCHIVE, IO_REPARSE_TAG_SYMLINK, FileKind::Regular},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(win32::kind_from_attributes(row.attributes, row.tag), row.kind) << row.name;
  }
}

// Each row is checked twice: against the exact expected text, then by splitting the result again,
// so a mistake in the table itself would show up too.
TEST(Win32Platform, ArgumentsQuotedAsTheCommandLineIsSplit) {
  struct Row {
    std::wstring arg;
    std::wstring quoted;
  };
  // Backslashes are doubled only in front of a quote, including the closing one. Two backslashes
  // and a quote inside an argument become five backslashes and a quote: four for the pair, one to
  // escape the quote. The last row needs no quotes, so its trailing backslash stays single. An
  // empty argument needs its pair of quotes or it would vanish from the command line.
  const Row rows[] = {
      {L"plain", L"plain"},
      {L"", L"\"\""},
      {L"two words", L"\"two words\""},
      {L"C:\\Program Files\\x\\", L"\"C:\\Program Files\\x\\\\\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
      {L"C:\\no\\space\\", L"C:\\no\\space\\"},
  };
  for (const auto& row : rows) {
    const std::wstring quoted = win32::quote_argument(row.arg);
    EXPECT_EQ(quoted, row.quoted);
    // The system's own splitter gives the argument back.
    int count = 0;
    // The splitter reads the first word as the program name under different rules, so a dummy one
    // puts the argument at index 1.
    const std::wstring line = L"prog " + quoted;
    wchar_t** split = ::CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(split, nullptr);
    // An unquoted space would give three parts here; stopping also keeps split[1] within the
    // array.
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::wstring(split[1]), row.arg);
    ::LocalFree(split);
  }
}

TEST(Win32Platform, Utf16TextWithUnpairedSurrogates) {
  bool valid = false;
  // The second character takes two UTF-16 units, which must join into one four-byte UTF-8
  // sequence.
  EXPECT_EQ(win32::utf8_from_wide(L"\u4e2d\U0001F600", &valid), "\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_TRUE(valid);
  // A lone low surrogate becomes U+FFFD (EF BF BD) and its neighbours survive. The expected
  // literal is split because a hex escape would otherwise take the following b as another digit.
  EXPECT_EQ(win32::utf8_from_wide(std::wstring(L"a") + wchar_t(0xDC00) + L"b", &valid),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_FALSE(valid);
  // Here a high surrogate ends the string, so there is no next unit to pair it with.
  EXPECT_EQ(win32::utf8_from_wide(std::wstring(L"x") + wchar_t(0xD83D), &valid), "x\xEF\xBF\xBD");
  EXPECT_FALSE(valid);
  EXPECT_EQ(win32::wide_from_utf8("\xE4\xB8\xAD"), L"\u4e2d");
}

TEST(Win32Platform, CanonicalPathIsExtendedLength) {
  TempDir dir;
  fs::create_directory(dir / "Mods");
  // The request differs from the stored name in case and has a dot component, so both must be
  // resolved.
  auto canonical = canonical_path(dir / "." / "mods");
  ASSERT_TRUE(canonical);
  const std::wstring text = canonical->native();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind(L"\\\\?\\", 0), 0u) << path_text(*canonical);
  // The name as stored, whatever case it was asked for by.
  EXPECT_EQ(canonical->filename().native(), L"Mods");
  // A path that already has the prefix must come back unchanged, without a second one.
  auto again = canonical_path(*canonical);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *canonical);
}

TEST(Win32Platform, OpenFilesMayBeRenamedAndDeletedMeanwhile) {
  TempDir dir;
  write_file(dir / "held", "content");
  auto held = File::open(dir / "held", OpenMode::Read);
  ASSERT_TRUE(held);
  // The first handle is still open, so this works only if the file was opened with delete sharing.
  ASSERT_TRUE(rename_no_replace(dir / "held", dir / "moved"));
  std::array<std::uint8_t, 7> buffer{};
  auto n = held->read(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 7u);
  // The reader is still open as well, so each of the two opens has to permit the other's access.
  auto writer = File::open(dir / "moved", OpenMode::ReadWrite);
  ASSERT_TRUE(writer);
  EXPECT_TRUE(remove_file(dir / "moved"));

  // The guarded opens of the install steps share the same way: a staged file
  // held open is moved onto its target, as the install transaction does.
  auto staged = File::open_regular(dir / "staged", OpenMode::CreateNew);
  ASSERT_TRUE(staged) << staged.error().text;
  // The buffer still holds the seven bytes read above, hence the size of 7 expected at the end.
  ASSERT_TRUE(staged->write_all(buffer));
  EXPECT_TRUE(rename_replace(dir / "staged", dir / "target"));
  auto target = File::open_regular(dir / "target", OpenMode::Read);
  ASSERT_TRUE(target) << target.error().text;
  EXPECT_EQ(target->info()->size, 7u);
}

// The swap of a launcher update: while the program runs from its file, a
// second name keeps that file, and the new file takes the program's name
// (in one step where the system can, else by moving the running file aside
// with a note written for that moment). The program runs on throughout, and
// the name holds a runnable file at the end.
TEST(Win32Platform, ARunningProgramsFileIsReplaced) {
  TempDir dir;
  const fs::path probe = fs::path(KELO_BIN_DIR) / "kelo-platform-probe.exe";
  fs::copy_file(probe, dir / "prog.exe");
  write_file(dir / "new.exe", "new program");
  ASSERT_TRUE(start_program(path_text(dir / "prog.exe"), {"wait", path_text(dir / "release")}));
  for (int i = 0; i < 600 && !fs::exists(dir / "release.up"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(dir / "release.up"));

  auto folder = SafeFolder::open(dir.path(), false, true);
  ASSERT_TRUE(folder) << folder.error().text;
  auto kept = folder->preserve("prog.exe", *folder, "prog.exe.old");
  ASSERT_TRUE(kept) << kept.error().text;
  auto swapped = folder->rename_over_program("new.exe", "prog.exe", "prog.exe.aside", "prog.exe.note", "note");
  ASSERT_TRUE(swapped) << swapped.error().text;
  EXPECT_EQ(test::read_file(dir / "prog.exe"), "new program");
  EXPECT_EQ(test::read_file(dir / "prog.exe.old"), test::read_file(probe));
  EXPECT_FALSE(fs::exists(dir / "prog.exe.note"));
  EXPECT_FALSE(fs::exists(dir / "new.exe"));

  // And back, as a rollback does, while the old program still runs.
  auto back = folder->rename_over_program("prog.exe.old", "prog.exe", "prog.exe.aside2", "prog.exe.note", "note");
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(test::read_file(dir / "prog.exe"), test::read_file(probe));
  write_file(dir / "release", "");
  auto rerun = run_program_capture(path_text(dir / "prog.exe"), {"touch", path_text(dir / "touched")});
  ASSERT_TRUE(rerun) << rerun.error().text;
  EXPECT_EQ(rerun->exit_code, 0);
}

// The hand-over of a launcher update where the running program's file cannot
// be replaced in one step (Wine): the one-step rename says so and changes
// nothing, the program is watched by its handle until it ends, and then its
// file, still kept under a second name, takes the new file in one replacing
// rename. Where the system can (Windows 10 1709 and later), the one step
// does it while the program runs.
TEST(Win32Platform, ARunningProgramsFileIsReplacedAtOnceOrOnceItHasEnded) {
  TempDir dir;
  const fs::path probe = fs::path(KELO_BIN_DIR) / "kelo-platform-probe.exe";
  fs::copy_file(probe, dir / "prog.exe");
  write_file(dir / "new.exe", "new program");
  ASSERT_TRUE(start_program(path_text(dir / "prog.exe"), {"wait", path_text(dir / "release")}));
  std::string id;
  for (int i = 0; i < 600 && id.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fs::exists(dir / "release.up")) id = test::read_file(dir / "release.up");
  }
  ASSERT_FALSE(id.empty());
  auto watched = WatchedProcess::open(static_cast<std::uint32_t>(std::stoul(id)));
  ASSERT_TRUE(watched) << watched.error().text;
  EXPECT_FALSE(watched->wait_for_end(std::chrono::milliseconds(0)));

  auto folder = SafeFolder::open(dir.path(), false, true);
  ASSERT_TRUE(folder) << folder.error().text;
  auto kept = folder->preserve("prog.exe", *folder, "prog.exe.old");
  ASSERT_TRUE(kept) << kept.error().text;
  auto at_once = folder->rename_over_program_at_once("new.exe", "prog.exe");
  ASSERT_TRUE(at_once) << at_once.error().text;
  if (!*at_once) {
    EXPECT_EQ(test::read_file(dir / "prog.exe"), test::read_file(probe));
    EXPECT_EQ(test::read_file(dir / "new.exe"), "new program");
    write_file(dir / "release", "");
    EXPECT_TRUE(watched->wait_for_end(std::chrono::seconds(30)));
    auto renamed = folder->rename("new.exe", *folder, "prog.exe", true);
    ASSERT_TRUE(renamed) << renamed.error().text;
  } else {
    write_file(dir / "release", "");
    EXPECT_TRUE(watched->wait_for_end(std::chrono::seconds(30)));
  }
  EXPECT_EQ(test::read_file(dir / "prog.exe"), "new program");
  EXPECT_EQ(test::read_file(dir / "prog.exe.old"), test::read_file(probe));
  EXPECT_FALSE(fs::exists(dir / "new.exe"));
}

// A file another program holds without delete sharing (as the running game
// holds its jar and fonts) cannot be renamed, replaced, removed or kept under
// a second name meanwhile. Each of these waits for the holder: one that lets
// go within the wait is no failure; one that does not gets the refusal, and
// the file is as it was, with nothing at the second name.
TEST(Win32Platform, FilesHeldWithoutDeleteSharingAreWaitedFor) {
  struct Case {
    const char* what;
    std::function<OsResult<void>(const fs::path& dir)> step;
    const char* target_after;  // the file's content at its name afterwards, or nullptr when it is gone
    bool in_folder = false;    // the held file lies in the folder "tree"
    bool says_in_use = false;  // the refusal has in_use set
  };
  const std::vector<Case> cases{
      {"rename onto it", [](const fs::path& d) { return rename_replace(d / "staged", d / "held"); }, "new"},
      {"rename it away", [](const fs::path& d) { return rename_no_replace(d / "held", d / "moved"); }, nullptr},
      {"remove it", [](const fs::path& d) { return remove_file(d / "held"); }, nullptr},
      {"remove its folder's tree", [](const fs::path& d) { return remove_tree(d / "tree"); }, nullptr, true},
      {"keep a second name",
       [](const fs::path& d) -> OsResult<void> {
         auto kept = preserve_file(d / "held", d / "second");
         if (!kept) return std::unexpected(kept.error());
         return {};
       },
       "old", false, true},
  };
  auto hold = [](const fs::path& path) {
    return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool tree = c.in_folder;
    TempDir dir;
    fs::create_directory(dir / "tree");
    const fs::path held_path = tree ? dir / "tree" / "held" : dir / "held";
    write_file(held_path, "old");
    write_file(dir / "staged", "new");

    // Let go within the wait.
    HANDLE held = hold(held_path);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread holder([held] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ::CloseHandle(held);
    });
    auto done = c.step(dir.path());
    holder.join();
    EXPECT_TRUE(done) << done.error().text;
    if (tree) {
      EXPECT_FALSE(fs::exists(dir / "tree"));
    } else if (c.target_after == nullptr) {
      EXPECT_FALSE(fs::exists(held_path));
    } else {
      EXPECT_EQ(test::read_file(held_path), c.target_after);
    }

    // Held throughout: refused, nothing changed.
    fs::remove_all(dir / "tree");
    fs::create_directory(dir / "tree");
    fs::remove(dir / "moved");
    fs::remove(dir / "second");
    write_file(held_path, "old");
    write_file(dir / "staged", "new");
    held = hold(held_path);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto refused = c.step(dir.path());
    ::CloseHandle(held);
    ASSERT_FALSE(refused);
    EXPECT_EQ(test::read_file(held_path), "old");
    EXPECT_FALSE(fs::exists(dir / "moved"));
    EXPECT_FALSE(fs::exists(dir / "second"));
    if (c.says_in_use) {
      EXPECT_TRUE(refused.error().in_use) << refused.error().text;
    }
  }
}

TEST(Win32Platform, ErrorTextsComeFromTheSystem) {
  TempDir dir;
  auto missing = File::open(dir / "missing", OpenMode::Read);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found);
  EXPECT_FALSE(missing.error().text.empty());
  EXPECT_EQ(missing.error().text.find("Windows error"), std::string::npos) << missing.error().text;
  // System messages normally end in a line break, which must be gone before the text is used in a
  // longer message.
  EXPECT_NE(missing.error().text.back(), '\n');
}

TEST(Win32Platform, ProgramOutputAndExitCode) {
  // The program is found in the system folder; its arguments arrive whole.
  auto echoed = run_program_capture("cmd", {"/c", "echo two words"});
  ASSERT_TRUE(echoed) << echoed.error().text;
  EXPECT_EQ(echoed->exit_code, 0);
  EXPECT_EQ(echoed->out, "two words\r\n");
  auto failed = run_program_capture("cmd", {"/c", "exit 3"});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code, 3);
  auto missing = run_program_capture("kelo-no-such-program-here", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found);

  // A file that is no program: the system's text names it, never "%1".
  TempDir dir;
  write_file(dir / "bad.exe", "not a program at all");
  auto awaited = start_and_await_report(dir / "bad.exe", {}, std::chrono::seconds(5));
  ASSERT_FALSE(awaited);
  EXPECT_EQ(awaited.error().text.find("%1"), std::string::npos) << awaited.error().text;
  auto captured = run_program_capture(path_text(dir / "bad.exe"), {});
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().text.find("%1"), std::string::npos) << captured.error().text;
}

TEST(Win32Platform, UserDataFolderIsAppData) {
  const auto saved = environment("APPDATA");
  struct Row {
    const wchar_t* value;  // nullptr: unset
    std::string folder;
  };
  const Row rows[] = {
      {L"C:\\Users\\a\\AppData\\Roaming", "C:\\Users\\a\\AppData\\Roaming"},
      {L"D:\\\u7528\u6237", "D:\\\xE7\x94\xA8\xE6\x88\xB7"},
      {L"", ""},
      {nullptr, ""},
      {L"C:\\bad\xD800", ""},
  };
  for (const auto& row : rows) {
    ::SetEnvironmentVariableW(L"APPDATA", row.value);
    const auto folder = user_data_folder();
    EXPECT_EQ(folder ? path_text(*folder) : std::string(), row.folder);
  }
  if (saved) ::SetEnvironmentVariableW(L"APPDATA", win32::wide_from_utf8(*saved).c_str());
}

}  // namespace
}  // namespace kelo::platform
