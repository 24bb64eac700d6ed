// Shared libraries on POSIX systems (Linux): dlopen.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/text.hpp"
#include "platform/console.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/library.hpp"
#include "platform/posix_detail.hpp"
#include "platform/process.hpp"

namespace kelo::platform {
namespace fs = std::filesystem;
using namespace posix;  // NOLINT(google-build-using-namespace)

OsResult<SharedLibrary> SharedLibrary::load(const std::string& name) {
  // RTLD_LOCAL: its symbols serve only the lookups made through this object.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(
        OsError{.text = why != nullptr ? std::string(why) : name + ": cannot be loaded", .not_found = true});
  }
  return SharedLibrary(handle);
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* SharedLibrary::function(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace kelo::platform
