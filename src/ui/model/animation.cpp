/*
 * Drives the window's time-based motion from timestamps kept in AppState. advance_frame changes
 * the state: it finishes a pending login, drops expired slides and pulses, and eases the progress
 * bar. compute_animation then turns what is left into offsets and strengths without changing
 * anything, and the last two functions tell from the same fields whether more frames are due.
 */
#include "ui/model/animation.hpp"

#include "ui/model/actions.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kelo::ui {
namespace {

float smoothstep(float u) { return u * u * (3.0f - 2.0f * u); }

float elapsed_seconds(Instant start, Instant now) { return static_cast<float>(seconds_between(start, now)); }

bool finished(Instant start, Clock::duration duration, Instant now) { return now - start >= duration; }

// Exponential easing independent of the frame rate: two steps of dt/2 leave the same remaining gap
// as one step of dt.
float smoothing_factor(float rate, float dt) { return std::clamp(1.0f - std::exp(-rate * dt), 0.0f, 1.0f); }

}  // namespace

double seconds_between(Instant from, Instant to) { return std::chrono::duration<double>(to - from).count(); }

float pulse_progress(const FeedbackPulse& pulse, Instant now) {
  // The floor keeps a zero duration from dividing by zero.
  const float duration = std::max(static_cast<float>(std::chrono::duration<double>(pulse.duration).count()), 0.0001f);
  return std::min(elapsed_seconds(pulse.start, now) / duration, 1.0f);
}

void advance_frame(AppState& state, Instant now) {
  // After an idle gap the step counts as 50 ms at most, so the bar closes no more than 1 - exp(-12
  // x 0.05), about 45 %, of its gap in one frame.
  const float dt = std::clamp(static_cast<float>(seconds_between(state.last_frame, now)), 0.0f, 0.05f);
  state.last_frame = now;

  if (state.login_transition_pending) {
    const auto& pulse = state.feedback;
    // Only a success pulse delays the switch to Main, until 45 % of it has played; with an error
    // pulse or none the switch happens at once.
    const bool waiting = pulse && pulse->kind == FeedbackKind::Success && pulse_progress(*pulse, now) < 0.45f &&
                         !finished(pulse->start, pulse->duration, now);
    if (!waiting) {
      state.login_transition_pending = false;
      if (state.screen != Screen::Main) {
        start_slide(state, 1.0f, now);
        state.screen = Screen::Main;
      }
    }
  }

  if (state.feedback && finished(state.feedback->start, state.feedback->duration, now)) state.feedback.reset();
  if (state.slide && finished(state.slide->start, state.slide->duration, now)) state.slide.reset();

  if (state.progress_visible) {
    state.progress_display += (state.progress_target - state.progress_display) * smoothing_factor(12.0f, dt);
  } else if (!state.busy) {
    // While busy without visible progress neither branch runs, and the bar holds its value.
    state.progress_display += (0.0f - state.progress_display) * smoothing_factor(10.0f, dt);
  }

  if (!state.progress_visible && state.busy) state.indeterminate = true;
}

FrameAnimation compute_animation(const AppState& state, Instant now) {
  FrameAnimation a;
  const float u = std::min(static_cast<float>(seconds_between(state.started_at, now) / INTRO_SECONDS), 1.0f);
  a.intro = smoothstep(std::max(u, 0.0f));

  if (state.slide) {
    const float duration = static_cast<float>(std::chrono::duration<double>(state.slide->duration).count());
    const float p = elapsed_seconds(state.slide->start, now) / duration;
    if (p <= 1.0f) {
      // Cubic ease-out: halfway through, rest is 0.5, leaving 12.5 % of the distance at alpha
      // 0.875.
      const float rest = 1.0f - std::max(p, 0.0f);
      a.slide_offset = rest * rest * rest * state.slide->direction * SLIDE_DISTANCE;
      a.slide_alpha = 1.0f - rest * rest * rest;
    }
  }

  if (state.feedback) {
    const float q = pulse_progress(*state.feedback, now);
    if (state.feedback->kind == FeedbackKind::Success) {
      // Both branches give 1 at q = 0.35, so the rise meets the fade without a jump.
      if (q < 0.35f) {
        const float r = 1.0f - q / 0.35f;
        a.success_pulse = 1.0f - r * r * r;
      } else {
        a.success_pulse = 1.0f - smoothstep(std::clamp((q - 0.35f) / 0.65f, 0.0f, 1.0f));
      }
    } else {
      // Three flashes of falling strength; the middle one, at q = 0.5, reaches 0.5.
      a.error_flash = std::clamp((1.0f - q) * std::abs(std::sin(3.0f * std::numbers::pi_v<float> * q)), 0.0f, 1.0f);
      a.shake_offset = std::sin(40.0f * q) * 2.5f * (1.0f - q);
    }
  }
  return a;
}

bool wants_next_frame(const AppState& state, Instant now) {
  // Easing only approaches zero, so a leftover bar below 0.005 counts as gone; otherwise frames
  // would be requested long after it stopped being visible.
  const bool settled = seconds_between(state.started_at, now) >= INTRO_SECONDS && !state.slide && !state.feedback &&
                       !state.login_transition_pending && !state.progress_visible && !state.indeterminate &&
                       (state.progress_display <= 0.005f || state.busy);
  return !settled;
}

// Narrower than wants_next_frame, which is also true whenever this is: slides and pulses alone do
// not count here.
bool keeps_moving(const AppState& state, Instant now) {
  return seconds_between(state.started_at, now) >= INTRO_SECONDS && (state.progress_visible || state.indeterminate);
}

}  // namespace kelo::ui
