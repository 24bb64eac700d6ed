// The two colour themes (thirteen roles each), colour arithmetic, and the
// widget style built from a palette.
#pragma once

#include <array>
#include <cstdint>

#include <imgui.h>

namespace kelo::ui {

// An sRGB colour with premultiplied alpha (opaque colours are plain RGB).
struct Colour {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
  friend bool operator==(const Colour&, const Colour&) = default;
};

struct Palette {
  Colour background;
  Colour sidebar;
  Colour surface;
  Colour raised;
  Colour border_strong;
  Colour border;
  Colour text;
  Colour text_secondary;
  Colour text_muted;
  Colour accent;
  Colour accent_strong;
  Colour on_accent;
  Colour danger;
};

[[nodiscard]] const Palette& dark_palette();
[[nodiscard]] const Palette& light_palette();
[[nodiscard]] const Palette& palette_for(bool dark_theme);

// The window's clear colour: Background of the theme, as four floats 0..1.
[[nodiscard]] std::array<float, 4> clear_color(bool dark_theme);

// The colour at alpha 0..255: 0 is fully transparent, 255 the colour itself;
// otherwise the channels are scaled by alpha in linear light and stored
// premultiplied.
[[nodiscard]] Colour colour_with_alpha(Colour colour, std::uint8_t alpha);

// Per-channel linear blend from `from` towards `to` by t (0..1), opaque.
[[nodiscard]] Colour blend(Colour from, Colour to, float t);

// The colour for the toolkit's draw lists, which blend with straight alpha;
// the current style's alpha (pane fade, disabled look) is applied.
[[nodiscard]] ImU32 im_colour(Colour colour);
[[nodiscard]] ImVec4 im_colour_vec(Colour colour);

// Restyles the toolkit's widgets from the palette: spacing, fills, outlines,
// corner radii, selection and text colours.
void apply_palette_style(const Palette& palette);

// Outline colours of an interactive widget by state (idle, hovered, pressed).
[[nodiscard]] Colour widget_outline(const Palette& palette, bool hovered, bool active);

// Spacing and sizes of the palette style.
inline const ImVec2 ITEM_SPACING{10.0f, 6.0f};
inline const ImVec2 BUTTON_PADDING{12.0f, 8.0f};
inline constexpr float MIN_WIDGET_HEIGHT = 36.0f;
inline constexpr float WIDGET_ROUNDING = 6.0f;

}  // namespace kelo::ui
