// Open files on Windows.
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
    case OpenMode::Append:
      access = FILE_APPEND_DATA | SYNCHRONIZE | READ_CONTROL | FILE_READ_ATTRIBUTES;
      disposition = OPEN_ALWAYS;
      break;
    case OpenMode::Truncate: return std::unexpected(os_error(ERROR_INVALID_PARAMETER));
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

OsResult<void> File::copy_mode_from(const fs::path&) {
  // As use_default_permissions: the folder's access list decides.
  return {};
}

OsResult<void> File::copy_mode_from(const File&) { return {}; }

OsResult<void> File::use_default_permissions() {
  // A file takes the access list of its folder; there is no mode to widen.
  return {};
}

OsResult<void> File::make_runnable() {
  // As use_default_permissions: the folder's access list decides.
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

OsResult<bool> File::is_owner_only() const { return only_owner_may_access(to_handle(handle_)); }

}  // namespace kelo::platform
