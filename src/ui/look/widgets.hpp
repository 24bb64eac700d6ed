// The window's own widgets and painting helpers on top of the toolkit: text
// at absolute points, labels, the primary, small and standard buttons, links,
// the check box and the inline error box, all in the palette's colours.
#pragma once

#include <string>
#include <string_view>

#include <imgui.h>

#include "ui/look/font_book.hpp"
#include "ui/look/palette.hpp"

namespace kelo::ui {

// What the drawing code reaches besides AppState.
struct Ui {
  const Palette& palette;
  FontBook& fonts;
};

// Text styles of the window.
namespace font {
inline constexpr FontStyle HEADER{Family::Proportional, 10.0f};
inline constexpr FontStyle STATUS{Family::Proportional, 11.0f};
inline constexpr FontStyle LABEL{Family::Proportional, 12.0f};
inline constexpr FontStyle LINK{Family::Proportional, 12.5f};
inline constexpr FontStyle BODY{Family::Proportional, 13.0f};
inline constexpr FontStyle FIELD{Family::Proportional, 14.0f};
inline constexpr FontStyle CODE{Family::Monospace, 10.0f};
inline constexpr FontStyle TAGLINE{Family::Serif, 18.0f};
inline constexpr FontStyle LOGO_LETTER{Family::Serif, 27.0f};
inline constexpr FontStyle TITLE{Family::Serif, 28.0f};
inline constexpr FontStyle WORD_MARK{Family::Serif, 31.0f};
}  // namespace font

enum class Align { Left, Centre };

// The one way text reaches the screen: every helper here passes the text it
// draws, or hands to a toolkit widget, through `shown` in the style it is
// drawn in, so that the atlas gets its characters before the frame is shown.
std::string_view shown(Ui& ui, std::string_view text, FontStyle style);
// "text##id", the label of a toolkit widget drawing the text in the style.
[[nodiscard]] std::string toolkit_label(Ui& ui, std::string_view text, const char* id, FontStyle style);

// Text with its vertical middle on at.y; left edge or horizontal centre at at.x.
void paint_text(ImDrawList* painter, Ui& ui, FontStyle style, ImVec2 at, Colour colour, std::string_view text,
                Align align = Align::Left);

// Vertical space of exactly `pixels` before the next item.
void space(float pixels);

// A label in the layout, wrapping at the right edge of the area.
void label(Ui& ui, std::string_view text, FontStyle style, Colour colour);
void field_label(Ui& ui, std::string_view text);

// Heights and spaces of the window's own widgets.
inline constexpr float PRIMARY_BUTTON_HEIGHT = 40.0f;
inline constexpr float SMALL_BUTTON_HEIGHT = 30.0f;
inline constexpr float ERROR_BOX_SPACE = 8.0f;

// Full-width primary button, at least 40 px tall; inert, in Raised with a
// Border outline and a TextMuted label when disabled.
bool primary_button(Ui& ui, const char* id, std::string_view text, bool enabled);
// Compact outlined button with a 12 px label, at least 30 px tall.
bool small_button(Ui& ui, const char* id, std::string_view text);
[[nodiscard]] float small_button_width(Ui& ui, std::string_view text);
[[nodiscard]] float small_button_height(Ui& ui);
// The toolkit's ordinary button under the palette style.
bool standard_button(Ui& ui, const char* id, std::string_view text);
// A clickable label in the accent colour; the pointer becomes a hand over it.
bool link(Ui& ui, const char* id, std::string_view text);
bool checkbox(Ui& ui, const char* id, std::string_view text, bool& value);
// The status text in a danger-tinted box spanning the available width.
void inline_error_box(Ui& ui, std::string_view text);
// A tooltip with the text while the last item is hovered.
void tooltip_on_hover(Ui& ui, std::string_view text);

}  // namespace kelo::ui
