// The system font files on Windows: the named files of the Windows font
// folder, in the order asked for.
#include <string>

#include "platform/font_sources.hpp"
#include "platform/process.hpp"

namespace kelo::platform {

std::expected<std::vector<std::vector<FontFile>>, std::string> system_font_candidates(
    std::span<const FontQuery> queries) {
  // The font folder of the Windows installation (SystemRoot is set for every
  // process); C:\Windows when it is not.
  const auto root = environment("SystemRoot");
  std::filesystem::path windows(L"C:\\Windows");
  if (root && !root->empty()) windows = std::u8string(root->begin(), root->end());
  const std::filesystem::path fonts = windows / L"Fonts";
  std::vector<std::vector<FontFile>> out;
  for (const FontQuery& query : queries) {
    std::vector<FontFile>& found = out.emplace_back();
    for (const std::string& name : query.windows_files) {
      if (found.size() >= query.limit) break;
      // A name, never a path: nothing outside the font folder is read.
      const std::filesystem::path file(std::u8string(name.begin(), name.end()));
      if (name.empty() || file != file.filename() || name == "." || name == "..") {
        return std::unexpected("not a file name of the font folder: \"" + name + "\"");
      }
      found.push_back(FontFile{fonts / file, 0});
    }
  }
  return out;
}

}  // namespace kelo::platform
