// Font families on top of the toolkit's font atlas. The toolkit bakes one
// font per size, so the book bakes every (family, size) the window uses and
// maps family + size to a baked font. A family is an ordered list of font
// resources: the first that has a glyph draws it.
//
// Glyphs: the sizes that show arbitrary text (names, paths, server messages)
// get the common Chinese set plus every fixed text of the window; the others
// only the fixed texts. A text with characters not yet baked is noted and the
// atlas is rebuilt before the next frame.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>

#include "ui/font_sources.hpp"

namespace kelo::ui {

enum class Family { Proportional, Monospace, Serif };

struct FontStyle {
  Family family = Family::Proportional;
  float size = 13.0f;
};

// The font resource names inside families.
inline constexpr std::string_view FONT_ZH = "zh";
inline constexpr std::string_view FONT_SERIF_LATIN = "ibserif-latin";
inline constexpr std::string_view FONT_BUILTIN = "builtin";

struct FontFamilies {
  std::vector<std::string> proportional;
  std::vector<std::string> monospace;
  std::vector<std::string> ibserif;
};

// Families from what could be read: "zh" first in proportional and last in
// monospace and ibserif, "ibserif-latin" first in ibserif, the built-in font
// kept in proportional (last) and monospace (first).
[[nodiscard]] FontFamilies compose_families(bool have_zh, bool have_serif);

class FontBook {
 public:
  // Reads the first readable candidate of each resource.
  void load(const FontCandidates& candidates);
  [[nodiscard]] bool has_zh() const { return has_zh_; }
  [[nodiscard]] bool has_serif() const { return has_serif_; }
  [[nodiscard]] const FontFamilies& families() const { return families_; }

  // (Re)builds the atlas with every style; the old fonts are invalid
  // afterwards. The font files are read again for a rebuild and released
  // once the atlas is built, so the atlas must not be built by anyone else.
  [[nodiscard]] bool build(ImFontAtlas& atlas);

  // The baked font for a family and size (a family without fonts was baked
  // from the proportional family's fonts).
  [[nodiscard]] ImFont* font(FontStyle style) const;
  [[nodiscard]] ImFont* font(Family family, float size) const { return font(FontStyle{family, size}); }

  // Marks characters of a shown text that are not baked yet.
  void note_text(std::string_view text);
  [[nodiscard]] bool needs_rebuild() const { return dirty_; }

 private:
  [[nodiscard]] const std::vector<std::string>& sources(Family family) const;
  void add_style(ImFontAtlas& atlas, FontStyle style, const ImWchar* ranges);

  std::string zh_data_;
  FontFile zh_file_;
  bool has_zh_ = false;
  std::string serif_data_;
  FontFile serif_file_;
  bool has_serif_ = false;
  FontFamilies families_ = compose_families(false, false);
  // Made on the first build, with the toolkit's allocator in place.
  std::unique_ptr<ImFontGlyphRangesBuilder> rich_chars_;
  std::unique_ptr<ImFontGlyphRangesBuilder> fixed_chars_;
  std::unique_ptr<ImVector<ImWchar>> rich_ranges_;
  std::unique_ptr<ImVector<ImWchar>> fixed_ranges_;
  std::map<std::pair<int, int>, ImFont*> fonts_;
  bool dirty_ = false;
};

}  // namespace kelo::ui
