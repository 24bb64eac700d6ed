/*
 * Holds the state changes that other actions share: the status line, the slide and the pulse,
 * which are stored as a start time and a length, and the wiping of passwords.
 */
#include <chrono>

#include "core/text.hpp"
#include "ui/model/actions.hpp"
#include "ui/model/edit_buffers.hpp"

namespace kelo::ui {
namespace {

constexpr auto SLIDE_DURATION = std::chrono::milliseconds(200);
constexpr auto SUCCESS_DURATION = std::chrono::milliseconds(280);
constexpr auto ERROR_DURATION = std::chrono::milliseconds(320);

}  // namespace

void set_status(AppState& state, std::string text, bool is_error) {
  state.status = std::move(text);
  state.status_is_error = is_error;
}

void start_slide(AppState& state, float direction, Instant now) {
  state.slide = ScreenSlide{now, SLIDE_DURATION, direction};
}

void start_feedback(AppState& state, FeedbackKind kind, Instant now) {
  state.feedback = FeedbackPulse{kind, now, kind == FeedbackKind::Success ? SUCCESS_DURATION : ERROR_DURATION};
}

void wipe_passwords(AppState& state, bool include_login) {
  if (include_login) state.login_password.wipe();
  state.signup_password.wipe();
  state.signup_confirm.wipe();
  // Wiping the state's buffers alone would leave the toolkit's copies of the typed characters, so
  // both are cleared together.
  forget_text_edit_state();
}

}  // namespace kelo::ui
