// Names and folders: metadata of a name, renames, copies, removal, folder
// creation and listing, ownership checks, and paths as UTF-8 text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/file.hpp"

namespace kelo::platform {

// Metadata of the path itself; a link is reported as a Link, never followed.
[[nodiscard]] OsResult<FileInfo> file_info_no_follow(const std::filesystem::path& path);

// The final path of an existing file or folder, absolute, with every link resolved.
[[nodiscard]] OsResult<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Absolute form of a path (relative paths are taken from the current directory).
[[nodiscard]] OsResult<std::filesystem::path> absolute_path(const std::filesystem::path& path);

// Renames and removals refused because another program holds a file open
// (on Windows: without delete sharing, locked or mapped) are tried again for a
// few seconds, so a virus scanner or an indexer that lets go meanwhile is
// waited out; the refusal that remains then has in_use set where the system
// says so. POSIX lets a held file be renamed and removed: nothing is waited for.

// Renames, replacing an existing destination file.
[[nodiscard]] OsResult<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames, failing with already_exists when the destination exists.
[[nodiscard]] OsResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies a file's content onto a new or existing destination file.
// Puts the file `replacement` in place of the running program `program`, whose
// file is kept as `kept` (which must not exist). POSIX: `kept` becomes a second
// name of the program (or a copy), then the replacement is renamed over the
// program, so the name never goes missing. Windows, where a running program
// can be renamed but not replaced: the program is renamed to `kept`, then the
// replacement to the program's name (renamed back when that fails).
[[nodiscard]] OsResult<void> replace_running_program(const std::filesystem::path& replacement,
                                                     const std::filesystem::path& program,
                                                     const std::filesystem::path& kept);
[[nodiscard]] OsResult<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Keeps the regular file `from` (a link there is not followed) also under the
// new name `to`: a second name for the same file where the file system allows
// it (false), otherwise an exact copy with the same mode and modification time
// (true). `to` must not exist. A file that another program holds so that it
// could not be replaced (on Windows, open without delete sharing) is refused
// with in_use after the same wait, and nothing is made at `to`.
[[nodiscard]] OsResult<bool> preserve_file(const std::filesystem::path& from, const std::filesystem::path& to);
[[nodiscard]] OsResult<void> remove_file(const std::filesystem::path& path);
// Removes a folder and everything in it, without following links inside it.
[[nodiscard]] OsResult<void> remove_tree(const std::filesystem::path& path);
// Creates one folder; already_exists when the name is taken.
[[nodiscard]] OsResult<void> create_directory(const std::filesystem::path& path);
// Creates one folder that only its owner may enter; already_exists when the name is taken.
[[nodiscard]] OsResult<void> create_private_directory(const std::filesystem::path& path);
// Creates a folder and every missing parent; an existing folder is no error.
[[nodiscard]] OsResult<void> create_directories(const std::filesystem::path& path);
// Names of the entries of a folder (without "." and "..").
[[nodiscard]] OsResult<std::vector<std::string>> list_directory(const std::filesystem::path& path);
[[nodiscard]] OsResult<std::filesystem::path> current_directory();

// The per-user temporary folder.
[[nodiscard]] std::filesystem::path temp_directory();

// The folder programs keep the user's own data under: HOME here, %APPDATA%
// on Windows; nullopt when the variable is unset, empty or not valid UTF-8.
[[nodiscard]] std::optional<std::filesystem::path> user_data_folder();
// The current user owns the path (always true where ownership is not tracked).
[[nodiscard]] OsResult<bool> owned_by_current_user(const std::filesystem::path& path);
// Nobody but the file's owner may read or write it (the link itself is not followed).
[[nodiscard]] OsResult<bool> private_to_owner(const std::filesystem::path& path);
// Every file and folder this process creates from now on is private to its owner.
void create_private_files();

// Text of a path as UTF-8 (invalid parts replaced by U+FFFD).
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// The path named by UTF-8 text (a command-line argument, a typed folder, a
// name from list_directory). Paths are never built from narrow strings
// directly: on Windows those are read in the ANSI code page.
[[nodiscard]] std::filesystem::path path_from_text(std::string_view text);

}  // namespace kelo::platform
