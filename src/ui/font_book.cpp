#include "ui/font_book.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "platform/platform.hpp"
#include "ui/texts.hpp"

namespace kelo::ui {
namespace {

// Every (family, size) the window draws with; `rich` sizes show arbitrary text.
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

std::pair<int, int> key(FontStyle style) {
  return {static_cast<int>(style.family), static_cast<int>(std::lround(style.size * 4.0f))};
}

// The whole file, or nothing when it cannot be read completely. Font files
// run to tens of megabytes: the buffer is sized once from the file's length.
std::string read_font(const std::filesystem::path& path) {
  auto file = platform::File::open(path, platform::OpenMode::Read);
  if (!file) return {};
  auto info = file->info();
  if (!info || info->kind != platform::FileKind::Regular || info->size == 0 || info->size > 256u * 1024u * 1024u) {
    return {};
  }
  std::string data(static_cast<std::size_t>(info->size), '\0');
  std::size_t filled = 0;
  while (filled < data.size()) {
    auto n = file->read({reinterpret_cast<std::uint8_t*>(data.data()) + filled, data.size() - filled});
    if (!n || *n == 0) return {};
    filled += *n;
  }
  return data;
}

std::string read_first(const std::vector<FontFile>& files, FontFile& chosen) {
  for (const auto& file : files) {
    std::string bytes = read_font(file.path);
    if (!bytes.empty()) {
      chosen = file;
      return bytes;
    }
  }
  return {};
}

void add_fixed_texts(ImFontGlyphRangesBuilder& builder) {
  static const ImWchar latin[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0x2190, 0x2193, 0xFFFD, 0xFFFD, 0};
  builder.AddRanges(latin);
  for (std::string_view t : text::ALL) builder.AddText(t.data(), t.data() + t.size());
}

}  // namespace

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
  zh_data_ = read_first(candidates.zh, zh_file_);
  has_zh_ = !zh_data_.empty();
  serif_data_ = read_first(candidates.serif, serif_file_);
  has_serif_ = !serif_data_.empty();
  families_ = compose_families(has_zh_, has_serif_);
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
  ImFont* baked = nullptr;
  for (const std::string& name : sources(style.family)) {
    ImFontConfig config;
    config.MergeMode = baked != nullptr;
    config.SizePixels = style.size;
    config.PixelSnapH = true;
    std::snprintf(config.Name, sizeof config.Name, "%s, %.1fpx", name.c_str(), static_cast<double>(style.size));
    config.OversampleV = 1;
    if (name == FONT_BUILTIN) {
      config.OversampleH = 1;
      ImFont* f = atlas.AddFontDefault(&config);
      if (baked == nullptr) baked = f;
      continue;
    }
    const bool zh = name == FONT_ZH;
    std::string& data = zh ? zh_data_ : serif_data_;
    if (data.empty()) continue;  // could not be read again for a rebuild
    config.FontNo = zh ? zh_file_.face_index : serif_file_.face_index;
    // The Chinese face has thousands of glyphs: no horizontal oversampling.
    config.OversampleH = name == FONT_ZH ? 1 : 2;
    // The atlas copies font data it does not own, once per size; handed over
    // as owned it is used in place, and the ownership is taken back at once
    // so that the atlas never frees the book's buffer.
    config.FontDataOwnedByAtlas = true;
    ImFont* f = atlas.AddFontFromMemoryTTF(data.data(), static_cast<int>(data.size()), style.size, &config, ranges);
    atlas.ConfigData.back().FontDataOwnedByAtlas = false;
    if (baked == nullptr) baked = f;
  }
  fonts_[key(style)] = baked;
}

bool FontBook::build(ImFontAtlas& atlas) {
  if (!rich_chars_) {
    fixed_chars_ = std::make_unique<ImFontGlyphRangesBuilder>();
    rich_chars_ = std::make_unique<ImFontGlyphRangesBuilder>();
    rich_ranges_ = std::make_unique<ImVector<ImWchar>>();
    fixed_ranges_ = std::make_unique<ImVector<ImWchar>>();
    add_fixed_texts(*fixed_chars_);
    add_fixed_texts(*rich_chars_);
    rich_chars_->AddRanges(atlas.GetGlyphRangesChineseSimplifiedCommon());
  }
  rich_ranges_->clear();
  fixed_ranges_->clear();
  rich_chars_->BuildRanges(rich_ranges_.get());
  fixed_chars_->BuildRanges(fixed_ranges_.get());

  if (has_zh_ && zh_data_.empty()) zh_data_ = read_font(zh_file_.path);
  if (has_serif_ && serif_data_.empty()) serif_data_ = read_font(serif_file_.path);

  atlas.Clear();
  atlas.TexDesiredWidth = 4096;
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  fonts_.clear();
  for (const auto& baked : BAKED) add_style(atlas, baked.style, baked.rich ? rich_ranges_->Data : fixed_ranges_->Data);
  dirty_ = false;
  const bool built = atlas.Build();
  // The glyphs are rasterised; the font files are not needed until the next
  // rebuild (tens of megabytes for a Chinese face).
  for (ImFontConfig& config : atlas.ConfigData) {
    if (config.FontData == zh_data_.data() || config.FontData == serif_data_.data()) config.FontData = nullptr;
  }
  std::string().swap(zh_data_);
  std::string().swap(serif_data_);
  return built;
}

ImFont* FontBook::font(FontStyle style) const {
  if (auto it = fonts_.find(key(style)); it != fonts_.end()) return it->second;
  // Not baked: the nearest baked size of the family, else the default font.
  ImFont* best = nullptr;
  float best_distance = 0.0f;
  for (const auto& [k, f] : fonts_) {
    if (k.first != static_cast<int>(style.family) || f == nullptr) continue;
    const float distance = std::abs(f->FontSize - style.size);
    if (best == nullptr || distance < best_distance) {
      best = f;
      best_distance = distance;
    }
  }
  return best != nullptr ? best : ImGui::GetIO().Fonts->Fonts.empty() ? nullptr : ImGui::GetIO().Fonts->Fonts[0];
}

void FontBook::note_text(std::string_view text) {
  if (!rich_chars_) return;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, p, end);
    if (n <= 0) break;
    p += n;
    if (c == 0 || c > IM_UNICODE_CODEPOINT_MAX) continue;
    if (!rich_chars_->GetBit(c)) {
      rich_chars_->SetBit(c);
      dirty_ = true;
    }
  }
}

}  // namespace kelo::ui
