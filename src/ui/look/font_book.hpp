// Font families on top of the toolkit's font atlas. The toolkit bakes one
// font per size, so the book bakes every (family, size) the window uses and
// maps family + size to a baked font. A family is an ordered list of font
// resources: the first that has a glyph draws it.
//
// Sizes are em sizes in logical pixels, the same rule for every face: a
// 12 px Chinese label has ideographs about 11 px tall whichever face draws
// it. Every size gets a line box of LINE_HEIGHT em with the face's design em
// centred in it, so the layout does not depend on which font file was found.
// Glyphs are rasterised at the display scale (a 12 px label on a 200 %
// display is baked at 24 px) and drawn at 1/scale, so text stays sharp.
//
// Glyphs: the first build bakes printable ASCII and the texts of the first
// screen. A text shown with characters not baked yet is noted (in the sizes
// that show arbitrary text, or in the size it is shown in), and the atlas is
// rebuilt with them; the window then draws that frame again, so no frame
// with missing characters reaches the screen. Every font draws a character
// it lacks as one glyph of its own (an outlined box), so that a frame's
// vertices tell how many such characters it shows.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>

#include "platform/file.hpp"
#include "ui/look/system_fonts.hpp"

namespace kelo::ui {

enum class Family { Proportional, Monospace, Serif };

struct FontStyle {
  Family family = Family::Proportional;
  float size = 13.0f;  // em size in logical pixels
};

// The height of a line of text, in em.
inline constexpr float LINE_HEIGHT = 1.25f;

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

// The vertical design metrics of one face of a TrueType/OpenType file (or
// collection), in font units.
struct FaceMetrics {
  int units_per_em = 0;
  int ascent = 0;   // hhea: what the rasteriser scales a pixel height by
  int descent = 0;  // negative
  int em_top = 0;   // OS/2 typographic ascender (the hhea value without OS/2)
  int em_bottom = 0;
};
[[nodiscard]] std::optional<FaceMetrics> read_face_metrics(std::span<const std::uint8_t> font, int face_index);

// The logical line height of a baked font.
[[nodiscard]] inline float font_size(const ImFont* font) { return font->FontSize * font->Scale; }

class FontBook {
 public:
  // Reads the first readable candidate of each resource.
  void load(const FontCandidates& candidates);
  [[nodiscard]] bool has_zh() const { return has_zh_; }
  [[nodiscard]] const FontFamilies& families() const { return families_; }

  // The display scale the fonts are rasterised at (1 = 96 dpi).
  void set_scale(float scale);
  [[nodiscard]] float scale() const { return scale_; }

  // (Re)builds the atlas with every style; the old fonts are invalid
  // afterwards. The atlas reads the book's mapped font files in place, so
  // it must not outlive the book nor be built by anyone else.
  [[nodiscard]] bool build(ImFontAtlas& atlas);

  // The baked font for a family and size (a family without fonts was baked
  // from the proportional family's fonts).
  [[nodiscard]] ImFont* font(FontStyle style) const;
  [[nodiscard]] ImFont* font(Family family, float size) const { return font(FontStyle{family, size}); }

  // Marks characters of a text shown in a style that are not baked yet.
  void note_text(std::string_view text, FontStyle style = FontStyle{});
  // True when characters were noted or the scale changed since the last build.
  [[nodiscard]] bool needs_rebuild() const { return dirty_; }

  // How many characters the frame's draw data shows as the missing-glyph box.
  [[nodiscard]] int missing_glyph_draws(const ImDrawData& frame) const;

 private:
  [[nodiscard]] const std::vector<std::string>& sources(Family family) const;
  void add_style(ImFontAtlas& atlas, FontStyle style, const ImWchar* ranges);

  platform::MappedFile zh_data_;
  int zh_face_ = 0;
  bool has_zh_ = false;
  platform::MappedFile serif_data_;
  int serif_face_ = 0;
  bool has_serif_ = false;
  FontFamilies families_ = compose_families(false, false);
  float scale_ = 1.0f;
  // Made on the first build, with the toolkit's allocator in place.
  std::unique_ptr<ImFontGlyphRangesBuilder> rich_chars_;
  std::unique_ptr<ImFontGlyphRangesBuilder> plain_chars_;
  std::unique_ptr<ImVector<ImWchar>> rich_ranges_;
  std::unique_ptr<ImVector<ImWchar>> plain_ranges_;
  std::map<std::pair<int, int>, ImFont*> fonts_;
  // The top-left texture coordinate of every font's missing-glyph box.
  std::vector<ImVec2> missing_glyph_uvs_;
  bool dirty_ = false;
};

}  // namespace kelo::ui
