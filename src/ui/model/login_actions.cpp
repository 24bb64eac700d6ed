#include "protocol/accounts.hpp"
#include "ui/model/actions.hpp"
#include "ui/tasks/tasks.hpp"

namespace kelo::ui {

std::string_view account_problem(std::string_view name) {
  if (name.empty()) return {};
  return protocol::is_account_name(name) ? std::string_view() : text::ACCOUNT_RULE;
}

std::string_view password_problem(std::size_t bytes) {
  return bytes > protocol::MAX_PASSWORD_BYTES ? text::PASSWORD_TOO_LONG : std::string_view();
}

bool login_enabled(const AppState& state) {
  return !state.login_username.empty() && !state.login_password.empty() && !state.busy &&
         account_problem(state.login_username).empty() && password_problem(state.login_password.size()).empty();
}

void start_login(AppState& state) {
  LoginTask task{state.login_username, state.login_password};
  set_status(state, std::string(text::LOGGING_IN), false);
  state.busy = true;
  spawn_task(state, std::move(task));
}

// While either field is empty this is false, so no mismatch appears before the user reaches the
// second field.
bool passwords_differ(const AppState& state) {
  return !state.signup_password.empty() && !state.signup_confirm.empty() &&
         state.signup_password.view() != state.signup_confirm.view();
}

bool signup_enabled(const AppState& state) {
  return !state.signup_username.empty() && state.signup_password.size() >= protocol::MIN_PASSWORD_BYTES &&
         state.signup_password.view() == state.signup_confirm.view() && !state.busy &&
         account_problem(state.signup_username).empty() && password_problem(state.signup_password.size()).empty();
}

void start_sign_up(AppState& state) {
  SignUpTask task{state.signup_username, state.signup_password};
  set_status(state, std::string(text::SIGNING_UP), false);
  state.busy = true;
  spawn_task(state, std::move(task));
}

void go_to_sign_up(AppState& state, Instant now) {
  if (state.busy) return;
  wipe_passwords(state, true);
  set_status(state, std::string(text::PLEASE_SIGN_UP), false);
  if (state.screen != Screen::SignUp) {
    start_slide(state, 1.0f, now);
    state.screen = Screen::SignUp;
  }
}

void back_to_login(AppState& state, Instant now) {
  if (state.busy) return;
  // The login password is left alone here, since go_to_sign_up already wiped it on the way out.
  wipe_passwords(state, false);
  set_status(state, std::string(text::PLEASE_LOGIN), false);
  if (state.screen != Screen::Login) {
    start_slide(state, -1.0f, now);
    state.screen = Screen::Login;
  }
}

}  // namespace kelo::ui
