// Where the two system font resources come from. On Windows these are fixed
// files of the Windows font folder (font_sources_win32.cpp); on Linux
// fontconfig names the candidates (font_sources_linux.cpp): a Chinese face for
// "zh" (what the system uses for sans-serif in zh-CN) and a serif face for
// "ibserif-latin".
#pragma once

#include <filesystem>
#include <vector>

namespace kelo::platform {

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

}  // namespace kelo::platform
