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

// A premultiplied colour laid over an opaque ground, the way premultiplied
// blending composes it (each channel top + ground x (1 - alpha), at most
// 255); the result is opaque. The toolkit's renderer blends straight alpha,
// which cannot carry a premultiplied colour brighter than its alpha (a
// faint red tint over a dark pane): translucent colours are drawn as the
// opaque colour they make on the surface they are drawn on.
[[nodiscard]] Colour over(Colour top, Colour ground);

// An opaque colour for the toolkit's draw lists; the current style's alpha
// (pane fade, disabled look) is applied by the toolkit. A translucent colour
// is taken as premultiplied and passed on as straight alpha only as far as
// that is exact; compose it with over() first.
[[nodiscard]] ImU32 im_colour(Colour colour);
[[nodiscard]] ImVec4 im_colour_vec(Colour colour);
// White at a straight alpha: the tint that fades an image.
[[nodiscard]] ImU32 image_tint(std::uint8_t alpha);

// Restyles the toolkit's widgets from the palette: spacing, fills, outlines,
// corner radii, selection and text colours.
void apply_palette_style(const Palette& palette);

// Outline colours of an interactive widget by state (idle, hovered, pressed).
[[nodiscard]] Colour widget_outline(const Palette& palette, bool hovered, bool active);

// Spacing and sizes of the palette style.
inline const ImVec2 ITEM_SPACING{10.0f, 4.0f};
inline const ImVec2 BUTTON_PADDING{12.0f, 8.0f};
inline constexpr float MIN_WIDGET_HEIGHT = 32.0f;
inline constexpr float WIDGET_ROUNDING = 6.0f;
// Inner margin of tooltips and pop-up windows.
inline const ImVec2 POPUP_PADDING{10.0f, 8.0f};
// The pane's vertical scroll bar, in the pane's right margin.
inline constexpr float SCROLLBAR_WIDTH = 10.0f;

}  // namespace kelo::ui
