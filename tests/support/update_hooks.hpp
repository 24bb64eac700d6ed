// The step hook of the test launchers and of the update tests, driven by the
// environment:
//   KELO_TEST_HOLD_STEP=<step>:<file>  at that step, creates <file>.reached and
//                                      waits (a minute at most) for <file>
//   KELO_TEST_DIE_AT_STEP=<step>:<file> at that step, creates <file>.reached
//                                      and ends the process at once, as a kill
//                                      would (for steps of a process the test
//                                      did not start itself)
//   KELO_TEST_CRASH_AFTER_REPORT=1     a launcher that has reported to the
//                                      update that started it ends abnormally
//                                      a second later
#pragma once

namespace kelo::test {

void install_update_test_hooks();

}  // namespace kelo::test
