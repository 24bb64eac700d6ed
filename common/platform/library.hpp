// Shared libraries loaded at run time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace kelo::platform {

// A shared library loaded at run time by its usual name ("libcurl.so.4"),
// from where the system's loader finds the libraries a program is linked
// with (never the current folder); unloaded when the object goes.
class SharedLibrary {
 public:
  [[nodiscard]] static OsResult<SharedLibrary> load(const std::string& name);
  SharedLibrary(SharedLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  SharedLibrary& operator=(SharedLibrary&&) = delete;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();
  // The address of a function the library exports, or null.
  [[nodiscard]] void* function(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace kelo::platform
