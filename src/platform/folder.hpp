// Folders the launcher writes into, reached so that no other user can change
// them under it: every component of the path is opened from its parent's
// handle without following a link, and is asked on that handle who may change
// it, as OpenSSH's safe_path asks of every parent of a key file. The handles
// stay open for as long as the folder is in use. On Windows, a component that
// is a reparse point is refused and the handles are held without delete
// sharing, so no component can be renamed or removed meanwhile; who may write
// there is left to the folders' access lists, as for is_own_private.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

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

 private:
  struct Handles;
  std::filesystem::path path_;
  std::unique_ptr<Handles> handles_;
};

// Whether the file at the path (not following a link) is owned by this user,
// checked to be the very file `open` refers to; false for another owner.
[[nodiscard]] OsResult<bool> owned_by_current_user(const File& open, const std::filesystem::path& path);

// A player's words for a system error: 权限不足, 文件已存在, 不是文件夹, …,
// and the system's own text for anything the table does not name.
[[nodiscard]] std::string local_reason(const OsError& error);

}  // namespace kelo::platform
