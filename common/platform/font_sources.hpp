// The system's font files, found for what the caller asks: on Windows named
// files of the Windows font folder (font_sources_win32.cpp), on Linux the
// faces fontconfig ranks best for a pattern (font_sources_linux.cpp). Which
// faces to ask for is the caller's choice; this layer only finds them.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace kelo::platform {

struct FontFile {
  std::filesystem::path path;
  int face_index = 0;  // face inside a font collection (.ttc)
};

// One kind of face, described for each system; each reads its own part.
struct FontQuery {
  // Windows: file names in the Windows font folder, best first.
  std::vector<std::string> windows_files{};
  // fontconfig: the pattern its faces are ranked for ("serif:lang=en"), and
  // characters a face must have to be a candidate.
  std::string fontconfig_pattern{};
  std::vector<char32_t> characters{};
  // At most this many candidates.
  std::size_t limit = 3;
};

// The candidates for each query, in the queries' order, each list best first
// (the caller reads them in turn: a file may be missing or unreadable). An
// error when the system's font lookup itself could not run or a query is not
// one it can answer.
[[nodiscard]] std::expected<std::vector<std::vector<FontFile>>, std::string> system_font_candidates(
    std::span<const FontQuery> queries);

}  // namespace kelo::platform
