// What a test program may change in the server before it starts, and a
// production server never does: new password hashes at Argon2id's smallest
// cost, and a job that fails on request. Every default is production's, and
// neither kelo-server nor anything it runs sets them: only the test programs
// do (tests/support/server_test_hooks.hpp), the kelo-server-test program in
// its main before the real one, the in-process test programs in theirs.
#pragma once

namespace kelo::server {

// While set, new password hashes take 1 pass over 8 KiB instead of 2 passes
// over 64 MiB (stored hashes are always checked at the cost they name).
void set_cheapest_password_cost(bool cheapest);
[[nodiscard]] bool cheapest_password_cost();

// Runs first in the launcher route's job, on its pool: a hook that throws
// stands for a job that fails. None (nullptr) by default.
using JobHook = void (*)();
void set_launcher_job_hook(JobHook hook);
[[nodiscard]] JobHook launcher_job_hook();

}  // namespace kelo::server
