#include "ui/look/font_book.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "platform/file.hpp"
#include "ui/model/texts.hpp"

namespace kelo::ui {
namespace {

// Every (family, size) the window draws with; `rich` sizes show arbitrary
// text (names, paths, server messages), the others only fixed texts.
struct BakedStyle {
  FontStyle style;
  bool rich;
};
constexpr std::array<BakedStyle, 11> BAKED = {{
    {{Family::Proportional, 13.0f}, true},  // first: the toolkit's default font
    {{Family::Proportional, 10.0f}, false},
    {{Family::Proportional, 11.0f}, true},
    {{Family::Proportional, 12.0f}, true},
    {{Family::Proportional, 12.5f}, false},
    {{Family::Proportional, 14.0f}, true},
    {{Family::Monospace, 10.0f}, false},
    {{Family::Serif, 18.0f}, false},
    {{Family::Serif, 27.0f}, false},
    {{Family::Serif, 28.0f}, false},
    {{Family::Serif, 31.0f}, false},
}};

// What the first screen (Login, after the intro) shows, baked up front in
// every size; every other text is added when it is first shown.
constexpr std::array FIRST_SCREEN_TEXTS = {
    text::READY,          text::HEADER,      text::WORD_MARK,       text::TAGLINE,       text::SLOGAN,
    text::GAME_LINE,      text::SECURE_LINE, text::LAUNCHER_PREFIX, text::PLATFORM_LINE, text::LOGIN_TITLE,
    text::LOGIN_SUBTITLE, text::ACCOUNT,     text::ACCOUNT_HINT,    text::PASSWORD,      text::PASSWORD_HINT,
    text::LOGIN_BUTTON,   text::TO_SIGNUP,
};

bool is_rich(FontStyle style) {
  for (const BakedStyle& b : BAKED) {
    if (b.style.family == style.family && b.style.size == style.size) return b.rich;
  }
  return true;
}

std::pair<int, int> key(FontStyle style) {
  return {static_cast<int>(style.family), static_cast<int>(std::lround(style.size * 4.0f))};
}

// The code point of the box drawn for a character a font lacks: a control
// character no text shows, so it costs no room in the lookup tables.
constexpr ImWchar MISSING_GLYPH = 0x0001;

// An outlined box, one pixel wide, in the atlas's alpha texture.
void draw_missing_glyph_box(const ImFontAtlas& atlas, const ImFontAtlasCustomRect& r) {
  if (atlas.TexPixelsAlpha8 == nullptr) return;
  for (int y = 0; y < r.Height; ++y) {
    for (int x = 0; x < r.Width; ++x) {
      const bool edge = x == 0 || y == 0 || x == r.Width - 1 || y == r.Height - 1;
      atlas.TexPixelsAlpha8[(r.Y + y) * atlas.TexWidth + r.X + x] = edge ? 0xFF : 0x00;
    }
  }
}

// Font files larger than this are not read.
constexpr std::uint64_t MAX_FONT_BYTES = 256u << 20;

// The first candidate that maps, and its face index.
platform::MappedFile map_first(const std::vector<platform::FontFile>& files, int& face) {
  for (const auto& file : files) {
    platform::MappedFile font(file.path, MAX_FONT_BYTES);
    if (!font.empty()) {
      face = file.face_index;
      return font;
    }
  }
  return {};
}

// What the first frame shows: printable ASCII and the fixed texts.
template <std::size_t N>
void add_first_screen_chars(ImFontGlyphRangesBuilder& builder, const std::array<std::string_view, N>& texts) {
  static const ImWchar basic[] = {0x0020, 0x007E, 0xFFFD, 0xFFFD, 0};
  builder.AddRanges(basic);
  for (std::string_view t : texts) builder.AddText(t.data(), t.data() + t.size());
}

bool add_chars(ImFontGlyphRangesBuilder& builder, std::string_view text) {
  bool added = false;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, p, end);
    if (n <= 0) break;
    p += n;
    if (c == 0 || c > IM_UNICODE_CODEPOINT_MAX) continue;
    if (!builder.GetBit(c)) {
      builder.SetBit(c);
      added = true;
    }
  }
  return added;
}

// Big-endian reads that stay inside the span.
struct Bytes {
  std::span<const std::uint8_t> data;
  [[nodiscard]] bool has(std::size_t at, std::size_t n) const { return at <= data.size() && n <= data.size() - at; }
  [[nodiscard]] std::uint32_t u32(std::size_t at) const {
    return (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) | (std::uint32_t{data[at + 2]} << 8) |
           data[at + 3];
  }
  [[nodiscard]] std::uint16_t u16(std::size_t at) const {
    return static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
  }
  [[nodiscard]] int s16(std::size_t at) const { return static_cast<std::int16_t>(u16(at)); }
};

}  // namespace

std::optional<FaceMetrics> read_face_metrics(std::span<const std::uint8_t> font, int face_index) {
  const Bytes b{font};
  std::size_t face = 0;
  if (b.has(0, 12) && b.u32(0) == 0x74746366u) {  // 'ttcf': a collection
    const std::uint32_t faces = b.u32(8);
    if (face_index < 0 || static_cast<std::uint32_t>(face_index) >= faces) return std::nullopt;
    const std::size_t entry = 12 + 4 * static_cast<std::size_t>(face_index);
    if (!b.has(entry, 4)) return std::nullopt;
    face = b.u32(entry);
  }
  if (!b.has(face, 12)) return std::nullopt;
  const std::size_t tables = b.u16(face + 4);
  std::size_t head = 0;
  std::size_t hhea = 0;
  std::size_t os2 = 0;
  std::size_t os2_length = 0;
  for (std::size_t i = 0; i < tables; ++i) {
    const std::size_t record = face + 12 + 16 * i;
    if (!b.has(record, 16)) return std::nullopt;
    const std::uint32_t tag = b.u32(record);
    const std::size_t offset = b.u32(record + 8);
    const std::size_t length = b.u32(record + 12);
    if (!b.has(offset, length)) continue;
    if (tag == 0x68656164u && length >= 54) head = offset;  // 'head'
    if (tag == 0x68686561u && length >= 36) hhea = offset;  // 'hhea'
    if (tag == 0x4F532F32u) {                               // 'OS/2'
      os2 = offset;
      os2_length = length;
    }
  }
  if (head == 0 || hhea == 0) return std::nullopt;
  FaceMetrics m;
  m.units_per_em = b.u16(head + 18);
  m.ascent = b.s16(hhea + 4);
  m.descent = b.s16(hhea + 6);
  m.em_top = m.ascent;
  m.em_bottom = m.descent;
  if (os2 != 0 && os2_length >= 72 && b.s16(os2 + 68) > b.s16(os2 + 70)) {
    m.em_top = b.s16(os2 + 68);
    m.em_bottom = b.s16(os2 + 70);
  }
  if (m.units_per_em == 0 || m.ascent <= m.descent) return std::nullopt;
  return m;
}

FontFamilies compose_families(bool have_zh, bool have_serif) {
  FontFamilies f;
  const std::string builtin(FONT_BUILTIN);
  const std::string zh(FONT_ZH);
  if (have_zh) f.proportional.push_back(zh);
  f.proportional.push_back(builtin);
  f.monospace.push_back(builtin);
  if (have_zh) f.monospace.push_back(zh);
  if (have_serif) f.ibserif.emplace_back(FONT_SERIF_LATIN);
  if (have_zh) f.ibserif.push_back(zh);
  return f;
}

void FontBook::load(const FontCandidates& candidates) {
  zh_data_ = map_first(candidates.zh, zh_face_);
  has_zh_ = !zh_data_.empty();
  serif_data_ = map_first(candidates.serif, serif_face_);
  has_serif_ = !serif_data_.empty();
  families_ = compose_families(has_zh_, has_serif_);
}

void FontBook::set_scale(float scale) {
  const float s = std::clamp(scale, 0.5f, 4.0f);
  if (s == scale_) return;
  scale_ = s;
  dirty_ = true;
}

const std::vector<std::string>& FontBook::sources(Family family) const {
  switch (family) {
    case Family::Monospace: return families_.monospace;
    case Family::Serif: return families_.ibserif.empty() ? families_.proportional : families_.ibserif;
    case Family::Proportional: break;
  }
  return families_.proportional;
}

void FontBook::add_style(ImFontAtlas& atlas, FontStyle style, const ImWchar* ranges) {
  const float em = style.size * scale_;
  const float line = std::round(LINE_HEIGHT * em);
  ImFont* baked = nullptr;
  float glyph_offset = 0.0f;
  for (const std::string& name : sources(style.family)) {
    ImFontConfig config;
    config.MergeMode = baked != nullptr;
    config.SizePixels = em;
    config.PixelSnapH = true;
    config.OversampleV = 1;
    config.GlyphRanges = ranges;
    std::snprintf(config.Name, sizeof config.Name, "%s, %.1fpx", name.c_str(), static_cast<double>(style.size));
    ImFont* f = nullptr;
    if (name == FONT_BUILTIN) {
      config.OversampleH = 1;
      f = atlas.AddFontDefault(&config);
    } else {
      const bool zh = name == FONT_ZH;
      const std::span<const std::uint8_t> data = zh ? zh_data_.bytes() : serif_data_.bytes();
      if (data.empty()) continue;
      config.FontNo = zh ? zh_face_ : serif_face_;
      // The Chinese face has thousands of glyphs: no horizontal oversampling.
      config.OversampleH = zh ? 1 : 2;
      // The atlas copies font data it does not own, once per size; handed
      // over as owned it is used in place (and only read), and the ownership
      // is taken back at once so that the atlas never frees the mapping.
      config.FontDataOwnedByAtlas = true;
      f = atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(data.data()), static_cast<int>(data.size()), em, &config,
                                     ranges);
      atlas.ConfigData.back().FontDataOwnedByAtlas = false;
    }
    if (f == nullptr) continue;
    // The rasteriser scales a pixel size to the face's ascent + descent; the
    // size that gives this em follows from the face's own metrics.
    ImFontConfig& added = atlas.ConfigData.back();
    const auto metrics = read_face_metrics(
        {static_cast<const std::uint8_t*>(added.FontData), static_cast<std::size_t>(added.FontDataSize)}, added.FontNo);
    if (metrics) {
      const float per_unit = em / static_cast<float>(metrics->units_per_em);
      added.SizePixels = static_cast<float>(metrics->ascent - metrics->descent) * per_unit;
      if (baked == nullptr) {
        // The first face sets the baseline for all: its design em centred
        // in the line box. The toolkit puts the baseline at its rounded
        // ascent; the glyph offset moves it to the wanted place.
        const float toolkit_ascent = std::floor(static_cast<float>(metrics->ascent) * per_unit + 1.0f);
        const float em_height = static_cast<float>(metrics->em_top - metrics->em_bottom) * per_unit;
        const float baseline = std::round((line - em_height) * 0.5f + static_cast<float>(metrics->em_top) * per_unit);
        glyph_offset = baseline - toolkit_ascent;
      }
    }
    added.GlyphOffset.y = glyph_offset;
    if (baked == nullptr) baked = f;
  }
  fonts_[key(style)] = baked;
}

bool FontBook::build(ImFontAtlas& atlas) {
  if (!rich_chars_) {
    rich_chars_ = std::make_unique<ImFontGlyphRangesBuilder>();
    plain_chars_ = std::make_unique<ImFontGlyphRangesBuilder>();
    rich_ranges_ = std::make_unique<ImVector<ImWchar>>();
    plain_ranges_ = std::make_unique<ImVector<ImWchar>>();
    add_first_screen_chars(*rich_chars_, FIRST_SCREEN_TEXTS);
    add_first_screen_chars(*plain_chars_, FIRST_SCREEN_TEXTS);
  }
  rich_ranges_->clear();
  plain_ranges_->clear();
  rich_chars_->BuildRanges(rich_ranges_.get());
  plain_chars_->BuildRanges(plain_ranges_.get());

  atlas.Clear();
  atlas.TexDesiredWidth = 2048;
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  fonts_.clear();
  for (const BakedStyle& b : BAKED) add_style(atlas, b.style, b.rich ? rich_ranges_->Data : plain_ranges_->Data);
  // Each font's missing-glyph box: half an em wide, as tall as the em.
  std::vector<int> boxes;
  for (const BakedStyle& b : BAKED) {
    ImFont* f = fonts_[key(b.style)];
    if (f == nullptr) continue;
    const float em = b.style.size * scale_;
    const int width = std::max(3, static_cast<int>(std::lround(em * 0.5f)));
    const int height = std::max(4, static_cast<int>(std::lround(em * 0.8f)));
    const float top = std::round(LINE_HEIGHT * em * 0.5f - static_cast<float>(height) * 0.5f);
    boxes.push_back(atlas.AddCustomRectFontGlyph(f, MISSING_GLYPH, width, height, static_cast<float>(width) + 2.0f,
                                                 ImVec2(1.0f, top)));
    f->FallbackChar = MISSING_GLYPH;
  }
  dirty_ = false;
  const bool built = atlas.Build();
  missing_glyph_uvs_.clear();
  for (const int box : boxes) {
    const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(box);
    if (r == nullptr || !r->IsPacked()) continue;
    draw_missing_glyph_box(atlas, *r);
    ImVec2 uv0;
    ImVec2 uv1;
    atlas.CalcCustomRectUV(r, &uv0, &uv1);
    missing_glyph_uvs_.push_back(uv0);
  }
  // Layout sees the line box in logical pixels; the glyphs stay at the
  // rasterised size and are drawn at 1/scale.
  for (const BakedStyle& b : BAKED) {
    ImFont* f = fonts_[key(b.style)];
    if (f == nullptr) continue;
    f->FontSize = std::round(LINE_HEIGHT * b.style.size * scale_);
    f->Scale = 1.0f / scale_;
  }
  return built;
}

ImFont* FontBook::font(FontStyle style) const {
  if (auto it = fonts_.find(key(style)); it != fonts_.end() && it->second != nullptr) return it->second;
  // Not baked: the nearest baked size of the family, else the default font.
  ImFont* best = nullptr;
  int best_distance = 0;
  const int wanted = key(style).second;
  for (const auto& [k, f] : fonts_) {
    if (k.first != static_cast<int>(style.family) || f == nullptr) continue;
    const int distance = std::abs(k.second - wanted);
    if (best == nullptr || distance < best_distance) {
      best = f;
      best_distance = distance;
    }
  }
  return best != nullptr ? best : ImGui::GetIO().Fonts->Fonts.empty() ? nullptr : ImGui::GetIO().Fonts->Fonts[0];
}

int FontBook::missing_glyph_draws(const ImDrawData& frame) const {
  int count = 0;
  for (int i = 0; i < frame.CmdListsCount; ++i) {
    for (const ImDrawVert& v : frame.CmdLists[i]->VtxBuffer) {
      for (const ImVec2& uv : missing_glyph_uvs_) count += v.uv.x == uv.x && v.uv.y == uv.y ? 1 : 0;
    }
  }
  return count;
}

void FontBook::note_text(std::string_view text, FontStyle style) {
  if (!rich_chars_) return;
  if (add_chars(is_rich(style) ? *rich_chars_ : *plain_chars_, text)) dirty_ = true;
}

}  // namespace kelo::ui
