/*
 * Builds the window's widgets from toolkit items and draw-list painting. Most buttons and the link
 * submit an invisible item for layout and input, then paint their own look over its rectangle; the
 * standard button and check box let the toolkit draw and add an outline. The toolkit's "last item"
 * is the shared state: hover, press and rectangle queries all refer to it, so they must follow the
 * widget before another item is submitted. Painting through the draw list adds no item and leaves
 * it intact.
 */
#include "ui/look/widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace kelo::ui {
namespace {

// A wrap width that isn't positive means no wrapping, so by default only line breaks in the text
// start new lines.
ImVec2 measure(ImFont* f, std::string_view text, float wrap = -1.0f) {
  return f->CalcTextSizeA(font_size(f), FLT_MAX, wrap, text.data(), text.data() + text.size());
}

// Draws with the opacity the area had before it was disabled: for widgets
// that have a disabled look of their own, without the toolkit's fading.
class UndimmedAlpha {
 public:
  UndimmedAlpha() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    // DisabledAlphaBackup is the alpha from before the outermost disabled area began, so a pane's
    // fade set earlier survives. With a fade of 0.5 and a disabled factor of 0.6, the style holds
    // 0.3, drawing uses 0.5, and the destructor puts 0.3 back.
    if ((g.CurrentItemFlags & ImGuiItemFlags_Disabled) != 0) {
      ImGui::GetStyle().Alpha = g.DisabledAlphaBackup;
      restore_ = true;
    }
  }
  UndimmedAlpha(const UndimmedAlpha&) = delete;
  UndimmedAlpha& operator=(const UndimmedAlpha&) = delete;
  ~UndimmedAlpha() {
    if (restore_) ImGui::GetStyle().Alpha = saved_;
  }

 private:
  // Initialised before the constructor body runs, so it holds the dimmed alpha.
  float saved_ = ImGui::GetStyle().Alpha;
  bool restore_ = false;
};

// The rectangle is passed in because it can be smaller than the item, as with the check box, whose
// item includes its label.
void outline_item(const Palette& palette, ImVec2 min, ImVec2 max) {
  const Colour c = widget_outline(palette, ImGui::IsItemHovered(), ImGui::IsItemActive());
  ImGui::GetWindowDrawList()->AddRect(min, max, im_colour(c), WIDGET_ROUNDING, 0, 1.0f);
}

}  // namespace

std::string_view shown(Ui& ui, std::string_view text, FontStyle style) {
  ui.fonts.note_text(text, style);
  return text;
}

// The toolkit draws only what stands before "##" but hashes the whole string into the widget's ID:
// "OK" with id "ok" gives "OK##ok". A changed text therefore makes a different widget to the
// toolkit, and a text that itself contains "##" is cut there.
std::string toolkit_label(Ui& ui, std::string_view text, const char* id, FontStyle style) {
  return std::string(shown(ui, text, style)) + "##" + id;
}

void paint_text(ImDrawList* painter, Ui& ui, FontStyle style, ImVec2 at, Colour colour, std::string_view text,
                Align align) {
  shown(ui, text, style);
  ImFont* f = ui.fonts.font(style);
  const ImVec2 size = measure(f, text);
  const float x = align == Align::Centre ? at.x - size.x * 0.5f : at.x;
  // Rounded down to whole pixels so that glyphs stay sharp. A centred text of 41 x 13 at (100, 50)
  // would start at (79.5, 43.5) and is drawn at (79, 43).
  painter->AddText(f, font_size(f), ImVec2(std::floor(x), std::floor(at.y - size.y * 0.5f)), im_colour(colour),
                   text.data(), text.data() + text.size());
}

// Moves the cursor instead of submitting an empty item, which would add the style's item spacing
// on top.
void space(float pixels) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + pixels); }

void label(Ui& ui, std::string_view text, FontStyle style, Colour colour) {
  shown(ui, text, style);
  ImGui::PushFont(ui.fonts.font(style));
  ImGui::PushStyleColor(ImGuiCol_Text, im_colour_vec(colour));
  ImGui::PushTextWrapPos(0.0f);
  // Takes the text as a range without formatting, so percent signs are plain characters and no
  // terminator is needed.
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void field_label(Ui& ui, std::string_view text) { label(ui, text, font::LABEL, ui.palette.text_secondary); }

bool primary_button(Ui& ui, const char* id, std::string_view text, bool enabled) {
  ImFont* f = ui.fonts.font(font::FIELD);
  // The toolkit doesn't accept an invisible button of zero width, hence the minimum of one pixel
  // in a pane with no room left.
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  // With a font size of 14 the text needs 14 + 2 x 8 = 30, so the 40 px minimum decides; the font
  // takes over above 24.
  const float height = std::max(PRIMARY_BUTTON_HEIGHT, font_size(f) + BUTTON_PADDING.y * 2.0f);
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::InvisibleButton(id, ImVec2(width, height));
  const bool hovered = ImGui::IsItemHovered();
  const bool active = ImGui::IsItemActive();
  ImGui::EndDisabled();
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  // The disabled look is the button's own: drawn without the toolkit's
  // fading (of this button or of a disabled pane).
  const UndimmedAlpha undimmed;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const Palette& p = ui.palette;
  Colour label_colour = p.on_accent;
  if (enabled) {
    painter->AddRectFilled(min, max, im_colour(p.accent), WIDGET_ROUNDING);
    painter->AddRect(min, max, im_colour(widget_outline(p, hovered, active)), WIDGET_ROUNDING, 0, 1.0f);
  } else {
    painter->AddRectFilled(min, max, im_colour(p.raised), WIDGET_ROUNDING);
    painter->AddRect(min, max, im_colour(p.border), WIDGET_ROUNDING, 0, 1.0f);
    label_colour = p.text_muted;
  }
  paint_text(painter, ui, font::FIELD, ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f), label_colour, text,
             Align::Centre);
  return clicked && enabled;
}

float small_button_height(Ui& ui) {
  // A font size of 12 needs 28, so the minimum of 30 applies until the font exceeds 14.
  return std::max(SMALL_BUTTON_HEIGHT, font_size(ui.fonts.font(font::LABEL)) + BUTTON_PADDING.y * 2.0f);
}

float small_button_width(Ui& ui, std::string_view text) {
  return measure(ui.fonts.font(font::LABEL), text).x + BUTTON_PADDING.x * 2.0f;
}

bool small_button(Ui& ui, const char* id, std::string_view text) {
  const ImVec2 size(small_button_width(ui, text), small_button_height(ui));
  const bool clicked = ImGui::InvisibleButton(id, size);
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddRectFilled(min, max, im_colour(ui.palette.surface), WIDGET_ROUNDING);
  outline_item(ui.palette, min, max);
  paint_text(painter, ui, font::LABEL, ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f),
             ui.palette.text_secondary, text, Align::Centre);
  return clicked;
}

bool standard_button(Ui& ui, const char* id, std::string_view text) {
  ImFont* f = ui.fonts.font(font::BODY);
  ImGui::PushFont(f);
  const std::string label_id = toolkit_label(ui, text, id, font::BODY);
  const float height = std::max(MIN_WIDGET_HEIGHT, font_size(f) + BUTTON_PADDING.y * 2.0f);
  // A width of zero lets the toolkit fit the button to its text and frame padding.
  const bool clicked = ImGui::Button(label_id.c_str(), ImVec2(0.0f, height));
  ImGui::PopFont();
  outline_item(ui.palette, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  return clicked;
}

bool link(Ui& ui, const char* id, std::string_view text) {
  shown(ui, text, font::LINK);
  ImFont* f = ui.fonts.font(font::LINK);
  const ImVec2 size = measure(f, text);
  // An empty text has no width, so the item still gets one pixel.
  const bool clicked = ImGui::InvisibleButton(id, ImVec2(std::max(size.x, 1.0f), size.y));
  const bool hovered = ImGui::IsItemHovered();
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  const ImVec2 min = ImGui::GetItemRectMin();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddText(f, font_size(f), min, im_colour(ui.palette.accent), text.data(), text.data() + text.size());
  if (hovered) {
    const float y = std::floor(min.y + size.y) - 0.5f;
    painter->AddLine(ImVec2(min.x, y), ImVec2(min.x + size.x, y), im_colour(ui.palette.accent), 1.0f);
  }
  return clicked;
}

bool checkbox(Ui& ui, const char* id, std::string_view text, bool& value) {
  ImFont* f = ui.fonts.font(font::BODY);
  ImGui::PushFont(f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(3.0f, 3.0f));
  // The box uses the idle widget fill, not the text-field background.
  const Colour fill = ui.palette.surface;
  ImGui::PushStyleColor(ImGuiCol_FrameBg, im_colour_vec(fill));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, im_colour_vec(ui.palette.raised));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, im_colour_vec(fill));
  const std::string label_id = toolkit_label(ui, text, id, font::BODY);
  const bool changed = ImGui::Checkbox(label_id.c_str(), &value);
  ImGui::PopStyleColor(3);
  // The side of the toolkit's box is the font size plus twice the vertical frame padding, 13 + 2 x
  // 3 = 19. It must be read while both are still pushed; after the pops it would describe another
  // frame.
  const float side = ImGui::GetFrameHeight();
  ImGui::PopStyleVar();
  ImGui::PopFont();
  const ImVec2 min = ImGui::GetItemRectMin();
  outline_item(ui.palette, min, ImVec2(min.x + side, min.y + side));
  return changed;
}

void inline_error_box(Ui& ui, std::string_view text) {
  shown(ui, text, font::BODY);
  space(ERROR_BOX_SPACE);
  ImFont* f = ui.fonts.font(font::BODY);
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const ImVec2 margin(10.0f, 8.0f);
  // Wraps inside the margins: in a pane 300 wide, the text breaks at 280, and two lines totalling
  // 26 in height give a box of 42.
  const ImVec2 text_size = measure(f, text, std::max(width - margin.x * 2.0f, 1.0f));
  // Taken before the Dummy, which reserves the box in the layout and moves the cursor past it.
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + width, min.y + text_size.y + margin.y * 2.0f);
  ImGui::Dummy(ImVec2(width, max.y - min.y));
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const Colour danger = ui.palette.danger;
  // On the pane's surface; the outline lies on the box's own fill.
  const Colour fill = over(colour_with_alpha(danger, 28), ui.palette.surface);
  const Colour outline = over(colour_with_alpha(danger, 120), fill);
  painter->AddRectFilled(min, max, im_colour(fill), WIDGET_ROUNDING);
  painter->AddRect(min, max, im_colour(outline), WIDGET_ROUNDING, 0, 1.0f);
  painter->AddText(f, font_size(f), ImVec2(min.x + margin.x, min.y + margin.y), im_colour(danger), text.data(),
                   text.data() + text.size(), width - margin.x * 2.0f);
}

void tooltip_on_hover(Ui& ui, std::string_view text) {
  // Call directly after the widget it explains. A disabled item doesn't count as hovered here and
  // shows no tooltip.
  if (!ImGui::IsItemHovered()) return;
  shown(ui, text, font::BODY);
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(420.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

}  // namespace kelo::ui
