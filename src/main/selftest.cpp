#include "main/selftest.hpp"

#include "platform/platform.hpp"

namespace kelo {

// The self-test needs the account operations and the client installation,
// which this build does not contain yet; it says so and fails.
int run_self_test(const std::vector<std::string>& /*args*/) {
  platform::write_stdout("SELFTEST FAIL: 此版本尚未包含自检所需的安装功能\n");
  return 1;
}

}  // namespace kelo
