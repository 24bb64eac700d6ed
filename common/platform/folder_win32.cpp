// SafeFolder on Windows: each component opened as a handle with
// FILE_FLAG_OPEN_REPARSE_POINT (a reparse point is refused, the twin of
// O_NOFOLLOW) and without delete sharing, so that no component can be renamed
// or removed while the folder is in use; missing components made with
// CreateDirectoryW. Who may write to a folder is left to its access list.
// The operations on names inside the folder go by the folder's path joined
// with the name (see folder.hpp), through the guarded calls of fs.hpp and
// file.hpp, which never follow a reparse point at the name.
// windows.h, with the oldest supported system declared, comes first.
#include "platform/win32_internal.hpp"

#include <array>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "platform/win32_detail.hpp"

namespace kelo::platform {
namespace fs = std::filesystem;

struct SafeFolder::Handles {
  std::vector<HANDLE> handles;
  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    for (HANDLE h : handles) ::CloseHandle(h);
  }
};

SafeFolder::SafeFolder() : handles_(std::make_unique<Handles>()) {}
SafeFolder::SafeFolder(SafeFolder&&) noexcept = default;
SafeFolder& SafeFolder::operator=(SafeFolder&&) noexcept = default;
SafeFolder::~SafeFolder() = default;

namespace {

std::string system_text(DWORD err) { return std::system_category().message(static_cast<int>(err)); }

// Empty for a code without words of its own.
std::string reason_for(DWORD err) {
  switch (err) {
    case ERROR_ACCESS_DENIED: return "权限不足";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return "文件已存在";
    case ERROR_DIRECTORY: return "不是文件夹";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "磁盘空间不足";
    case ERROR_WRITE_PROTECT: return "只读文件系统";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "路径不存在";
    case ERROR_FILENAME_EXCED_RANGE: return "路径过长";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return "文件正被占用";
    default: return {};
  }
}

FolderError os_failure(const fs::path& component, DWORD err) {
  FolderError e;
  e.component = component;
  std::string reason = reason_for(err);
  e.text = (reason.empty() ? system_text(err) : reason) + ": " + path_text(component);
  return e;
}

HANDLE open_component(const fs::path& path) {
  return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

std::expected<SafeFolder, FolderError> SafeFolder::open(const fs::path& path, bool create, bool writable) {
  fs::path absolute = path;
  if (!absolute.is_absolute()) {
    auto made = absolute_path(path);
    if (!made) return std::unexpected(FolderError{"无法读取当前文件夹: " + made.error().text, path, false});
    absolute = *made;
  }
  absolute = absolute.lexically_normal();
  // "a/mods/" and "a/mods/." name "a/mods".
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  SafeFolder folder;
  folder.path_ = absolute;
  fs::path walked = absolute.root_path();
  for (const fs::path& part : absolute.relative_path()) {
    if (part.empty() || part == ".") continue;
    walked /= part;
    HANDLE h = open_component(walked);
    if (h == INVALID_HANDLE_VALUE && create &&
        (::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND)) {
      if (!::CreateDirectoryW(walked.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return std::unexpected(os_failure(walked, ::GetLastError()));
      }
      h = open_component(walked);
    }
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(os_failure(walked, ::GetLastError()));
    folder.handles_->handles.push_back(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(os_failure(walked, ::GetLastError()));
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      FolderError e;
      e.component = walked;
      e.unsafe = true;
      e.text = "其他用户可以更改此文件夹（是链接），已拒绝使用: " + path_text(walked);
      return std::unexpected(e);
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return std::unexpected(os_failure(walked, ERROR_DIRECTORY));
    }
  }
  // Whether the folder takes writes shows when the install lock is made in it
  // (the read-only attribute of a folder does not stop writes into it).
  (void)writable;
  return folder;
}

namespace {

// One plain component: not empty, not "." or "..", without a separator or a
// stream (":") in it.
bool plain_name(const fs::path& name) {
  const std::wstring& text = name.native();
  return !text.empty() && text != L"." && text != L".." && text.find_first_of(L"/\\:") == std::wstring::npos;
}

}  // namespace

OsError invalid_name_error() {
  OsError e = win32::os_error(ERROR_INVALID_NAME);
  e.text = "not a plain name inside the folder";
  return e;
}

std::expected<SafeFolder, FolderError> SafeFolder::parent() const {
  // Every component stays held by this folder, so walking the chain again
  // reaches the same folders.
  const fs::path up = path_.has_relative_path() ? path_.parent_path() : path_;
  return SafeFolder::open(up, false, false);
}

std::expected<SafeFolder, FolderError> SafeFolder::open_child(const fs::path& name, bool create, bool writable) const {
  if (!plain_name(name)) return std::unexpected(os_failure(path_ / name, ERROR_INVALID_NAME));
  return SafeFolder::open(path_ / name, create, writable);
}

OsResult<File> SafeFolder::open_file(const fs::path& name, OpenMode mode) const {
  if (!plain_name(name)) return std::unexpected(invalid_name_error());
  return File::open_regular(path_ / name, mode);
}

OsResult<FileInfo> SafeFolder::info(const fs::path& name) const {
  if (!plain_name(name)) return std::unexpected(invalid_name_error());
  return file_info_no_follow(path_ / name);
}

OsResult<bool> SafeFolder::owned_by_current_user(const File& open, const fs::path& name) const {
  if (!plain_name(name)) return std::unexpected(invalid_name_error());
  return platform::owned_by_current_user(open, path_ / name);
}

OsResult<bool> SafeFolder::owned_by_current_user(const fs::path& name) const {
  if (!plain_name(name)) return std::unexpected(invalid_name_error());
  return platform::owned_by_current_user(path_ / name);
}

OsResult<void> SafeFolder::rename(const fs::path& from, const SafeFolder& into, const fs::path& to,
                                  bool replace) const {
  if (!plain_name(from) || !plain_name(to)) return std::unexpected(invalid_name_error());
  return replace ? rename_replace(path_ / from, into.path_ / to) : rename_no_replace(path_ / from, into.path_ / to);
}

OsResult<bool> SafeFolder::preserve(const fs::path& from, const SafeFolder& into, const fs::path& to) const {
  if (!plain_name(from) || !plain_name(to)) return std::unexpected(invalid_name_error());
  return preserve_file(path_ / from, into.path_ / to);
}

namespace {

// FILE_RENAME_INFO as FileRenameInfoEx (22) takes it: Flags in place of
// ReplaceIfExists (MinGW declares only the older layout).
struct RenameInfoEx {
  DWORD flags;
  HANDLE root;
  DWORD name_length;
  WCHAR name[1];
};
constexpr DWORD RENAME_REPLACE_IF_EXISTS = 0x1;
constexpr DWORD RENAME_POSIX_SEMANTICS = 0x2;
constexpr auto RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Whether the failure of a rename with POSIX semantics means that the system
// or the file system has none (rather than a real refusal).
bool lacks_posix_rename(DWORD err) {
  return err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION ||
         err == ERROR_CALL_NOT_IMPLEMENTED;
}

// One replacing rename of the file `from` onto `to`, which may be a running
// image (its section keeps the old file alive under no name): 0, or the
// system's error code.
DWORD posix_rename(const fs::path& from, const fs::path& to) {
  HANDLE raw = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return ::GetLastError();
  win32::Handle h(raw);
  const std::wstring target = to.wstring();
  std::vector<std::uint8_t> storage(sizeof(RenameInfoEx) + target.size() * sizeof(WCHAR));
  auto* info = reinterpret_cast<RenameInfoEx*>(storage.data());
  info->flags = RENAME_REPLACE_IF_EXISTS | RENAME_POSIX_SEMANTICS;
  info->root = nullptr;
  info->name_length = static_cast<DWORD>(target.size() * sizeof(WCHAR));
  std::memcpy(info->name, target.data(), info->name_length);
  if (!::SetFileInformationByHandle(h.h, RENAME_INFO_EX, info, static_cast<DWORD>(storage.size()))) {
    return ::GetLastError();
  }
  return 0;
}

}  // namespace

OsResult<void> SafeFolder::rename_over_program(const fs::path& from, const fs::path& to, const fs::path& aside,
                                               const fs::path& note, std::string_view note_text) const {
  for (const auto* name : {&from, &to, &aside, &note}) {
    if (!plain_name(*name)) return std::unexpected(invalid_name_error());
  }
  const DWORD renamed = posix_rename(path_ / from, path_ / to);
  if (renamed == 0) return {};
  if (!lacks_posix_rename(renamed)) return std::unexpected(win32::os_error(renamed));
  // No POSIX renames here: the running program's file can be renamed but not
  // replaced, so its name is free for a moment. The note says what to do
  // should the launcher be stopped in that moment.
  if (auto written = write_whole_file(path_ / note, note_text); !written) return std::unexpected(written.error());
  if (auto moved = rename_no_replace(path_ / to, path_ / aside); !moved) {
    (void)platform::remove_file(path_ / note);
    return std::unexpected(moved.error());
  }
  if (auto moved = rename_no_replace(path_ / from, path_ / to); !moved) {
    if (rename_no_replace(path_ / aside, path_ / to)) (void)platform::remove_file(path_ / note);
    return std::unexpected(moved.error());
  }
  (void)platform::remove_file(path_ / note);
  (void)platform::remove_file(path_ / aside);
  return {};
}

OsResult<bool> SafeFolder::rename_over_program_at_once(const fs::path& from, const fs::path& to) const {
  if (!plain_name(from) || !plain_name(to)) return std::unexpected(invalid_name_error());
  const DWORD renamed = posix_rename(path_ / from, path_ / to);
  if (renamed == 0) return true;
  if (lacks_posix_rename(renamed)) return false;
  return std::unexpected(win32::os_error(renamed));
}

OsResult<void> SafeFolder::flush_to_device() const { return {}; }

OsResult<void> SafeFolder::remove_file(const fs::path& name) const {
  if (!plain_name(name)) return std::unexpected(invalid_name_error());
  return platform::remove_file(path_ / name);
}

OsResult<void> SafeFolder::remove_folder(const fs::path& name) const {
  if (!plain_name(name)) return std::unexpected(invalid_name_error());
  // A junction at the name is removed itself, never what it points to.
  const fs::path path = path_ / name;
  return win32::retry_while_held(
      [&]() -> OsResult<void> {
        if (!::RemoveDirectoryW(path.c_str())) return std::unexpected(win32::last_error());
        return {};
      },
      path);
}

OsResult<void> SafeFolder::remove_tree(const fs::path& name) const {
  if (!plain_name(name)) return std::unexpected(invalid_name_error());
  return platform::remove_tree(path_ / name);
}

OsResult<void> SafeFolder::make_private_folder(const fs::path& name) const {
  if (!plain_name(name)) return std::unexpected(invalid_name_error());
  return create_private_directory(path_ / name);
}

OsResult<std::vector<std::string>> SafeFolder::list() const { return list_directory(path_); }

OsResult<bool> owned_by_current_user(const File& open, const fs::path& path) {
  auto named = file_info_no_follow(path);
  if (!named) return std::unexpected(named.error());
  auto info = open.info();
  if (!info) return std::unexpected(info.error());
  if (info->device != named->device || info->index != named->index) {
    OsError e;
    e.text = "the file was replaced while it was opened";
    e.not_regular = true;
    return std::unexpected(e);
  }
  // The owner of a file on Windows: the same check as is_own_private.
  return open.is_own_private();
}

std::string local_reason(const OsError& error) {
  // A failure the system did not number keeps its own text (as on POSIX).
  if (error.code == 0) return error.text;
  std::string reason = reason_for(error.code);
  return reason.empty() ? error.text : reason;
}

}  // namespace kelo::platform
