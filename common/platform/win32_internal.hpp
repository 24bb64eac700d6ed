// Helpers shared by the Win32 files of the platform layer (Windows 10 and
// later). Paths are UTF-16 (std::filesystem::path is wide there); texts
// crossing the interface are UTF-8.
#pragma once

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
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/file.hpp"
#include "platform/win32_detail.hpp"

namespace kelo::platform::win32 {
namespace fs = std::filesystem;

inline OsError os_error(DWORD err) {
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
  e.code = err;
  e.not_found = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
  e.already_exists = err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS;
  e.would_block = err == ERROR_LOCK_VIOLATION;
  e.disk_full = err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL;
  e.in_use = err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
  return e;
}

inline OsError last_error() { return os_error(::GetLastError()); }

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

inline constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens the path itself (a link is not followed) for reading its metadata.
inline OsResult<HANDLE> open_no_follow(const fs::path& path, DWORD access) {
  HANDLE h = ::CreateFileW(path.c_str(), access, share_all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return h;
}

inline OsResult<FileInfo> info_of_handle(HANDLE h) {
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

// Whether the object behind the handle (opened with READ_CONTROL) belongs to
// the current user, or to the default owner of its token (files an elevated
// process creates belong to the Administrators group).
inline OsResult<bool> owner_is_current_user(HANDLE h) {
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
inline HANDLE to_handle(int value) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(value)); }
inline int from_handle(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }

inline std::optional<std::wstring> environment_wide(const std::wstring& name) {
  const DWORD n = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  const DWORD m = ::GetEnvironmentVariableW(name.c_str(), value.data(), n);
  if (m >= n) return std::nullopt;
  value.resize(m);
  return value;
}

// Private when every entry of the access list that grants something names
// the owner, SYSTEM or the Administrators group.
inline OsResult<bool> only_owner_may_access(HANDLE file) {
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
// ---- Files held by another program ------------------------------------------
// A rename or removal that another program's open handle refuses (opened
// without delete sharing, locked, mapped, or a delete still pending) is tried
// again for a few seconds: a virus scanner or an indexer lets go within that;
// a running game does not, and its last refusal is returned.
inline constexpr DWORD held_wait_ms = 4000;
inline constexpr DWORD held_step_ms = 50;

// Whether opening the name for deletion works (0), or the error it gives.
inline DWORD delete_access_error(const fs::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), DELETE, share_all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
  ::CloseHandle(h);
  return ERROR_SUCCESS;
}

// Whether a rename or removal of `path` (onto `other`, when given) refused
// with `err` may pass once another program lets go. A sharing or lock
// violation always may. Access denied may when each name there can be opened
// for deletion or is held without delete sharing (as Wine reports a held
// file): the refusal then came from a holder, a mapping or a pending delete,
// not from the access list, a read-only file or a folder in the way.
inline bool held_elsewhere(DWORD err, const fs::path& path, const fs::path* other) {
  if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) return true;
  if (err != ERROR_ACCESS_DENIED) return false;
  for (const fs::path* name : {&path, other}) {
    if (name == nullptr) continue;
    const DWORD attributes = ::GetFileAttributesW(name->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;  // a destination not there yet
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return false;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && name == other) return false;
    const DWORD opened = delete_access_error(*name);
    if (opened != ERROR_SUCCESS && opened != ERROR_SHARING_VIOLATION) return false;
  }
  return true;
}

// Runs `attempt` (returning OsResult<void>) again while it is refused because
// another program holds `path` (or `other`), for held_wait_ms at most.
template <typename Attempt>
OsResult<void> retry_while_held(const Attempt& attempt, const fs::path& path, const fs::path* other = nullptr) {
  OsResult<void> result = attempt();
  for (DWORD waited = 0; !result && waited < held_wait_ms && held_elsewhere(result.error().code, path, other);
       waited += held_step_ms) {
    ::Sleep(held_step_ms);
    result = attempt();
  }
  return result;
}

}  // namespace kelo::platform::win32
