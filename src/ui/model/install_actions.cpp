#include <filesystem>

#include "core/text.hpp"
#include "platform/fs.hpp"
#include "ui/model/actions.hpp"
#include "ui/tasks/tasks.hpp"

namespace kelo::ui {
namespace {

// The mods folder exactly as typed, as a path.
std::filesystem::path typed_folder(const AppState& state) { return platform::path_from_text(state.install_dir); }

}  // namespace

std::string_view version_label(std::string_view version) {
  if (version == text::LATEST_GAME_VERSION) return text::LABEL_LATEST;
  if (version == "1.21.1") return text::LABEL_SYNCED;
  return version;
}

bool install_ready(const AppState& state) { return state.login_token.has_value() && !is_blank(state.install_dir); }

std::string_view install_button_label(const AppState& state) {
  if (state.progress_visible) return text::DOWNLOADING;
  if (state.busy) return text::PROCESSING;
  if (install_ready(state)) return text::INSTALL;
  return text::INSTALL_NOT_READY;
}

// Unlike an install, a font repair needs no login token, so it stays available after the token has
// been spent.
bool font_repair_enabled(const AppState& state) { return !state.busy && !is_blank(state.install_dir); }

void start_install(AppState& state) {
  InstallTask task;
  // The index may point past the list, for example after log_out has emptied it; the task then
  // carries an empty version.
  task.version = state.selected_version < state.versions.size() ? state.versions[state.selected_version] : "";
  task.install_fonts = state.install_fonts;
  task.mods = typed_folder(state);
  if (state.login_token) task.token = std::move(*state.login_token);
  // Moving the value out leaves the optional engaged, so the reset is what makes install_ready
  // false. Each install therefore needs a new login.
  state.login_token.reset();
  set_status(state, std::string(text::PREPARING_INSTALL), false);
  state.progress_visible = true;
  state.progress_target = 0.0f;
  state.progress_display = 0.0f;
  state.indeterminate = true;
  state.busy = true;
  spawn_task(state, std::move(task));
}

bool update_offered(const AppState& state) { return state.update_offer.has_value() || state.update_required; }

void start_launcher_update(AppState& state) {
  if (state.busy) return;
  set_status(state, std::string(text::UPDATING), false);
  state.progress_visible = true;
  state.progress_target = 0.0f;
  state.progress_display = 0.0f;
  state.indeterminate = true;
  state.busy = true;
  state.updating = true;
  spawn_task(state, UpdateTask{state.update_required && !state.update_offer});
}

// The token is tested first, so with both token and folder missing the user is told to log in.
// With neither missing, nothing changes.
void report_install_blocked(AppState& state, Instant now) {
  if (!state.login_token) {
    set_status(state, std::string(text::BLOCKED_NO_TOKEN), true);
  } else if (is_blank(state.install_dir)) {
    set_status(state, std::string(text::BLOCKED_NO_FOLDER), true);
  } else {
    return;
  }
  start_feedback(state, FeedbackKind::Error, now);
}

void start_font_repair(AppState& state) {
  FontsOnlyTask task{typed_folder(state)};
  set_status(state, std::string(text::CHECKING_FONTS), false);
  state.progress_visible = true;
  state.progress_target = 0.0f;
  state.progress_display = 0.0f;
  // The bar still sweeps at first: progress_bar shows a fill during busy work once the target
  // reaches 0.01, and the target starts at 0.
  state.indeterminate = false;
  state.busy = true;
  spawn_task(state, std::move(task));
}

void open_mods_folder(AppState& state) {
  const std::filesystem::path folder = typed_folder(state);
  if (auto made = platform::create_directories(folder); !made) {
    set_status(state, std::string(text::OPEN_FAILED) + made.error().text, true);
    return;
  }
  // The path goes absolute so that a typed name beginning with "-" cannot
  // pass for an option of the file manager.
  auto absolute = platform::absolute_path(folder);
  if (!absolute) {
    set_status(state, std::string(text::OPEN_FAILED) + absolute.error().text, true);
    return;
  }
  spawn_folder_shower(state, std::move(*absolute));
}

void log_out(AppState& state, Instant now) {
  if (state.busy) return;
  // The token is wiped while the optional still holds it; reset then destroys it.
  if (state.login_token) state.login_token->wipe();
  state.login_token.reset();
  wipe_passwords(state, true);
  state.versions.clear();
  state.progress_visible = false;
  state.progress_display = 0.0f;
  state.indeterminate = false;
  if (state.screen != Screen::Login) {
    start_slide(state, -1.0f, now);
    state.screen = Screen::Login;
  }
  set_status(state, std::string(text::PLEASE_LOGIN), false);
}

void choose_mods_folder(AppState& state) { spawn_folder_picker(state); }

}  // namespace kelo::ui
