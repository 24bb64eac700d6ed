// How the platform layer reports an operating-system failure. The layer is one
// header per concern (file, fs, process, library, console); posix files
// implement them for Linux and win32 files for Windows, behind the same
// declarations. Callers never test the platform.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::platform {

// An operating-system failure: the system's own description, its number
// (errno here, GetLastError() on Windows; 0 for a failure the system did not
// report), and whether it means "no such file or directory" (callers often
// treat that one apart).
struct OsError {
  std::string text;
  std::uint32_t code = 0;
  bool not_found = false;
  bool already_exists = false;
  bool would_block = false;
  bool disk_full = false;  // no space (or quota) left on the device
  // Another program holds the file open so that it cannot be renamed, removed
  // or replaced now (a sharing or lock violation on Windows; EBUSY, ETXTBSY).
  bool in_use = false;
  // The name is a link, a folder, a pipe or a device where a regular file was wanted.
  bool not_regular = false;
};

template <typename T>
using OsResult = std::expected<T, OsError>;

// The failure of an open that found a link, a folder, a pipe or a device where
// a regular file was wanted.
[[nodiscard]] inline OsError not_regular_error() {
  OsError e;
  e.text = "not a regular file";
  e.not_regular = true;
  return e;
}

}  // namespace kelo::platform
