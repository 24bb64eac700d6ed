// The install screen (Main): version, mods folder, fonts option, the install
// and repair buttons, the progress block and the account row.
#include <algorithm>
#include <cmath>

#include "core/text.hpp"
#include "ui/look/text_field.hpp"
#include "ui/model/actions.hpp"
#include "ui/model/animation.hpp"
#include "ui/model/texts.hpp"
#include "ui/screens/shell.hpp"

namespace kelo::ui {
namespace {

const FieldLook FOLDER_FIELD{font::LABEL, ImVec2(10.0f, 9.0f), 100.0f, false};

void version_combo(AppState& state, Ui& ui) {
  const Palette& p = ui.palette;
  ImFont* f = ui.fonts.font(font::BODY);
  ImGui::PushFont(f);
  // The padding fills the frame up to the minimum height: a 16 unit font gets (36 - 16) / 2 = 10
  // above and below. A font taller than 36 gets zero rather than a negative padding.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      ImVec2(BUTTON_PADDING.x, std::max(0.0f, (MIN_WIDGET_HEIGHT - font_size(f)) * 0.5f)));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, im_colour_vec(p.surface));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, im_colour_vec(p.raised));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, im_colour_vec(p.surface));
  // A tiny negative width stretches the box to the right edge of the content area.
  ImGui::SetNextItemWidth(-FLT_MIN);
  const std::string_view current =
      state.selected_version < state.versions.size() ? version_label(state.versions[state.selected_version]) : "";
  shown(ui, current, font::BODY);
  const std::string preview(current);
  // Once the pop-up is open the toolkit draws into the pop-up's window: the
  // outline goes to this window's painter around the box measured here.
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const ImVec2 min = ImGui::GetCursorScreenPos();
  // CalcItemWidth still sees the width set above; BeginCombo uses that setting up, so the box has
  // to be measured before it.
  const ImVec2 max(min.x + ImGui::CalcItemWidth(), min.y + ImGui::GetFrameHeight());
  const bool open = ImGui::BeginCombo("##version", preview.c_str());
  // The item queries refer to the last item, so they must come right after BeginCombo, before any
  // entry is drawn.
  const Colour outline = open ? p.accent : widget_outline(p, ImGui::IsItemHovered(), ImGui::IsItemActive());
  painter->AddRect(min, max, im_colour(outline), WIDGET_ROUNDING, 0, 1.0f);
  if (open) {
    for (std::size_t i = 0; i < state.versions.size(); ++i) {
      const std::string entry(version_label(state.versions[i]));
      shown(ui, entry, font::BODY);
      // The index serves as id, so two versions with the same label remain separate entries.
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::Selectable(entry.c_str(), i == state.selected_version)) state.selected_version = i;
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  // The count must match the three colours pushed above, and EndCombo must run only when
  // BeginCombo returned true.
  ImGui::PopStyleColor(3);
  ImGui::PopStyleVar();
  ImGui::PopFont();
}

void folder_row(AppState& state, Ui& ui) {
  apply_palette_style(ui.palette);
  FieldLook look = FOLDER_FIELD;
  // Leaves 92 units for the browse button and the gap: a 400 wide pane gives a 308 wide field. In
  // a narrow pane the field stops shrinking at 100.
  look.width = std::max(ImGui::GetContentRegionAvail().x - 92.0f, 100.0f);
  const float row_top = ImGui::GetCursorPosY();
  text_field("##install_dir", state.install_dir, "", look, ui.palette, ui.fonts);
  // Read before the button is drawn, because the item size then belongs to the button.
  const float field_height = ImGui::GetItemRectSize().y;
  ImGui::SameLine();
  const float button_height = small_button_height(ui);
  // Centres the button on the field: with a field of 36 and a button of 28 it sits 4 lower than
  // the row's top.
  ImGui::SetCursorPosY(row_top + std::max(0.0f, (field_height - button_height) * 0.5f));
  // Blocks a second folder picker while one is open; the path itself can still be typed.
  ImGui::BeginDisabled(state.picking_folder);
  if (small_button(ui, "##browse", text::BROWSE)) choose_mods_folder(state);
  ImGui::EndDisabled();
  // The button is placed by hand, so the cursor may end up above the field's lower edge. With a
  // row top of 100, a field of 36 and a spacing of 6, the next row starts no higher than 142.
  ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), row_top + field_height + ImGui::GetStyle().ItemSpacing.y));
}

// The fonts note and, at the right end of the same row, the fonts-only
// button; the row wraps when the two do not fit side by side.
void fonts_row(AppState& state, Ui& ui) {
  const Palette& p = ui.palette;
  ImFont* note_font = ui.fonts.font(font::STATUS);
  ImFont* button_font = ui.fonts.font(font::BODY);
  // Both widths are measured before anything is drawn, since the note's vertical position already
  // depends on whether the button fits beside it.
  const float note_width = note_font
                               ->CalcTextSizeA(font_size(note_font), FLT_MAX, -1.0f, text::FONTS_NOTE.data(),
                                               text::FONTS_NOTE.data() + text::FONTS_NOTE.size())
                               .x;
  const float button_width = button_font
                                 ->CalcTextSizeA(font_size(button_font), FLT_MAX, -1.0f, text::FONTS_ONLY.data(),
                                                 text::FONTS_ONLY.data() + text::FONTS_ONLY.size())
                                 .x +
                             BUTTON_PADDING.x * 2.0f;
  const float available = ImGui::GetContentRegionAvail().x;
  // With a note of 240, a spacing of 10 and a button of 150, a pane of 400 holds both on one row
  // and a pane of 399 wraps them.
  const bool side_by_side = note_width + ImGui::GetStyle().ItemSpacing.x + button_width <= available;
  const float row_top = ImGui::GetCursorPosY();
  if (side_by_side) ImGui::SetCursorPosY(row_top + (MIN_WIDGET_HEIGHT - font_size(note_font)) * 0.5f);
  label(ui, text::FONTS_NOTE, font::STATUS, p.text_muted);
  if (side_by_side) {
    ImGui::SameLine(available - button_width);
    // The note was moved down to be centred against the button, so the button has to return to the
    // row's top.
    ImGui::SetCursorPosY(row_top);
  }
  ImGui::BeginDisabled(!font_repair_enabled(state));
  if (standard_button(ui, "##repair_fonts", text::FONTS_ONLY)) start_font_repair(state);
  ImGui::EndDisabled();
}

// Draws either a fill that follows progress_display or, while no measurable progress exists, a
// segment that sweeps to and fro.
void progress_bar(const AppState& state, Ui& ui, Instant now) {
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, 5.0f));
  const ImVec2 max(min.x + width, min.y + 5.0f);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const Palette& p = ui.palette;
  painter->AddRectFilled(min, max, im_colour(p.raised), 2.0f);
  // Idle work shows its fill at any value. Busy work must be visible and have reached 1 percent,
  // otherwise a just started task would look like an empty, stuck bar.
  const bool determinate =
      !state.indeterminate && (!state.busy || (state.progress_visible && state.progress_target >= 0.01f));
  if (determinate) {
    const float filled = std::clamp(state.progress_display, 0.0f, 1.0f) * width;
    if (filled > 0.5f) painter->AddRectFilled(min, ImVec2(min.x + filled, max.y), im_colour(p.accent), 2.0f);
    return;
  }
  const float t = static_cast<float>(seconds_between(state.progress_epoch, now));
  const float s = std::sin(2.4f * t);
  // The sine's -1..1 becomes 0..1 and then 0.35..1, and one full swing takes 2π / 2.4, about 2.6
  // seconds.
  const float u = (0.5f * s + 0.5f) * 0.65f + 0.35f;
  const float segment = 0.28f * width;
  // For a width of 100 the segment is 28 long and its start runs from 128 * 0.35 - 28 = 16.8 up to
  // 100, where it has slid out completely. Clamping both ends to the bar cuts off the part
  // outside, and a segment with no width left is not drawn.
  const float start = min.x + (width + segment) * u - segment;
  const float left = std::max(start, min.x);
  const float right = std::min(start + segment, max.x);
  if (right > left) {
    painter->AddRectFilled(ImVec2(left, min.y), ImVec2(right, max.y), im_colour(colour_with_alpha(p.accent, 200)),
                           2.0f);
  }
}

void account_row(AppState& state, Ui& ui, Instant now) {
  if (small_button(ui, "##open_folder", text::OPEN_FOLDER)) open_mods_folder(state);
  const float next = small_button_width(ui, text::LOG_OUT);
  // The last item is still the open-folder button, so this is where the log-out button would end
  // if it stood beside it. If that passes the content's right edge, it goes on the next line.
  const float right_edge = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + next;
  if (right_edge <= ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x) ImGui::SameLine();
  if (small_button(ui, "##log_out", text::LOG_OUT)) log_out(state, now);
}

}  // namespace

// Draws one frame from top to bottom, and each widget acts on the state at once, so the widgets
// below a click already see its effect.
void draw_install_screen(AppState& state, Ui& ui, Instant now) {
  const Palette& p = ui.palette;
  space(4.0f);
  field_label(ui, text::VERSION_LABEL);
  apply_palette_style(p);
  version_combo(state, ui);

  space(6.0f);
  field_label(ui, text::FOLDER_LABEL);
  folder_row(state, ui);

  space(4.0f);
  checkbox(ui, "##fonts", text::FONTS_CHECKBOX, state.install_fonts);
  fonts_row(state, ui);

  space(6.0f);
  // The button is disabled only while busy, not while something is missing, so that a click can
  // report the reason.
  if (primary_button(ui, "##install", install_button_label(state), !state.busy)) {
    if (install_ready(state)) {
      start_install(state);
    } else {
      report_install_blocked(state, now);
    }
  }
  // start_install sets busy, so after a successful click these hints are gone within the same
  // frame.
  if (!install_ready(state) && !state.busy) {
    space(2.0f);
    label(ui, state.login_token ? text::NEED_FOLDER_HINT : text::NEED_LOGIN_HINT, font::LABEL, p.danger);
  }
  if (!state.login_token && !state.busy) {
    space(2.0f);
    // Logging in again goes through log_out, which also wipes the passwords and clears the version
    // list.
    if (link(ui, "##relogin", text::RELOGIN_LINK)) log_out(state, now);
  }
  if (state.status_is_error && !is_blank(state.status)) inline_error_box(ui, state.status);
  space(6.0f);

  // Any one of the three flags brings up the block, so a busy task without visible progress still
  // shows the sweep.
  if (state.progress_visible || state.indeterminate || state.busy) {
    progress_bar(state, ui, now);
    space(4.0f);
    if (!state.status.empty())
      label(ui, state.status, font::LABEL, state.status_is_error ? p.danger : p.text_secondary);
    space(6.0f);
  }
  account_row(state, ui, now);
}

}  // namespace kelo::ui
