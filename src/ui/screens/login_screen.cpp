// The Login and SignUp forms of the pane; Main is handed to the install screen.
#include "core/text.hpp"
#include "ui/look/text_field.hpp"
#include "ui/model/actions.hpp"
#include "ui/model/texts.hpp"
#include "ui/screens/shell.hpp"

namespace kelo::ui {
namespace {

// Both looks share font, padding and width so that the fields line up; they differ in the last
// flag, which is set for the fields drawn by secret_field.
const FieldLook FORM_FIELD{font::FIELD, ImVec2(12.0f, 9.0f), -1.0f, false};
const FieldLook FORM_SECRET{font::FIELD, ImVec2(12.0f, 9.0f), -1.0f, true};

// The rule a field's text breaks, below the field.
void field_hint(Ui& ui, std::string_view problem) {
  if (problem.empty()) return;
  space(4.0f);
  label(ui, problem, font::LABEL, ui.palette.danger);
}

// Key repeat is off, so holding Enter down counts as one press and does not submit again and
// again.
bool enter_pressed() {
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
}

void draw_login(AppState& state, Ui& ui, Instant now) {
  space(6.0f);
  field_label(ui, text::ACCOUNT);
  apply_palette_style(ui.palette);
  const bool left_name =
      text_field("##login_username", state.login_username, text::ACCOUNT_HINT, FORM_FIELD, ui.palette, ui.fonts);
  field_hint(ui, account_problem(state.login_username));
  space(8.0f);
  field_label(ui, text::PASSWORD);
  apply_palette_style(ui.palette);
  const bool left_password =
      secret_field("##login_password", state.login_password, text::PASSWORD_HINT, FORM_SECRET, ui.palette, ui.fonts);
  field_hint(ui, password_problem(state.login_password.size()));
  space(20.0f);
  const bool enabled = login_enabled(state);
  const bool clicked = primary_button(
      ui, "##login", state.busy ? (state.updating ? text::UPDATE_BUSY : text::LOGIN_BUSY) : text::LOGIN_BUTTON,
      enabled);
  if (clicked) {
    start_login(state);
  } else if ((left_name || left_password) && enter_pressed() && login_enabled(state)) {
    start_login(state);
  }
  if (state.status_is_error && !is_blank(state.status)) inline_error_box(ui, state.status);
  space(10.0f);
  if (link(ui, "##to_signup", text::TO_SIGNUP)) go_to_sign_up(state, now);
}

// Has the same structure as the login form, but submits through the button alone; the results of
// its fields are not used.
void draw_sign_up(AppState& state, Ui& ui, Instant now) {
  space(2.0f);
  field_label(ui, text::SIGNUP_ACCOUNT);
  apply_palette_style(ui.palette);
  text_field("##signup_username", state.signup_username, text::ACCOUNT_HINT, FORM_FIELD, ui.palette, ui.fonts);
  field_hint(ui, account_problem(state.signup_username));
  space(8.0f);
  field_label(ui, text::SIGNUP_PASSWORD);
  apply_palette_style(ui.palette);
  secret_field("##signup_password", state.signup_password, "", FORM_SECRET, ui.palette, ui.fonts);
  field_hint(ui, password_problem(state.signup_password.size()));
  space(8.0f);
  field_label(ui, text::SIGNUP_CONFIRM);
  apply_palette_style(ui.palette);
  secret_field("##signup_confirm", state.signup_confirm, "", FORM_SECRET, ui.palette, ui.fonts);
  // The hint is there to explain a disabled button, since signup_enabled demands that both
  // passwords are equal.
  if (passwords_differ(state)) {
    space(8.0f);
    label(ui, text::MISMATCH, font::LABEL, ui.palette.danger);
  }
  space(20.0f);
  const bool clicked =
      primary_button(ui, "##signup", state.busy ? text::SIGNUP_BUSY : text::SIGNUP_BUTTON, signup_enabled(state));
  if (clicked && signup_enabled(state)) start_sign_up(state);
  // Refusals inline, as on the login form.
  if (state.status_is_error && !is_blank(state.status)) inline_error_box(ui, state.status);
  space(10.0f);
  // While a task runs the link is still drawn, but back_to_login returns without changing
  // anything.
  if (link(ui, "##to_login", text::TO_LOGIN)) back_to_login(state, now);
}

}  // namespace

// The screen is read once per call. A form that switches screens is still drawn to its end, and
// the new screen's content first appears on the next call.
void draw_screen_content(AppState& state, Ui& ui, Instant now) {
  switch (state.screen) {
    case Screen::Login: draw_login(state, ui, now); break;
    case Screen::SignUp: draw_sign_up(state, ui, now); break;
    case Screen::Main: draw_install_screen(state, ui, now); break;
  }
}

}  // namespace kelo::ui
