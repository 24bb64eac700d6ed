/*
 * Reads two environment variables and sets or clears the matching server hook, so every call
 * overwrites both.
 */
#include "support/server_test_hooks.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/process.hpp"
#include "test_hooks.hpp"

namespace kelo::test {

void install_server_test_hooks() {
  server::set_cheapest_password_cost(platform::environment("KELO_TEST_PASSWORD_COST") ==
                                     std::optional<std::string>("min"));
  // Presence alone turns this on: even the value "0" installs the throwing hook.
  server::set_launcher_job_hook(platform::environment("KELO_TEST_THROWING_JOB") ? &throw_from_job : nullptr);
}

void throw_from_job() { throw std::runtime_error("a job failed on request of the tests"); }

}  // namespace kelo::test
