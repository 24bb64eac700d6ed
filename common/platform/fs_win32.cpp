// Names and folders on Windows.
// windows.h, with the oldest supported system declared, comes first.
#include "platform/win32_internal.hpp"

#include <array>
#include <cstring>
#include <mutex>

#include "platform/console.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/library.hpp"
#include "platform/process.hpp"
#include "platform/win32_detail.hpp"

namespace kelo::platform {
namespace fs = std::filesystem;
using namespace win32;  // NOLINT(google-build-using-namespace)

OsResult<FileInfo> file_info_no_follow(const fs::path& path) {
  auto h = open_no_follow(path, FILE_READ_ATTRIBUTES);
  if (!h) return std::unexpected(h.error());
  Handle owned(*h);
  return info_of_handle(owned.h);
}

OsResult<fs::path> canonical_path(const fs::path& path) {
  HANDLE raw = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  Handle h(raw);
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h.h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::unexpected(last_error());
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(n);
  }
}

OsResult<fs::path> absolute_path(const fs::path& path) {
  if (path.empty()) return std::unexpected(os_error(ERROR_INVALID_NAME));
  const DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return std::unexpected(last_error());
  std::wstring buffer(n, L'\0');
  const DWORD m = ::GetFullPathNameW(path.c_str(), n, buffer.data(), nullptr);
  if (m == 0 || m >= n) return std::unexpected(last_error());
  buffer.resize(m);
  return fs::path(buffer);
}

namespace {

OsResult<void> move_file(const fs::path& from, const fs::path& to, DWORD flags) {
  return retry_while_held(
      [&]() -> OsResult<void> {
        if (!::MoveFileExW(from.c_str(), to.c_str(), flags)) return std::unexpected(last_error());
        return {};
      },
      from, &to);
}

}  // namespace

OsResult<void> rename_replace(const fs::path& from, const fs::path& to) {
  return move_file(from, to, MOVEFILE_REPLACE_EXISTING);
}

OsResult<void> rename_no_replace(const fs::path& from, const fs::path& to) { return move_file(from, to, 0); }

OsResult<void> replace_running_program(const fs::path& replacement, const fs::path& program, const fs::path& kept) {
  // The POSIX twin keeps a second name; here the running file itself moves.
  if (!::MoveFileExW(program.c_str(), kept.c_str(), 0)) return std::unexpected(last_error());
  if (!::MoveFileExW(replacement.c_str(), program.c_str(), 0)) {
    const OsError failed = last_error();
    (void)::MoveFileExW(kept.c_str(), program.c_str(), 0);
    return std::unexpected(failed);
  }
  return {};
}

OsResult<void> copy_file(const fs::path& from, const fs::path& to) {
  if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) return std::unexpected(last_error());
  return {};
}

OsResult<bool> preserve_file(const fs::path& from, const fs::path& to) {
  {
    auto h = open_no_follow(from, FILE_READ_ATTRIBUTES);
    if (!h) return std::unexpected(h.error());
    Handle owned(*h);
    auto info = info_of_handle(owned.h);
    if (!info) return std::unexpected(info.error());
    if (info->kind != FileKind::Regular) return std::unexpected(not_regular_error());
  }
  // A file that another program holds without delete sharing cannot be
  // replaced, so it is not kept either: refused (in_use) once the wait for the
  // holder is over, before any second name exists that could outlive it.
  auto deletable = retry_while_held(
      [&]() -> OsResult<void> {
        const DWORD err = delete_access_error(from);
        if (err != ERROR_SUCCESS) return std::unexpected(os_error(err));
        return {};
      },
      from);
  if (!deletable) return std::unexpected(deletable.error());
  if (::CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return false;
  const DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS || err == ERROR_FILE_NOT_FOUND ||
      err == ERROR_PATH_NOT_FOUND) {
    return std::unexpected(os_error(err));
  }
  // No hard links here (FAT volumes): a copy, which keeps the attributes and
  // the last-write time; a link is copied as a link, never followed.
  BOOL cancel = FALSE;
  if (!::CopyFileExW(from.c_str(), to.c_str(), nullptr, nullptr, &cancel,
                     COPY_FILE_FAIL_IF_EXISTS | COPY_FILE_COPY_SYMLINK)) {
    return std::unexpected(last_error());
  }
  return true;
}

namespace {

// Removes a name at once, even while other handles (opened with delete
// sharing) keep the file open: the POSIX semantics of Windows 10 1709 and
// later. Where the file system refuses them, the classic delete leaves the
// name until the last handle closes. A link is removed, never followed.
OsResult<void> delete_name_once(const fs::path& path, bool directory) {
  HANDLE raw = ::CreateFileW(path.c_str(), DELETE, share_all, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  {
    Handle h(raw);
    FILE_DISPOSITION_INFO_EX disposition{};
    disposition.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                        FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
    // FileDispositionInfoEx (21), declared by MinGW only for NTDDI-style versions.
    constexpr auto disposition_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    if (::SetFileInformationByHandle(h.h, disposition_ex, &disposition, sizeof disposition)) return {};
  }
  const BOOL removed = directory ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
  if (!removed) return std::unexpected(last_error());
  return {};
}

// The same, tried again while another program holds the name.
OsResult<void> delete_name(const fs::path& path, bool directory) {
  return retry_while_held([&] { return delete_name_once(path, directory); }, path);
}

}  // namespace

OsResult<void> remove_file(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error());
  // A folder is not a file (a link to a folder is removed as a link).
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return std::unexpected(os_error(ERROR_ACCESS_DENIED));
  }
  return delete_name(path, (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
}

namespace {

// Removes one entry found in a folder listing: folders are emptied first,
// links (to folders or files) are removed themselves, never followed.
OsResult<void> remove_entry(const fs::path& path, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool reparse = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (directory && !reparse) {
    WIN32_FIND_DATAW found{};
    HANDLE find = ::FindFirstFileW((path / L"*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    OsResult<void> result;
    do {
      const std::wstring_view name(found.cFileName);
      if (name == L"." || name == L"..") continue;
      result = remove_entry(path / found.cFileName, found.dwFileAttributes);
    } while (result && ::FindNextFileW(find, &found));
    const DWORD err = result ? ::GetLastError() : ERROR_SUCCESS;
    ::FindClose(find);
    if (!result) return result;
    if (err != ERROR_NO_MORE_FILES) return std::unexpected(os_error(err));
  }
  return delete_name(path, directory);
}

}  // namespace

OsResult<void> remove_tree(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return std::unexpected(os_error(err));
  }
  return remove_entry(path, attributes);
}

OsResult<void> create_directory(const fs::path& path) {
  if (!::CreateDirectoryW(path.c_str(), nullptr)) return std::unexpected(last_error());
  return {};
}

OsResult<void> create_private_directory(const fs::path& path) {
  // The folder takes the access list of its parent (per-user folders are
  // private to their user already).
  return platform::create_directory(path);
}

OsResult<void> create_directories(const fs::path& path) {
  if (path.empty()) return {};
  if (::CreateDirectoryW(path.c_str(), nullptr)) return {};
  const DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return std::unexpected(os_error(err));
  }
  if (err != ERROR_PATH_NOT_FOUND) return std::unexpected(os_error(err));
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return std::unexpected(os_error(err));
  if (auto made = platform::create_directories(parent); !made) return made;
  if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return std::unexpected(last_error());
  }
  return {};
}

OsResult<std::vector<std::string>> list_directory(const fs::path& path) {
  WIN32_FIND_DATAW found{};
  HANDLE find = ::FindFirstFileW((path / L"*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  std::vector<std::string> names;
  do {
    const std::wstring_view name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    names.push_back(utf8_from_wide(name));
  } while (::FindNextFileW(find, &found));
  const DWORD err = ::GetLastError();
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return std::unexpected(os_error(err));
  return names;
}

OsResult<fs::path> current_directory() {
  const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return std::unexpected(last_error());
  std::wstring buffer(n, L'\0');
  const DWORD m = ::GetCurrentDirectoryW(n, buffer.data());
  if (m == 0 || m >= n) return std::unexpected(last_error());
  buffer.resize(m);
  return fs::path(buffer);
}

fs::path temp_directory() {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  const DWORD n = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  if (n == 0 || n > buffer.size()) return fs::path(L"C:\\Windows\\Temp");
  buffer.resize(n);
  // Without its trailing separator, like the POSIX folder names.
  while (buffer.size() > 3 && (buffer.back() == L'\\' || buffer.back() == L'/')) buffer.pop_back();
  return fs::path(buffer);
}

std::optional<fs::path> user_data_folder() {
  const auto appdata = environment_wide(L"APPDATA");
  if (!appdata || appdata->empty()) return std::nullopt;
  bool valid = true;
  (void)utf8_from_wide(*appdata, &valid);
  if (!valid) return std::nullopt;
  return fs::path(*appdata);
}

OsResult<bool> owned_by_current_user(const fs::path& path) {
  auto h = open_no_follow(path, READ_CONTROL);
  if (!h) return std::unexpected(h.error());
  Handle file(*h);
  return owner_is_current_user(file.h);
}

OsResult<bool> private_to_owner(const fs::path& path) {
  auto h = open_no_follow(path, READ_CONTROL);
  if (!h) return std::unexpected(h.error());
  Handle file(*h);
  return only_owner_may_access(file.h);
}

void create_private_files() {
  // Windows has no creation mask: new files take the access list of their
  // folder, and the per-user folders are private to their user already.
}

std::string path_text(const fs::path& path) { return utf8_from_wide(path.native()); }

fs::path path_from_text(std::string_view text) { return fs::path(wide_from_utf8(text)); }

}  // namespace kelo::platform
