/*
 * Holds the two colour themes and the arithmetic that carries their colours to the toolkit.
 * Palette entries are opaque; colour_with_alpha makes a translucent one with its channels already
 * multiplied by alpha, and over lays such a colour on an opaque ground. The toolkit expects
 * unmultiplied channels, so vec divides alpha out again on the way there. apply_palette_style
 * writes a palette into the current ImGui style, so a context must exist first and a theme change
 * needs another call.
 */
#include "ui/look/palette.hpp"

#include <algorithm>
#include <cmath>

namespace kelo::ui {
namespace {

constexpr Colour rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Colour{r, g, b, 255}; }

constexpr Palette DARK{
    .background = rgb(10, 10, 10),
    .sidebar = rgb(14, 14, 14),
    .surface = rgb(20, 20, 20),
    .raised = rgb(28, 28, 28),
    .border_strong = rgb(46, 46, 46),
    .border = rgb(34, 34, 34),
    .text = rgb(232, 232, 232),
    .text_secondary = rgb(176, 176, 176),
    .text_muted = rgb(138, 138, 138),
    .accent = rgb(176, 124, 255),
    .accent_strong = rgb(196, 154, 255),
    .on_accent = rgb(10, 10, 10),
    .danger = rgb(224, 120, 120),
};

// Surface is the brightest fill here and raised is darker than it, whereas in DARK raised is the
// lighter one. Designated initialisers must follow the order of Palette's members.
constexpr Palette LIGHT{
    .background = rgb(250, 249, 245),
    .sidebar = rgb(240, 238, 230),
    .surface = rgb(255, 255, 255),
    .raised = rgb(243, 237, 225),
    .border_strong = rgb(188, 176, 156),
    .border = rgb(225, 220, 209),
    .text = rgb(42, 38, 32),
    .text_secondary = rgb(100, 91, 77),
    .text_muted = rgb(129, 119, 103),
    .accent = rgb(139, 92, 230),
    .accent_strong = rgb(111, 66, 193),
    .on_accent = rgb(255, 252, 246),
    .danger = rgb(174, 61, 57),
};

// sRGB transfer functions on 0..255 values.
float linear_from_srgb(std::uint8_t value) {
  const float s = value;
  // The cut-off can be a whole number because inputs are whole bytes. Both branches return 0..1:
  // the constants are the standard sRGB ones multiplied by 255.
  if (s <= 10.0f) return s / 3294.6f;
  return std::pow((s + 14.025f) / 269.025f, 2.4f);
}

std::uint8_t srgb_from_linear(float linear) {
  float s = 0.0f;
  if (linear <= 0.0f) return 0;
  if (linear <= 0.0031308f) {
    s = 3294.6f * linear;
  } else if (linear <= 1.0f) {
    s = 269.025f * std::pow(linear, 1.0f / 2.4f) - 14.025f;
  } else {
    return 255;
  }
  return static_cast<std::uint8_t>(std::clamp(std::floor(s + 0.5f), 0.0f, 255.0f));
}

// Undoes the multiplication by alpha, rounding to nearest: 64 at alpha 128 gives 16384 / 128 =
// 128. The cap matters because colour_with_alpha scales in linear light, so a channel can exceed
// its alpha: white at alpha 128 is stored as 188, which would come back as 375.
std::uint8_t unpremultiply(std::uint8_t channel, std::uint8_t alpha) {
  if (alpha == 0) return 0;
  const unsigned value = (static_cast<unsigned>(channel) * 255u + alpha / 2u) / alpha;
  return static_cast<std::uint8_t>(std::min(value, 255u));
}

ImVec4 vec(Colour c) {
  const std::uint8_t a = c.a;
  if (a == 255) return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f);
  return ImVec4(unpremultiply(c.r, a) / 255.0f, unpremultiply(c.g, a) / 255.0f, unpremultiply(c.b, a) / 255.0f,
                a / 255.0f);
}

}  // namespace

const Palette& dark_palette() { return DARK; }
const Palette& light_palette() { return LIGHT; }
const Palette& palette_for(bool dark_theme) { return dark_theme ? DARK : LIGHT; }

std::array<float, 4> clear_color(bool dark_theme) {
  const Colour c = palette_for(dark_theme).background;
  return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f};
}

// Takes the colour as opaque and ignores its own alpha. Scaling happens in linear light and the
// result is encoded as sRGB again.
Colour colour_with_alpha(Colour colour, std::uint8_t alpha) {
  if (alpha == 0) return Colour{0, 0, 0, 0};
  if (alpha == 255) return Colour{colour.r, colour.g, colour.b, 255};
  const float a = alpha / 255.0f;
  return Colour{srgb_from_linear(linear_from_srgb(colour.r) * a), srgb_from_linear(linear_from_srgb(colour.g) * a),
                srgb_from_linear(linear_from_srgb(colour.b) * a), alpha};
}

// Mixes the stored sRGB values directly, without linearising, and ignores both alphas; the result
// is opaque. t outside 0..1 gives one of the end colours.
Colour blend(Colour from, Colour to, float t) {
  const float k = std::clamp(t, 0.0f, 1.0f);
  auto mix = [k](std::uint8_t x, std::uint8_t y) {
    const float v = static_cast<float>(x) + (static_cast<float>(y) - static_cast<float>(x)) * k;
    return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
  };
  return Colour{mix(from.r, to.r), mix(from.g, to.g), mix(from.b, to.b), 255};
}

Colour over(Colour top, Colour ground) {
  const unsigned keep = 255u - top.a;
  auto mix = [keep](std::uint8_t t, std::uint8_t g) {
    // Top is already multiplied by its alpha, so only the ground is weighted. White at alpha 128
    // (188) over 10 gives 188 + 5 = 193; over 250 the sum is 313, hence the cap.
    const unsigned v = t + (static_cast<unsigned>(g) * keep + 127u) / 255u;
    return static_cast<std::uint8_t>(std::min(v, 255u));
  };
  return Colour{mix(top.r, ground.r), mix(top.g, ground.g), mix(top.b, ground.b), 255};
}

// GetColorU32 also applies the style's global alpha, which im_colour_vec leaves out.
ImU32 im_colour(Colour colour) { return ImGui::GetColorU32(vec(colour)); }
ImU32 image_tint(std::uint8_t alpha) { return ImGui::GetColorU32(IM_COL32(255, 255, 255, alpha)); }
ImVec4 im_colour_vec(Colour colour) { return vec(colour); }

Colour widget_outline(const Palette& palette, bool hovered, bool active) {
  // Active is tested first because a pressed widget is usually hovered too.
  if (active) return palette.accent;
  if (hovered) return palette.border_strong;
  return palette.border;
}

void apply_palette_style(const Palette& p) {
  ImGuiStyle& style = ImGui::GetStyle();
  style.ItemSpacing = ITEM_SPACING;
  style.FramePadding = BUTTON_PADDING;
  // Tooltips and pop-ups; the shell's panel and the pane have none.
  style.WindowPadding = POPUP_PADDING;
  style.ScrollbarSize = SCROLLBAR_WIDTH;
  style.FrameRounding = WIDGET_ROUNDING;
  style.PopupRounding = WIDGET_ROUNDING;
  style.GrabRounding = WIDGET_ROUNDING;
  style.ChildRounding = 0.0f;
  style.WindowRounding = 0.0f;
  style.ScrollbarRounding = WIDGET_ROUNDING;
  // Outlines are drawn per widget state by the widgets themselves.
  style.FrameBorderSize = 0.0f;
  style.WindowBorderSize = 0.0f;
  style.ChildBorderSize = 0.0f;
  style.PopupBorderSize = 1.0f;

  auto& c = style.Colors;
  c[ImGuiCol_Text] = vec(p.text);
  c[ImGuiCol_TextDisabled] = vec(p.text_muted);
  c[ImGuiCol_WindowBg] = vec(p.background);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = vec(p.surface);
  c[ImGuiCol_Border] = vec(p.border);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  // Text fields sit on the sidebar colour; other frames (check box, combo)
  // are switched to the widget fills where they are drawn.
  c[ImGuiCol_FrameBg] = vec(p.sidebar);
  // Same fill as at rest, so a text field does not change under the pointer.
  c[ImGuiCol_FrameBgHovered] = vec(p.sidebar);
  c[ImGuiCol_FrameBgActive] = vec(p.sidebar);
  c[ImGuiCol_Button] = vec(p.surface);
  c[ImGuiCol_ButtonHovered] = vec(p.raised);
  c[ImGuiCol_ButtonActive] = vec(p.surface);
  // In DARK, red goes from 20 towards 176: 20 + 156 * 0.28 = 63.68, stored as 64.
  const Colour selection = blend(p.surface, p.accent, 0.28f);
  c[ImGuiCol_Header] = vec(selection);
  c[ImGuiCol_HeaderHovered] = vec(p.raised);
  c[ImGuiCol_HeaderActive] = vec(p.raised);
  c[ImGuiCol_TextSelectedBg] = vec(selection);
  c[ImGuiCol_CheckMark] = vec(p.text);
  c[ImGuiCol_ScrollbarBg] = vec(p.raised);
  c[ImGuiCol_ScrollbarGrab] = vec(p.text_muted);
  c[ImGuiCol_ScrollbarGrabHovered] = vec(p.text_secondary);
  c[ImGuiCol_ScrollbarGrabActive] = vec(p.text_secondary);
  c[ImGuiCol_Separator] = vec(p.border);
  c[ImGuiCol_NavHighlight] = vec(p.text);
}

}  // namespace kelo::ui
