// Folders the launcher writes into, reached so that no other user can change
// them under it: every component of the path is opened from its parent's
// handle without following a link, and is asked on that handle who may change
// it, as OpenSSH's safe_path asks of every parent of a key file. The handles
// stay open for as long as the folder is in use. On Windows, a component that
// is a reparse point is refused and the handles are held without delete
// sharing, so no component can be renamed or removed meanwhile; who may write
// there is left to the folders' access lists, as for is_own_private.
//
// Every later operation on a name inside the folder goes through the folder
// object. On POSIX it is made relative to the folder's own handle (openat,
// renameat, unlinkat, mkdirat, fstatat, never following a link at the name),
// so a parent swapped after the check cannot redirect it. On Windows it goes
// by the folder's path joined with the name: the chain's handles are held
// without delete sharing, so no component on the way can be renamed or
// removed meanwhile, and a reparse point at the name is still refused.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/file.hpp"

namespace kelo::platform {

struct FolderError {
  std::string text;                 // the whole message, in Chinese, naming the component
  std::filesystem::path component;  // the component that failed
  bool unsafe = false;              // another user could change the component
};

class SafeFolder {
 public:
  // Opens the folder at `path` (relative paths from the current folder;
  // "." and ".." taken lexically), creating missing components when `create`
  // is set. A component must be a folder, not a link, owned by this user or
  // the administrator, and not writable by group or others unless its sticky
  // bit is set. With `writable`, the folder must also be writable by this
  // process.
  [[nodiscard]] static std::expected<SafeFolder, FolderError> open(const std::filesystem::path& path, bool create,
                                                                   bool writable);

  SafeFolder();
  SafeFolder(SafeFolder&&) noexcept;
  SafeFolder& operator=(SafeFolder&&) noexcept;
  SafeFolder(const SafeFolder&) = delete;
  SafeFolder& operator=(const SafeFolder&) = delete;
  ~SafeFolder();

  // The absolute, lexically normal path that was opened.
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // The folder this one lies in, from the same checked chain (a root is its
  // own parent).
  [[nodiscard]] std::expected<SafeFolder, FolderError> parent() const;
  // A folder inside this one, held and checked as every component of the chain;
  // `create` and `writable` as for open.
  [[nodiscard]] std::expected<SafeFolder, FolderError> open_child(const std::filesystem::path& name,
                                                                  bool create = false, bool writable = false) const;

  // Operations on one name inside the folder. A name is one plain component:
  // "", ".", ".." and names with a separator fail with invalid_name_error().
  //
  // Opens a file as File::open_regular does (a link at the name is not
  // followed, only a regular file is opened, the open never waits on a pipe).
  [[nodiscard]] OsResult<File> open_file(const std::filesystem::path& name, OpenMode mode) const;
  // Metadata of the name itself; a link is reported as a Link.
  [[nodiscard]] OsResult<FileInfo> info(const std::filesystem::path& name) const;
  // Whether the file at the name (not following a link) is this user's own,
  // checked to be the very file `open` refers to (as the free function).
  [[nodiscard]] OsResult<bool> owned_by_current_user(const File& open, const std::filesystem::path& name) const;
  // Whether the name itself (not following a link) belongs to this user.
  [[nodiscard]] OsResult<bool> owned_by_current_user(const std::filesystem::path& name) const;
  // Renames `from` in this folder to `to` in `into` (this folder or another
  // SafeFolder, such as a child). Without `replace`, an existing `to` fails
  // with already_exists and is left alone.
  [[nodiscard]] OsResult<void> rename(const std::filesystem::path& from, const SafeFolder& into,
                                      const std::filesystem::path& to, bool replace) const;
  // As platform::preserve_file: `from` here also under the new name `to` in
  // `into`, as a second name (false) or an exact copy (true).
  [[nodiscard]] OsResult<bool> preserve(const std::filesystem::path& from, const SafeFolder& into,
                                        const std::filesystem::path& to) const;
  // Renames `from` onto `to` in this folder, where `to` may be the file of a
  // running program (which keeps running from its old file). Where the
  // system can (POSIX; Windows 10 1709 and later with POSIX-semantics
  // renames), one replacing rename: the name holds the old file or the new
  // one at every moment. Otherwise (older Windows, Wine, FAT volumes) `to` is
  // moved to `aside` first, then `from` onto `to`; while the name is missing
  // the file `note` holds `note_text`, and is removed once the name is back.
  [[nodiscard]] OsResult<void> rename_over_program(const std::filesystem::path& from, const std::filesystem::path& to,
                                                   const std::filesystem::path& aside,
                                                   const std::filesystem::path& note, std::string_view note_text) const;
  // The one-step half of rename_over_program: renames `from` onto `to` in one
  // replacing rename where the system can while `to` is a running program's
  // file (true), and changes nothing where it cannot (false: older Windows,
  // Wine, FAT volumes). Whatever the system, a `to` that no process holds
  // open is replaced in one step by rename(from, *this, to, true).
  [[nodiscard]] OsResult<bool> rename_over_program_at_once(const std::filesystem::path& from,
                                                           const std::filesystem::path& to) const;
  // Writes the folder's own entries (renames, new names) to the device, so
  // that they survive a power cut. Nothing to do on Windows, where NTFS logs
  // them itself.
  [[nodiscard]] OsResult<void> flush_to_device() const;
  // Removes a file (a link is removed itself); a folder is refused.
  [[nodiscard]] OsResult<void> remove_file(const std::filesystem::path& name) const;
  // Removes an empty folder.
  [[nodiscard]] OsResult<void> remove_folder(const std::filesystem::path& name) const;
  // Removes a small folder tree of the launcher's own (a backup folder),
  // never following a link inside it; a missing name is no error. On Windows
  // a folder still held open (as a SafeFolder) stays until it is closed.
  [[nodiscard]] OsResult<void> remove_tree(const std::filesystem::path& name) const;
  // Makes a folder only its owner may enter; already_exists when the name is taken.
  [[nodiscard]] OsResult<void> make_private_folder(const std::filesystem::path& name) const;
  // The names in the folder (without "." and "..").
  [[nodiscard]] OsResult<std::vector<std::string>> list() const;

 private:
  struct Handles;
  std::filesystem::path path_;
  std::unique_ptr<Handles> handles_;
};

// The failure of a folder operation given a name that is not one plain component.
[[nodiscard]] OsError invalid_name_error();

// Whether the file at the path (not following a link) is owned by this user,
// checked to be the very file `open` refers to; false for another owner.
[[nodiscard]] OsResult<bool> owned_by_current_user(const File& open, const std::filesystem::path& path);

// A player's words for a system error: 权限不足, 文件已存在, 不是文件夹, …,
// and the system's own text for anything the table does not name.
[[nodiscard]] std::string local_reason(const OsError& error);

}  // namespace kelo::platform
