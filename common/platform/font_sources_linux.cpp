#include "platform/font_sources.hpp"

#include <fontconfig/fontconfig.h>

#include <memory>
#include <string>
#include <utility>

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

// Up to `limit` faces fontconfig ranks best for the query's pattern, among
// those that have every one of its characters.
std::expected<std::vector<FontFile>, std::string> candidates(FcConfig* config, const FontQuery& query) {
  std::vector<FontFile> out;
  std::unique_ptr<FcPattern, PatternDeleter> pattern(
      FcNameParse(reinterpret_cast<const FcChar8*>(query.fontconfig_pattern.c_str())));
  if (!pattern || query.fontconfig_pattern.empty()) {
    return std::unexpected("fontconfig cannot read the pattern \"" + query.fontconfig_pattern + "\"");
  }
  FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  std::unique_ptr<FcFontSet, FontSetDeleter> set(FcFontSort(config, pattern.get(), FcTrue, nullptr, &result));
  if (!set) return out;
  for (int i = 0; i < set->nfont && out.size() < query.limit; ++i) {
    FcPattern* font = set->fonts[i];
    FcChar8* file = nullptr;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || file == nullptr) continue;
    FcCharSet* charset = nullptr;
    if (FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) != FcResultMatch || charset == nullptr) continue;
    bool covers = true;
    for (const char32_t c : query.characters)
      covers = covers && FcCharSetHasChar(charset, static_cast<FcChar32>(c)) == FcTrue;
    if (!covers) continue;
    int index = 0;
    if (FcPatternGetInteger(font, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
    out.push_back(FontFile{std::filesystem::path(reinterpret_cast<const char*>(file)), index});
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::vector<FontFile>>, std::string> system_font_candidates(
    std::span<const FontQuery> queries) {
  // One configuration (one scan of the font cache) answers every query.
  std::unique_ptr<FcConfig, ConfigDeleter> config(FcInitLoadConfigAndFonts());
  if (!config) return std::unexpected(std::string("fontconfig could not load its configuration"));
  std::vector<std::vector<FontFile>> out;
  for (const FontQuery& query : queries) {
    auto found = candidates(config.get(), query);
    if (!found) return std::unexpected(found.error());
    out.push_back(std::move(*found));
  }
  return out;
}

}  // namespace kelo::platform
