// The window's reports (ui/window.hpp) as the tests ask for them, from the
// test program's environment:
//   KELO_TEST_MISSING_GLYPHS_FILE=<file>  the count of characters drawn as
//                                         the missing-glyph box
//   KELO_TEST_SLEEP_REPORT_FILE=<file>    when the loop sleeps and wakes
// Set by the test launchers' start and by kelo-ui-state.
#pragma once

namespace kelo::test {

void set_window_reports_from_environment();

}  // namespace kelo::test
