/*
 * Asks fontconfig for installed faces and returns two short lists of font files, one for Chinese
 * text and one for Latin serif text. Each list comes from a pattern that fontconfig expands and
 * sorts by closeness, after which faces lacking a required character are dropped. The
 * configuration is loaded for the call and released on return, so the results hold copied paths
 * and no fontconfig pointers. When fontconfig cannot load, both lists are empty.
 */
#include "platform/font_sources.hpp"

#include <fontconfig/fontconfig.h>

#include <memory>
#include <string>

namespace kelo::platform {
namespace {

struct ConfigDeleter {
  void operator()(FcConfig* config) const { FcConfigDestroy(config); }
};
struct PatternDeleter {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct FontSetDeleter {
  void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};

// Up to `limit` faces fontconfig ranks best for the pattern, among those
// that have every one of the given characters.
std::vector<FontFile> candidates(FcConfig* config, const char* pattern_text, std::initializer_list<FcChar32> chars,
                                 std::size_t limit) {
  std::vector<FontFile> out;
  std::unique_ptr<FcPattern, PatternDeleter> pattern(FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text)));
  if (!pattern) return out;
  // Both substitutions must come before the sort: the first applies the user's and system's rules,
  // the second fills in properties still unset.
  FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  // FcTrue trims the list, leaving out faces that add no characters beyond those ranked before
  // them.
  std::unique_ptr<FcFontSet, FontSetDeleter> set(FcFontSort(config, pattern.get(), FcTrue, nullptr, &result));
  if (!set) return out;
  for (int i = 0; i < set->nfont && out.size() < limit; ++i) {
    FcPattern* font = set->fonts[i];
    // This string and the charset below belong to the font pattern and must not be freed; the path
    // is copied before the set goes.
    FcChar8* file = nullptr;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || file == nullptr) continue;
    FcCharSet* charset = nullptr;
    if (FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) != FcResultMatch || charset == nullptr) continue;
    bool covers = true;
    for (FcChar32 c : chars) covers = covers && FcCharSetHasChar(charset, c) == FcTrue;
    if (!covers) continue;
    int index = 0;
    // A pattern without an index is taken as face 0, the first in the file.
    if (FcPatternGetInteger(font, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
    out.push_back(FontFile{std::filesystem::path(reinterpret_cast<const char*>(file)), index});
  }
  return out;
}

}  // namespace

FontCandidates system_font_candidates() {
  FontCandidates out;
  std::unique_ptr<FcConfig, ConfigDeleter> config(FcInitLoadConfigAndFonts());
  if (!config) return out;
  // 中, 文 and 账: a face that has them serves the window's Chinese texts.
  out.zh = candidates(config.get(), "sans-serif:lang=zh-cn", {0x4E2D, 0x6587, 0x8D26}, 3);
  out.serif = candidates(config.get(), "serif:lang=en", {'K', 'e', 'l', 'o'}, 3);
  return out;
}

}  // namespace kelo::platform
