// The system font files on Windows: fixed files of the Windows font folder,
// in order of preference.
#include <string>

#include "platform/font_sources.hpp"
#include "platform/process.hpp"

namespace kelo::platform {

FontCandidates system_font_candidates() {
  // The font folder of the Windows installation (SystemRoot is set for every
  // process); C:\Windows when it is not.
  const auto root = environment("SystemRoot");
  std::filesystem::path windows(L"C:\\Windows");
  if (root && !root->empty()) windows = std::u8string(root->begin(), root->end());
  const std::filesystem::path fonts = windows / L"Fonts";
  FontCandidates out;
  out.zh = {{fonts / L"msyh.ttc", 0}, {fonts / L"msyh.ttf", 0}, {fonts / L"simhei.ttf", 0}};
  out.serif = {{fonts / L"georgia.ttf", 0}, {fonts / L"georgiai.ttf", 0}, {fonts / L"simsun.ttc", 0}};
  return out;
}

}  // namespace kelo::platform
