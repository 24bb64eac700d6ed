// The system font files on Windows: fixed files of the Windows font folder,
// in order of preference.
#include <windows.h>

#include <string>
#include <utility>

#include "platform/platform.hpp"
#include "ui/font_sources.hpp"

namespace kelo::ui {

FontCandidates system_font_candidates() {
  // The font folder of the Windows installation (SystemRoot is set for every
  // process); C:\Windows when it is not.
  const auto root = platform::environment("SystemRoot");
  std::filesystem::path windows(L"C:\\Windows");
  if (root && !root->empty()) windows = std::u8string(root->begin(), root->end());
  const std::filesystem::path fonts = windows / L"Fonts";
  FontCandidates out;
  out.zh = {{fonts / L"msyh.ttc", 0}, {fonts / L"msyh.ttf", 0}, {fonts / L"simhei.ttf", 0}};
  out.serif = {{fonts / L"georgia.ttf", 0}, {fonts / L"georgiai.ttf", 0}, {fonts / L"simsun.ttc", 0}};
  return out;
}

MappedFont::MappedFont(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  LARGE_INTEGER size{};
  if (GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size) != FALSE && size.QuadPart > 0 &&
      size.QuadPart <= (256 << 20)) {
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping != nullptr) {
      const void* base = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
      if (base != nullptr) {
        base_ = base;
        size_ = static_cast<std::size_t>(size.QuadPart);
      }
      CloseHandle(mapping);  // the view keeps the mapping
    }
  }
  CloseHandle(file);
}

MappedFont::MappedFont(MappedFont&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFont& MappedFont::operator=(MappedFont&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFont::~MappedFont() { release(); }

void MappedFont::release() {
  if (base_ != nullptr) UnmapViewOfFile(base_);
  base_ = nullptr;
  size_ = 0;
}

}  // namespace kelo::ui
