// Window mode: opens the launcher window and runs the GUI loop until it closes.
#pragma once

#include <expected>
#include <string>

namespace kelo {

// Returns when the window has been closed, or the start-up error text.
[[nodiscard]] std::expected<void, std::string> run_window();

}  // namespace kelo
