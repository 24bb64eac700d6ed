// Shared libraries on Windows: LoadLibraryExW with the safe search.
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
