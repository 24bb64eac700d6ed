// Frame timing: the login transition, progress smoothing, the intro, slide
// and pulse curves at chosen instants, and when the window may sleep.
#include <gtest/gtest.h>

#include <cmath>

#include "ui/model/animation.hpp"
#include "ui_support.hpp"

namespace kelo::test {
namespace {

using namespace std::chrono_literals;
using ui::Instant;

// Tests pass made-up instants instead of sleeping, so the curves can be checked exactly. The cast
// is explicit because fractional seconds do not convert implicitly to a clock that counts whole
// ticks.
Instant at(Instant origin, double seconds) {
  return origin + std::chrono::duration_cast<ui::Clock::duration>(std::chrono::duration<double>(seconds));
}

TEST(FrameAnimation, IntroEasesOverTheFirstSecondsThenHolds) {
  auto state = make_state();
  const Instant t0 = state.started_at;
  // The values fit 3q² - 2q³ with q = seconds / 0.72: at 0.18 s, q is 0.25 and the result 0.1875 -
  // 0.03125 = 0.15625. The row at 5 s checks that the curve stays at 1 after its end.
  const std::vector<std::pair<double, float>> rows = {
      {0.0, 0.0f}, {0.36, 0.5f}, {0.18, 0.15625f}, {0.72, 1.0f}, {5.0, 1.0f}};
  for (const auto& [seconds, intro] : rows) {
    EXPECT_NEAR(ui::compute_animation(state, at(t0, seconds)).intro, intro, 1e-4) << seconds;
  }
}

TEST(FrameAnimation, SlideStartsEighteenPixelsAwayAndEasesIn) {
  auto state = make_state();
  const Instant t0 = ui::Clock::now();
  struct Row {
    float direction;
    double seconds;
    float offset;
    float alpha;
  };
  // The rows fit a cubic ease-out over 0.2 s. At 0.1 s half the time is left, so the offset is 18
  // * 0.5³ = 2.25 and the alpha 1 - 0.5³ = 0.875. The direction only flips the sign of the offset;
  // the row at 0.3 s is past the end.
  const std::vector<Row> rows = {
      {1.0f, 0.0, 18.0f, 0.0f},     {-1.0f, 0.0, -18.0f, 0.0f}, {1.0f, 0.1, 2.25f, 0.875f},
      {-1.0f, 0.1, -2.25f, 0.875f}, {1.0f, 0.2, 0.0f, 1.0f},    {1.0f, 0.3, 0.0f, 1.0f},
  };
  for (const auto& row : rows) {
    // Each row starts a new slide at the same t0, replacing the one the row before left in the
    // state.
    ui::start_slide(state, row.direction, t0);
    const auto a = ui::compute_animation(state, at(t0, row.seconds));
    EXPECT_NEAR(a.slide_offset, row.offset, 1e-3) << row.direction << " " << row.seconds;
    EXPECT_NEAR(a.slide_alpha, row.alpha, 1e-3) << row.direction << " " << row.seconds;
  }
  // Without a slide the content must rest exactly in place and fully opaque, hence the exact
  // comparisons below.
  state.slide.reset();
  const auto none = ui::compute_animation(state, t0);
  EXPECT_EQ(none.slide_offset, 0.0f);
  EXPECT_EQ(none.slide_alpha, 1.0f);
}

TEST(FrameAnimation, SuccessPulseRisesToOneAtAThirdThenFades) {
  auto state = make_state();
  const Instant t0 = ui::Clock::now();
  ui::start_feedback(state, ui::FeedbackKind::Success, t0);
  // The pulse length in seconds. The rise takes the first 35% and eases out cubically: halfway
  // through it, at 0.175 * d, the pulse is already 1 - 0.5³ = 0.875. Halfway through the remaining
  // 65% it is back at 0.5.
  const double d = 0.28;
  const std::vector<std::pair<double, float>> rows = {
      {0.0, 0.0f}, {0.35 * d, 1.0f}, {(0.35 + 0.65 * 0.5) * d, 0.5f}, {0.175 * d, 0.875f}, {d, 0.0f}};
  for (const auto& [seconds, pulse] : rows) {
    const auto a = ui::compute_animation(state, at(t0, seconds));
    EXPECT_NEAR(a.success_pulse, pulse, 1e-3) << seconds;
    EXPECT_EQ(a.error_flash, 0.0f);
    EXPECT_EQ(a.shake_offset, 0.0f);
  }
}

TEST(FrameAnimation, ErrorPulseFlashesAndShakes) {
  auto state = make_state();
  const Instant t0 = ui::Clock::now();
  ui::start_feedback(state, ui::FeedbackKind::Error, t0);
  const double d = 0.32;
  // q is the elapsed share of the 0.32 s pulse. The flash touches zero at each third of it, and
  // both curves shrink by 1 - q so that they end at rest. At q = 0.1 the shake is sin(4) * 2.5 *
  // 0.9, about -1.70; the sine takes radians.
  for (const double q : {0.0, 0.1, 0.25, 0.5, 0.9, 1.0}) {
    const auto a = ui::compute_animation(state, at(t0, q * d));
    const double pi = 3.14159265358979;
    EXPECT_NEAR(a.error_flash, (1 - q) * std::abs(std::sin(3 * pi * q)), 1e-3) << q;
    EXPECT_NEAR(a.shake_offset, std::sin(40 * q) * 2.5 * (1 - q), 1e-3) << q;
    EXPECT_EQ(a.success_pulse, 0.0f);
  }
}

TEST(LoginTransition, WaitsForFortyFivePercentOfTheSuccessPulse) {
  auto state = make_state();
  const Instant t0 = ui::Clock::now();
  state.last_frame = t0;
  // A successful login leaves the login screen up at first and only marks the transition as
  // pending; advance_frame makes the switch later.
  ui::apply_result(state, ui::LoggedIn{SecretText("t"), {"1.21.11"}}, t0);
  // 45% of the 0.28 s pulse is 0.126 s, so 0.12 falls just before the switch and 0.127 just after
  // it.
  ui::advance_frame(state, at(t0, 0.12));
  EXPECT_EQ(state.screen, ui::Screen::Login);
  EXPECT_TRUE(state.login_transition_pending);
  ui::advance_frame(state, at(t0, 0.127));
  EXPECT_EQ(state.screen, ui::Screen::Main);
  EXPECT_FALSE(state.login_transition_pending);
  ASSERT_TRUE(state.slide.has_value());
  EXPECT_EQ(state.slide->direction, 1.0f);
}

TEST(LoginTransition, SwitchesAtOnceWhenThePulseWasReplacedOrEnded) {
  // True puts an error pulse in place of the success pulse, false removes the pulse altogether.
  // Either way nothing is left to wait for, so the switch must come at 0.01 s, long before the
  // usual 0.126 s.
  for (const bool replaced : {true, false}) {
    auto state = make_state();
    const Instant t0 = ui::Clock::now();
    ui::apply_result(state, ui::LoggedIn{SecretText("t"), {"1.21.11"}}, t0);
    if (replaced) {
      ui::start_feedback(state, ui::FeedbackKind::Error, t0);
    } else {
      state.feedback.reset();
    }
    ui::advance_frame(state, at(t0, 0.01));
    EXPECT_EQ(state.screen, ui::Screen::Main) << replaced;
  }
}

TEST(FrameAdvance, FinishedAnimationsEnd) {
  auto state = make_state();
  const Instant t0 = ui::Clock::now();
  ui::start_feedback(state, ui::FeedbackKind::Error, t0);
  ui::start_slide(state, 1.0f, t0);
  ui::advance_frame(state, at(t0, 0.19));
  EXPECT_TRUE(state.slide.has_value());
  // The end instant itself counts as finished: the slide is gone at exactly 0.2 s and the error
  // pulse at exactly 0.32 s, while the longer pulse outlives the slide.
  ui::advance_frame(state, at(t0, 0.2));
  EXPECT_FALSE(state.slide.has_value());
  EXPECT_TRUE(state.feedback.has_value());
  ui::advance_frame(state, at(t0, 0.32));
  EXPECT_FALSE(state.feedback.has_value());
}

TEST(ProgressSmoothing, ApproachesTheTargetThenDecaysAfterTheTask) {
  auto state = make_state();
  Instant t = ui::Clock::now();
  // advance_frame measures its step from last_frame, so this must be set for the first step to be
  // 1/60 s.
  state.last_frame = t;
  state.busy = true;
  state.progress_visible = true;
  state.progress_target = 1.0f;
  // One 1/60 s frame at rate 12.
  t = at(t, 1.0 / 60);
  ui::advance_frame(state, t);
  // The remaining distance shrinks by exp(-rate * step): 1 - exp(-0.2) is about 0.181 after this
  // frame.
  EXPECT_NEAR(state.progress_display, 1.0 - std::exp(-12.0 / 60), 1e-5);
  // A long pause counts as 0.05 s.
  const float before = state.progress_display;
  t = at(t, 3.0);
  ui::advance_frame(state, t);
  // With the 3 s pause cut to 0.05 s the bar moves from about 0.181 to 0.551; uncut, it would jump
  // almost to 1.
  EXPECT_NEAR(state.progress_display, before + (1.0f - before) * (1.0 - std::exp(-12.0 * 0.05)), 1e-5);

  // Busy without a visible bar: unchanged, and the bar pulses.
  state.progress_visible = false;
  const float held = state.progress_display;
  t = at(t, 0.02);
  ui::advance_frame(state, t);
  EXPECT_EQ(state.progress_display, held);
  EXPECT_TRUE(state.indeterminate);

  // Idle: decays at rate 10.
  state.busy = false;
  // Cleared by hand, so that the next frame starts from a plain idle state. One 0.02 s step then
  // scales the bar by exp(-0.2), from about 0.551 to 0.451.
  state.indeterminate = false;
  t = at(t, 0.02);
  ui::advance_frame(state, t);
  EXPECT_NEAR(state.progress_display, held * std::exp(-10.0 * 0.02), 1e-5);
}

TEST(RepaintPolicy, SleepsOnlyWhenNothingMoves) {
  struct Row {
    const char* name;
    std::function<void(ui::AppState&, Instant)> change;
    bool next_frame;
  };
  // Each row changes one thing in a settled state. The two decay rows lie on either side of the
  // cutoff below which a leftover bar no longer needs frames. A busy state without a visible bar
  // keeps progress_display unchanged, so it needs none either.
  const std::vector<Row> rows = {
      {"settled", [](ui::AppState&, Instant) {}, false},
      {"intro", [](ui::AppState& s, Instant now) { s.started_at = now - 500ms; }, true},
      {"slide", [](ui::AppState& s, Instant now) { ui::start_slide(s, 1.0f, now); }, true},
      {"pulse", [](ui::AppState& s, Instant now) { ui::start_feedback(s, ui::FeedbackKind::Error, now); }, true},
      {"pending", [](ui::AppState& s, Instant) { s.login_transition_pending = true; }, true},
      {"progress", [](ui::AppState& s, Instant) { s.progress_visible = true; }, true},
      {"indeterminate", [](ui::AppState& s, Instant) { s.indeterminate = true; }, true},
      {"decaying", [](ui::AppState& s, Instant) { s.progress_display = 0.3f; }, true},
      {"nearly gone", [](ui::AppState& s, Instant) { s.progress_display = 0.004f; }, false},
      {"busy holds the bar",
       [](ui::AppState& s, Instant) {
         s.progress_display = 0.3f;
         s.busy = true;
       },
       false},
  };
  for (const auto& row : rows) {
    auto state = make_state();
    const Instant now = ui::Clock::now();
    // One second is past the 0.72 s intro, so the intro does not ask for frames by itself. This
    // must come before the row's change, since the intro row moves started_at again.
    state.started_at = now - 1s;
    row.change(state, now);
    EXPECT_EQ(ui::wants_next_frame(state, now), row.next_frame) << row.name;
  }
}

}  // namespace
}  // namespace kelo::test
