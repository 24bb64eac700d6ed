// AppState: the window's one state object, owned and touched by the UI thread
// only, with the screen, animation and texture types it is made of.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/secret.hpp"
#include "ui/model/texts.hpp"
#include "ui/tasks/gui_handle.hpp"
#include "ui/tasks/operations.hpp"
#include "ui/tasks/result_queue.hpp"

namespace kelo::ui {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

enum class Screen { Login, SignUp, Main };

enum class FeedbackKind { Success, Error };

struct FeedbackPulse {
  FeedbackKind kind = FeedbackKind::Success;
  Instant start;
  Clock::duration duration{};
};

struct ScreenSlide {
  Instant start;
  Clock::duration duration{};
  float direction = 1.0f;  // +1 forward (towards Main), -1 back (towards Login)
};

// The animation values computed once per frame for the drawing code.
struct FrameAnimation {
  float intro = 0.0f;
  float slide_offset = 0.0f;
  float slide_alpha = 1.0f;
  float success_pulse = 0.0f;
  float error_flash = 0.0f;
  float shake_offset = 0.0f;
};

// An uploaded image: the graphics library's texture name, as the drawing code
// hands it to the toolkit, and its pixel size.
struct Texture {
  std::uintptr_t id = 0;
  int width = 0;
  int height = 0;
};

struct AppState {
  std::optional<Texture> logo_texture;
  std::optional<Texture> splash_texture;
  std::optional<FeedbackPulse> feedback;
  ResultReceiver results_rx;
  ResultSender results_tx;
  GuiHandle ui_context;
  std::string login_username;
  SecretText login_password;
  std::string signup_username;
  SecretText signup_password;
  SecretText signup_confirm;
  std::vector<std::string> versions;
  std::size_t selected_version = 0;
  std::string install_dir;
  std::string status{text::READY};
  bool status_is_error = false;
  std::optional<SecretText> login_token;
  bool progress_visible = false;
  float progress_target = 0.0f;
  float progress_display = 0.0f;
  Instant progress_epoch;
  Instant last_frame;
  Instant started_at;
  std::optional<ScreenSlide> slide;
  bool dark_theme = true;
  bool install_fonts = true;
  bool busy = false;
  bool updating = false;        // the busy operation is the launcher's own update
  bool picking_folder = false;  // the folder picker is open (on a worker)
  bool showing_folder = false;  // the file manager is being started (on a worker)
  bool indeterminate = false;
  bool login_transition_pending = false;
  Screen screen = Screen::Login;
  // The launcher's own update: a newer version the server offers, whether
  // the check at start failed, whether an install was refused as coming from
  // an outdated launcher, and whether the window should close (the new
  // launcher runs).
  std::optional<std::string> update_offer;
  bool update_check_failed = false;
  bool update_check_running = false;
  bool update_required = false;
  bool close_requested = false;
  // What the background tasks call.
  std::shared_ptr<const TaskOperations> operations;
};

}  // namespace kelo::ui
