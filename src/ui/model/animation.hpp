// The time-driven part of a frame: clocks, the login transition, progress
// smoothing, the intro, slide and pulse curves, and whether the next frame
// must follow at once. Every function takes the frame's instant.
#pragma once

#include "ui/model/app_state.hpp"

namespace kelo::ui {

inline constexpr double INTRO_SECONDS = 0.72;
inline constexpr float SLIDE_DISTANCE = 18.0f;

[[nodiscard]] double seconds_between(Instant from, Instant to);

// Progress 0..1 of a pulse: elapsed / max(duration, 0.0001), capped at 1.
[[nodiscard]] float pulse_progress(const FeedbackPulse& pulse, Instant now);

// Frame steps after the results are applied: dt, the login transition, the
// end of finished animations, progress smoothing and the indeterminate flag.
void advance_frame(AppState& state, Instant now);

// The six animation values of this frame.
[[nodiscard]] FrameAnimation compute_animation(const AppState& state, Instant now);

// True when something still moves and the next frame is wanted at once;
// false lets the window sleep until input or a repaint request.
[[nodiscard]] bool wants_next_frame(const AppState& state, Instant now);
// True when the window is past its intro and moves until something outside
// changes the state (a progress bar or its running stripes), so that it will
// not sleep on its own.
[[nodiscard]] bool keeps_moving(const AppState& state, Instant now);

}  // namespace kelo::ui
