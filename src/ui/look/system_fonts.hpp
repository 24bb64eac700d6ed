// The system faces the window prefers for its two font resources, best first:
// "zh", a Chinese face for the window's texts, and "ibserif-latin", a serif
// face for the brand's Latin titles. The platform layer finds the files.
#pragma once

#include <vector>

#include "platform/font_sources.hpp"

namespace kelo::ui {

struct FontCandidates {
  std::vector<platform::FontFile> zh;
  std::vector<platform::FontFile> serif;
};

// The candidates found on this system; none when the system's font lookup
// fails (the built-in font then draws what it can).
[[nodiscard]] FontCandidates system_font_candidates();

}  // namespace kelo::ui
