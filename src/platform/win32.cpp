// Win32 implementation of the platform interface (Windows 10 and later). Paths
// are UTF-16 (std::filesystem::path is wide here); texts crossing the
// interface are UTF-8. Files are opened with read, write and delete sharing,
// so other holders may read, rename and delete them meanwhile.
// Windows 10 is the oldest system supported: its interfaces are declared.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <bcrypt.h>
#include <shellapi.h>

#include <array>
#include <cstring>
#include <mutex>

#include "platform/platform.hpp"
#include "platform/win32_detail.hpp"

namespace kelo::platform {
namespace fs = std::filesystem;

namespace win32 {

std::string utf8_from_wide(std::wstring_view text, bool* valid) {
  std::string out;
  out.reserve(text.size());
  bool all_valid = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = static_cast<std::uint16_t>(text[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
      const std::uint32_t low = static_cast<std::uint16_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) {  // unpaired surrogate
      c = 0xFFFD;
      all_valid = false;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  if (valid != nullptr) *valid = all_valid;
  return out;
}

std::wstring wide_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

FileKind kind_from_attributes(std::uint32_t attributes, std::uint32_t reparse_tag) {
  // Symbolic links and junctions carry the name-surrogate bit in their tag;
  // other reparse points (deduplicated or cloud files...) are plain files.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag)) {
    return FileKind::Link;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::Directory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return FileKind::Other;
  return FileKind::Regular;
}

std::wstring quote_argument(std::wstring_view arg) {
  // The rules CommandLineToArgvW and the C runtime apply: backslashes are
  // literal unless they precede a quote, where they are doubled.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace win32

namespace {

using win32::utf8_from_wide;
using win32::wide_from_utf8;

OsError os_error(DWORD err) {
  OsError e;
  wchar_t* buffer = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, err, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n > 0 && buffer != nullptr) {
    std::wstring_view text(buffer, n);
    while (!text.empty() &&
           (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.')) {
      text.remove_suffix(1);
    }
    e.text = utf8_from_wide(text);
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  if (e.text.empty()) e.text = "Windows error " + std::to_string(err);
  e.not_found = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
  e.already_exists = err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS;
  e.would_block = err == ERROR_LOCK_VIOLATION;
  e.disk_full = err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL;
  return e;
}

OsError last_error() { return os_error(::GetLastError()); }

// An owned Win32 handle.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(h);
  }
  [[nodiscard]] bool valid() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens the path itself (a link is not followed) for reading its metadata.
OsResult<HANDLE> open_no_follow(const fs::path& path, DWORD access) {
  HANDLE h = ::CreateFileW(path.c_str(), access, share_all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return h;
}

OsResult<FileInfo> info_of_handle(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
    return std::unexpected(last_error());
  }
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    return std::unexpected(last_error());
  }
  FileInfo info;
  info.kind = win32::kind_from_attributes(tag.FileAttributes, tag.ReparseTag);
  if (::GetFileType(h) != FILE_TYPE_DISK) info.kind = FileKind::Other;
  info.size = info.kind == FileKind::Directory ? 0 : static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  BY_HANDLE_FILE_INFORMATION identity{};
  if (::GetFileInformationByHandle(h, &identity)) {
    info.device = identity.dwVolumeSerialNumber;
    info.index = (static_cast<std::uint64_t>(identity.nFileIndexHigh) << 32) | identity.nFileIndexLow;
    info.links = identity.nNumberOfLinks;
    info.changed_ns = ((static_cast<std::int64_t>(identity.ftLastWriteTime.dwHighDateTime) << 32) |
                       identity.ftLastWriteTime.dwLowDateTime) *
                      100;
  }
  return info;
}

OsError not_regular_error() {
  OsError e;
  e.text = "not a regular file";
  e.not_regular = true;
  return e;
}

// Whether the object behind the handle (opened with READ_CONTROL) belongs to
// the current user, or to the default owner of its token (files an elevated
// process creates belong to the Administrators group).
OsResult<bool> owner_is_current_user(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD err =
      ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &descriptor);
  if (err != ERROR_SUCCESS) return std::unexpected(os_error(err));
  HANDLE token_raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token_raw)) {
    ::LocalFree(descriptor);
    return std::unexpected(last_error());
  }
  Handle token(token_raw);
  DWORD size = 0;
  ::GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> user(size);
  bool mine = false;
  if (size > 0 && ::GetTokenInformation(token.h, TokenUser, user.data(), size, &size)) {
    mine = ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) != FALSE;
  }
  if (!mine) {
    DWORD owner_size = 0;
    ::GetTokenInformation(token.h, TokenOwner, nullptr, 0, &owner_size);
    std::vector<std::uint8_t> default_owner(owner_size);
    if (owner_size > 0 && ::GetTokenInformation(token.h, TokenOwner, default_owner.data(), owner_size, &owner_size)) {
      mine = ::EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(default_owner.data())->Owner) != FALSE;
    }
  }
  ::LocalFree(descriptor);
  return mine;
}

// Handles fit in 32 bits on 64-bit Windows (the system keeps them so for
// interoperability with 32-bit processes), so File keeps one in its int.
HANDLE to_handle(int value) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(value)); }
int from_handle(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }

}  // namespace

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

void File::close() {
  if (handle_ >= 0) {
    ::CloseHandle(to_handle(handle_));
    handle_ = -1;
  }
}

OsResult<File> File::open(const fs::path& path, OpenMode mode) {
  DWORD access = 0;
  DWORD disposition = OPEN_EXISTING;
  switch (mode) {
    case OpenMode::Read: access = GENERIC_READ; break;
    case OpenMode::ReadWrite: access = GENERIC_READ | GENERIC_WRITE; break;
    case OpenMode::CreateReadWrite:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = OPEN_ALWAYS;
      break;
    case OpenMode::CreateNew:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = CREATE_NEW;
      break;
    case OpenMode::Truncate:
      access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
      disposition = CREATE_ALWAYS;
      break;
    case OpenMode::Append:
      // Without FILE_WRITE_DATA every write goes to the end of the file.
      access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
      disposition = OPEN_ALWAYS;
      break;
  }
  HANDLE h = ::CreateFileW(path.c_str(), access, share_all, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return File(from_handle(h));
}

OsResult<File> File::open_regular(const fs::path& path, OpenMode mode) {
  // READ_CONTROL lets is_own_private read the owner through the same handle.
  DWORD access = GENERIC_READ | READ_CONTROL;
  DWORD disposition = OPEN_EXISTING;
  switch (mode) {
    case OpenMode::Read: break;
    case OpenMode::ReadWrite: access |= GENERIC_WRITE; break;
    case OpenMode::CreateReadWrite:
      access |= GENERIC_WRITE;
      disposition = OPEN_ALWAYS;
      break;
    case OpenMode::CreateNew:
      access |= GENERIC_WRITE;
      disposition = CREATE_NEW;
      break;
    case OpenMode::Truncate:
    case OpenMode::Append: return std::unexpected(os_error(ERROR_INVALID_PARAMETER));
  }
  // The reparse point itself is opened, never what it points to; the
  // name-surrogate rule then decides on the handle.
  HANDLE raw = ::CreateFileW(path.c_str(), access, share_all, nullptr, disposition,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // A folder cannot be opened as a file without backup semantics.
    if (err == ERROR_ACCESS_DENIED) {
      const DWORD attributes = ::GetFileAttributesW(path.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::unexpected(not_regular_error());
      }
    }
    return std::unexpected(os_error(err));
  }
  File file(from_handle(raw));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(raw, FileAttributeTagInfo, &tag, sizeof tag)) {
    return std::unexpected(last_error());
  }
  auto info = info_of_handle(raw);
  if (!info) return std::unexpected(info.error());
  if (info->kind != FileKind::Regular) return std::unexpected(not_regular_error());
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A reparse point that is no name surrogate (deduplicated, cloud or
    // compressed files): reopen the very same file object with the reparse
    // processing its filter does, so its data reads as usual.
    HANDLE again = ::ReOpenFile(raw, access, share_all, 0);
    if (again == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    file = File(from_handle(again));
  }
  return file;
}

OsResult<std::size_t> File::read(std::span<std::uint8_t> buffer) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!::ReadFile(to_handle(handle_), buffer.data(), want, &n, nullptr)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return 0;
    return std::unexpected(os_error(err));
  }
  return n;
}

OsResult<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  // A positioned read; on a handle opened for synchronous use it also moves
  // the handle's file position.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!::ReadFile(to_handle(handle_), buffer.data(), want, &n, &at)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(os_error(err));
  }
  return n;
}

OsResult<void> File::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(to_handle(handle_), bytes.data(), want, &n, nullptr)) return std::unexpected(last_error());
    if (n == 0) return std::unexpected(OsError{"write made no progress"});
    bytes = bytes.subspan(n);
  }
  return {};
}

OsResult<void> File::flush_to_device() {
  if (!::FlushFileBuffers(to_handle(handle_))) return std::unexpected(last_error());
  return {};
}

OsResult<void> File::start_writeback(std::uint64_t, std::uint64_t) {
  // Windows has no call to start writing a range early; flush_to_device does it all.
  return {};
}

OsResult<void> File::set_length(std::uint64_t length) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!::SetFileInformationByHandle(to_handle(handle_), FileEndOfFileInfo, &end, sizeof end)) {
    return std::unexpected(last_error());
  }
  return {};
}

OsResult<FileInfo> File::info() const { return info_of_handle(to_handle(handle_)); }

OsResult<bool> File::is_own_private() const { return owner_is_current_user(to_handle(handle_)); }

OsResult<void> File::seek(std::uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(to_handle(handle_), to, nullptr, FILE_BEGIN)) return std::unexpected(last_error());
  return {};
}

OsResult<void> File::use_default_permissions() {
  // A file takes the access list of its folder; there is no mode to widen.
  return {};
}

OsResult<void> File::try_lock_exclusive() {
  // A byte-range lock over the whole possible length of the file: it conflicts
  // with locks through every other handle, in this process or another.
  OVERLAPPED whole{};
  if (!::LockFileEx(to_handle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                    &whole)) {
    return std::unexpected(last_error());
  }
  return {};
}

OsResult<void> rename_replace(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return std::unexpected(last_error());
  return {};
}

OsResult<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), 0)) return std::unexpected(last_error());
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
OsResult<void> delete_name(const fs::path& path, bool directory) {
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

void prepare_process() {
  // No system error boxes (a missing disk, a failed load): failures come
  // back to the caller as results. Writes to closed pipes already do.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // Absent standard handles need nothing: a handle opened later never takes
  // a standard handle's place (GetStdHandle keeps answering null), and
  // writes to an absent stream are dropped.
}

OsResult<void> system_random(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(buffer.size() - filled, 1u << 20));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, buffer.data() + filled, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return std::unexpected(OsError{"BCryptGenRandom failed"});
    filled += chunk;
  }
  return {};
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

namespace {
std::optional<std::wstring> environment_wide(const std::wstring& name) {
  const DWORD n = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  const DWORD m = ::GetEnvironmentVariableW(name.c_str(), value.data(), n);
  if (m >= n) return std::nullopt;
  value.resize(m);
  return value;
}
}  // namespace

std::optional<std::string> environment(const std::string& name) {
  auto value = environment_wide(wide_from_utf8(name));
  if (!value) return std::nullopt;
  return utf8_from_wide(*value);
}

namespace {
std::wstring command_line(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line = win32::quote_argument(wide_from_utf8(program));
  for (const auto& a : args) {
    line.push_back(L' ');
    line += win32::quote_argument(wide_from_utf8(a));
  }
  return line;
}

// The program file found by name in the system folders, then along PATH
// (".exe" added). Unlike the system's default order, neither the program's own
// folder nor the current folder is searched, so a file planted beside the
// launcher (a downloads folder) is never started in place of a system program.
OsResult<std::wstring> find_program(const std::string& program) {
  const std::wstring name = wide_from_utf8(program);
  std::wstring folders;
  std::array<wchar_t, MAX_PATH> system{};
  UINT n = ::GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  if (n > 0 && n < system.size()) folders.append(system.data(), n).push_back(L';');
  n = ::GetWindowsDirectoryW(system.data(), static_cast<UINT>(system.size()));
  if (n > 0 && n < system.size()) folders.append(system.data(), n).push_back(L';');
  if (auto path = environment_wide(L"PATH")) folders += *path;
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD found = ::SearchPathW(folders.c_str(), name.c_str(), L".exe", static_cast<DWORD>(buffer.size()),
                                      buffer.data(), nullptr);
    if (found == 0) return std::unexpected(last_error());
    if (found < buffer.size()) {
      buffer.resize(found);
      return buffer;
    }
    buffer.resize(found);
  }
}
}  // namespace

OsResult<void> start_program(const std::string& program, const std::vector<std::string>& args) {
  auto file = find_program(program);
  if (!file) return std::unexpected(file.error());
  std::wstring line = command_line(program, args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(file->c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return std::unexpected(last_error());
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

OsResult<ProgramOutput> run_program_capture(const std::string& program, const std::vector<std::string>& args) {
  auto file = find_program(program);
  if (!file) return std::unexpected(file.error());
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  if (!::CreatePipe(&read_raw, &write_raw, &inherit, 0)) return std::unexpected(last_error());
  Handle read_end(read_raw);
  Handle write_end(write_raw);
  ::SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0);
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ, share_all, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!nul.valid()) return std::unexpected(last_error());

  // Only the three standard handles are handed to the program.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::uint8_t> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return std::unexpected(last_error());
  std::array<HANDLE, 3> handed{nul.h, write_end.h, ::GetStdHandle(STD_ERROR_HANDLE)};
  std::size_t count = 2;
  HANDLE error_handle = handed[2];
  Handle error_copy;
  if (error_handle != nullptr && error_handle != INVALID_HANDLE_VALUE) {
    HANDLE copy = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), error_handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                          DUPLICATE_SAME_ACCESS)) {
      error_copy.h = copy;
      handed[2] = copy;
      count = 3;
    }
  }
  ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed.data(), count * sizeof(HANDLE),
                              nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nul.h;
  startup.StartupInfo.hStdOutput = write_end.h;
  startup.StartupInfo.hStdError = count == 3 ? handed[2] : nullptr;
  startup.lpAttributeList = attributes;
  std::wstring line = command_line(program, args);
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(file->c_str(), line.data(), nullptr, nullptr, TRUE,
                                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr,
                                        &startup.StartupInfo, &process);
  const DWORD start_error = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (!started) return std::unexpected(os_error(start_error));
  Handle process_handle(process.hProcess);
  ::CloseHandle(process.hThread);
  ::CloseHandle(write_end.h);
  write_end.h = INVALID_HANDLE_VALUE;

  ProgramOutput result;
  std::array<char, 4096> buffer{};
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(read_end.h, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) || n == 0) break;
    result.out.append(buffer.data(), n);
  }
  ::WaitForSingleObject(process_handle.h, INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_handle.h, &code)) return std::unexpected(last_error());
  result.exit_code = static_cast<int>(code);
  return result;
}

MappedFile::MappedFile(const fs::path& path, std::uint64_t max_size) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  LARGE_INTEGER size{};
  if (::GetFileType(file) == FILE_TYPE_DISK && ::GetFileSizeEx(file, &size) != FALSE && size.QuadPart > 0 &&
      static_cast<std::uint64_t>(size.QuadPart) <= max_size) {
    HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping != nullptr) {
      const void* base = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
      if (base != nullptr) {
        base_ = base;
        size_ = static_cast<std::size_t>(size.QuadPart);
      }
      ::CloseHandle(mapping);  // the view keeps the mapping
    }
  }
  ::CloseHandle(file);
}

void MappedFile::release() {
  if (base_ != nullptr) ::UnmapViewOfFile(base_);
  base_ = nullptr;
  size_ = 0;
}

OsResult<SharedLibrary> SharedLibrary::load(const std::string& name) {
  // The program's folder and the system folders, never the current folder.
  HMODULE module = ::LoadLibraryExW(wide_from_utf8(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr) return std::unexpected(last_error());
  return SharedLibrary(reinterpret_cast<void*>(module));
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

void* SharedLibrary::function(const char* name) const {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void name_current_thread(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on; looked up so that an
  // older system simply leaves the thread unnamed.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description != nullptr) set_description(::GetCurrentThread(), wide_from_utf8(name).c_str());
}

std::string default_mods_folder() {
  const auto appdata = environment_wide(L"APPDATA");
  if (!appdata || appdata->empty()) return ".minecraft\\mods";
  bool valid = true;
  (void)utf8_from_wide(*appdata, &valid);
  if (!valid) return ".minecraft\\mods";
  return path_text(fs::path(*appdata) / L".minecraft\\mods");
}

bool debugger_attached() { return ::IsDebuggerPresent() != FALSE; }

OsResult<bool> owned_by_current_user(const fs::path& path) {
  auto h = open_no_follow(path, READ_CONTROL);
  if (!h) return std::unexpected(h.error());
  Handle file(*h);
  return owner_is_current_user(file.h);
}

namespace {

// Private when every entry of the access list that grants something names
// the owner, SYSTEM or the Administrators group.
OsResult<bool> only_owner_may_access(HANDLE file) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD err = ::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      &owner, nullptr, &dacl, nullptr, &descriptor);
  if (err != ERROR_SUCCESS) return std::unexpected(os_error(err));
  bool only_owner = dacl != nullptr;  // no access list at all grants everyone everything
  std::array<std::uint8_t, SECURITY_MAX_SID_SIZE> system_sid{};
  std::array<std::uint8_t, SECURITY_MAX_SID_SIZE> admins_sid{};
  DWORD system_size = system_sid.size();
  DWORD admins_size = admins_sid.size();
  ::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid.data(), &system_size);
  ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_sid.data(), &admins_size);
  for (DWORD i = 0; only_owner && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) break;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    only_owner = ::EqualSid(sid, owner) || ::EqualSid(sid, system_sid.data()) || ::EqualSid(sid, admins_sid.data());
  }
  ::LocalFree(descriptor);
  return only_owner;
}

}  // namespace

OsResult<bool> private_to_owner(const fs::path& path) {
  auto h = open_no_follow(path, READ_CONTROL);
  if (!h) return std::unexpected(h.error());
  Handle file(*h);
  return only_owner_may_access(file.h);
}

OsResult<bool> File::is_owner_only() const { return only_owner_may_access(to_handle(handle_)); }

void create_private_files() {
  // Windows has no creation mask: new files take the access list of their
  // folder, and the per-user folders are private to their user already.
}

namespace {
HANDLE stop_event = nullptr;

BOOL WINAPI on_console_event(DWORD) {
  ::SetEvent(stop_event);
  return TRUE;
}
}  // namespace

void wait_for_stop_request() {
  static std::once_flag once;
  std::call_once(once, [] {
    stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
  });
  if (stop_event != nullptr) ::WaitForSingleObject(stop_event, INFINITE);
}

std::optional<std::string> read_secret_line(std::string_view prompt) {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return std::nullopt;
  DWORD saved = 0;
  if (::GetConsoleMode(input, &saved)) {
    ::SetConsoleMode(input, (saved | ENABLE_LINE_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    if (!prompt.empty()) write_stderr(prompt);
    std::wstring line;
    bool got_any = false;
    for (;;) {
      wchar_t c = 0;
      DWORD n = 0;
      if (!::ReadConsoleW(input, &c, 1, &n, nullptr) || n == 0) break;
      got_any = true;
      if (c == L'\n') break;
      if (c != L'\r') line.push_back(c);
    }
    ::SetConsoleMode(input, saved);
    if (!prompt.empty()) write_stderr("\n");
    if (!got_any) return std::nullopt;
    return utf8_from_wide(line);
  }
  std::string line;
  bool got_any = false;
  for (;;) {
    char c = 0;
    DWORD n = 0;
    if (!::ReadFile(input, &c, 1, &n, nullptr) || n == 0) break;
    got_any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!got_any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

namespace {
void write_handle(DWORD which, std::string_view text) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;  // absent stream: the text is dropped
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    const std::wstring wide = wide_from_utf8(text);
    std::wstring_view rest(wide);
    while (!rest.empty()) {
      DWORD n = 0;
      if (!::WriteConsoleW(h, rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr) || n == 0) return;
      rest.remove_prefix(n);
    }
    return;
  }
  while (!text.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0) return;
    text.remove_prefix(n);
  }
}
}  // namespace

void write_stdout(std::string_view text) { write_handle(STD_OUTPUT_HANDLE, text); }
void write_stderr(std::string_view text) { write_handle(STD_ERROR_HANDLE, text); }

std::string path_text(const fs::path& path) { return utf8_from_wide(path.native()); }

fs::path path_from_text(std::string_view text) { return fs::path(wide_from_utf8(text)); }

std::vector<std::string> command_line_arguments(int, char**) {
  // The C runtime's argv is in the ANSI code page; the wide command line is
  // split by the same rules and turned into UTF-8.
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(utf8_from_wide(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace kelo::platform
