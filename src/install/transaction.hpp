// The install transaction: the scan for earlier client jars and the move of
// staged files onto their targets, each in the staged file's own opened
// folder, with a backup that is restored on failure (or kept when it cannot
// be). Every file is a plain name in that folder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "install/staged_file.hpp"
#include "platform/folder.hpp"

namespace kelo {

// The names of earlier client jars in the mods folder that a jar named
// new_name replaces, sorted. The target itself (new_name, or on a folder that
// ignores case a name that differs only in case and is the same file) is not
// listed.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> find_replaced_client_jars(
    const platform::SafeFolder& mods, std::string_view new_name);

// One file of an install transaction: the staged file, the name of the target
// it is moved onto and the names of earlier files it replaces, all in the
// staged file's folder (so every move is a rename there).
struct StagedInstall {
  StagedFile staged;
  std::filesystem::path target;
  std::vector<std::filesystem::path> replaced;
};

// Puts every file in place or none: first each existing target is kept in a
// backup folder of its own folder (nothing has changed if that fails), then
// the staged files are moved onto their targets in order and the replaced
// files into the backups, which are removed at the end. When any move fails,
// everything moved so far is put back; when that fails too, the backup
// folders are kept and the first is named in the message. The staged files
// are consumed in every case. Before anything is made, backup folders of
// earlier runs that hold nothing to restore (see remove_spent_backups) are
// removed from those folders, while the files they name are still in place.
// A target that another program holds so that it cannot be replaced (the
// running game, on Windows) is refused, after a wait of a few seconds, with
// "请关闭游戏后重试" and its path, before any backup of it exists.
[[nodiscard]] std::expected<void, std::string> install_staged_files(std::vector<StagedInstall> files);

// The same for a single file.
[[nodiscard]] std::expected<void, std::string> install_staged_file(StagedFile staged,
                                                                   const std::filesystem::path& target,
                                                                   const std::vector<std::filesystem::path>& replaced);

#ifdef KELO_INSTALL_TEST_SEAMS
// Only in the tests' own build of this library: runs when a transaction has
// failed after it began moving files and before its rollback puts anything
// back, so that a test can put a real obstacle in the rollback's way. Empty
// (nothing runs) by default.
void set_before_rollback(std::function<void()> hook);
#endif

}  // namespace kelo
