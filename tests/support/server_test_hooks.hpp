// The server's test hooks (server/test_hooks.hpp) as the test suite sets
// them, from the test program's environment when it starts:
//   KELO_TEST_PASSWORD_COST=min  new password hashes at Argon2id's smallest
//                                cost (tests/CMakeLists.txt sets it for every
//                                test but those that keep the production cost)
//   KELO_TEST_THROWING_JOB=1     the launcher route's job throws
// Set by kelo-server-test's main before the real one, and by the main of every
// test program with the server's library in it.
#pragma once

namespace kelo::test {

void install_server_test_hooks();

// A launcher job hook that throws, standing for a job that fails.
void throw_from_job();

}  // namespace kelo::test
