// Shared libraries on Windows: LoadLibraryExW with the safe search.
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

#include "platform/console.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/library.hpp"
#include "platform/process.hpp"
#include "platform/win32_detail.hpp"
#include "platform/win32_internal.hpp"

namespace kelo::platform {
namespace fs = std::filesystem;
using namespace win32;  // NOLINT(google-build-using-namespace)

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

}  // namespace kelo::platform
