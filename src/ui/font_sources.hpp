// Where the two system font resources come from. On Windows these are fixed
// files of the Windows font folder (font_sources_win32.cpp); on Linux
// fontconfig names the candidates (font_sources_linux.cpp): a Chinese face for
// "zh" (what the system uses for sans-serif in zh-CN) and a serif face for
// "ibserif-latin".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace kelo::ui {

struct FontFile {
  std::filesystem::path path;
  int face_index = 0;  // face inside a font collection (.ttc)
};

// Candidates in order of preference; the first that reads completely wins.
struct FontCandidates {
  std::vector<FontFile> zh;
  std::vector<FontFile> serif;
};

[[nodiscard]] FontCandidates system_font_candidates();

// A font file's bytes, mapped read-only for as long as this lives: the
// rasteriser reads only the tables and glyphs it needs out of a Chinese face
// of tens of megabytes, so nothing is read or copied up front.
class MappedFont {
 public:
  MappedFont() = default;
  // Empty when the file cannot be opened, is not a regular file, is empty or
  // larger than 256 MiB.
  explicit MappedFont(const std::filesystem::path& path);
  MappedFont(MappedFont&& other) noexcept;
  MappedFont& operator=(MappedFont&& other) noexcept;
  MappedFont(const MappedFont&) = delete;
  MappedFont& operator=(const MappedFont&) = delete;
  ~MappedFont();

  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(base_), size_}; }

 private:
  void release();
  const void* base_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kelo::ui
