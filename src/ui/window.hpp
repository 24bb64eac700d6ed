// Window mode: opens the launcher window and runs the GUI loop until it closes.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "ui/model/app_state.hpp"

namespace kelo {

// What the window's owner may add around the GUI loop (the window tests put
// the window into the state they look at).
struct WindowHooks {
  // Once, after the state is made and before the first frame.
  std::function<void(ui::AppState&)> prepare;
  // Before every frame.
  std::function<void(ui::AppState&, ui::Instant)> each_frame;
};

// Files a test program has the window report into, set before the window
// opens (tests/support/window_reports.hpp); kelo sets none, and an empty path
// is neither counted nor written.
struct WindowReports {
  // The count of characters the window has shown as the missing-glyph box,
  // written whenever it changes, and once at the start.
  std::filesystem::path missing_glyphs;
  // When the loop goes to sleep (nothing moves, every input handled) and when
  // it wakes: "<sleeps so far> asleep" or "<sleeps so far> awake", and
  // "<sleeps so far> moving" once a state that never sleeps by itself (a
  // running progress bar) is on screen. Tests wait on it instead of guessing
  // how long an animation or a burst of input takes.
  std::filesystem::path sleep;
};
void set_window_reports(WindowReports reports);

// Returns when the window has been closed, or the start-up error text.
[[nodiscard]] std::expected<void, std::string> run_window(const WindowHooks& hooks = {});

}  // namespace kelo
