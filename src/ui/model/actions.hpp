// What the screens do, as plain functions on AppState: the rules that enable
// buttons, the actions behind clicks, and the small state helpers of the shell.
// The draw functions call these; the tests call them directly.
#pragma once

#include <string>
#include <string_view>

#include "ui/model/app_state.hpp"

namespace kelo::ui {

// ---- Shell helpers
void set_status(AppState& state, std::string text, bool is_error);
void start_slide(AppState& state, float direction, Instant now);
void start_feedback(AppState& state, FeedbackKind kind, Instant now);
// Zeros and empties signup_password and signup_confirm, and login_password
// too when asked; the text fields' own copies are forgotten as well.
void wipe_passwords(AppState& state, bool include_login);

// ---- Login and sign-up
// The rule an account name or password breaks, as the server words it;
// empty for an empty or valid one (accounts: 3-16 letters, digits or
// underscores; passwords: at most 1024 bytes).
[[nodiscard]] std::string_view account_problem(std::string_view name);
[[nodiscard]] std::string_view password_problem(std::size_t bytes);
[[nodiscard]] bool login_enabled(const AppState& state);
void start_login(AppState& state);
[[nodiscard]] bool passwords_differ(const AppState& state);
[[nodiscard]] bool signup_enabled(const AppState& state);
void start_sign_up(AppState& state);
// The sign-up link of the Login screen and the back link of SignUp.
void go_to_sign_up(AppState& state, Instant now);
void back_to_login(AppState& state, Instant now);

// ---- Install screen
[[nodiscard]] std::string_view version_label(std::string_view version);
[[nodiscard]] bool install_ready(const AppState& state);
[[nodiscard]] std::string_view install_button_label(const AppState& state);
[[nodiscard]] bool font_repair_enabled(const AppState& state);
void start_install(AppState& state);
void report_install_blocked(AppState& state, Instant now);
void start_font_repair(AppState& state);
void open_mods_folder(AppState& state);
void log_out(AppState& state, Instant now);
// Asks the system's folder picker for the mods folder, on a worker (the
// window keeps drawing); a chosen folder replaces install_dir when it
// arrives, a cancelled dialog changes nothing.
void choose_mods_folder(AppState& state);

// ---- Launcher update
// Whether the brand column offers "立即更新": a newer launcher is known, or an
// install was refused as coming from an outdated one.
[[nodiscard]] bool update_offered(const AppState& state);
// Runs the update as the one operation; the window closes once the new
// launcher is up.
void start_launcher_update(AppState& state);

}  // namespace kelo::ui
