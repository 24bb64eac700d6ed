// Window mode: opens the launcher window and runs the GUI loop until it closes.
#pragma once

#include <expected>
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

// Returns when the window has been closed, or the start-up error text.
[[nodiscard]] std::expected<void, std::string> run_window(const WindowHooks& hooks = {});

}  // namespace kelo
