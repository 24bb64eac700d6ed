// `kelo --selftest [x] [user] [password] [version]`: health check, login and a
// full client installation from the command line.
#pragma once

#include <string>
#include <vector>

namespace kelo {

[[nodiscard]] int run_self_test(const std::vector<std::string>& args);

}  // namespace kelo
