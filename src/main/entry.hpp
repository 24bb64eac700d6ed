// The program's start point: picks a command-line mode or the window and
// returns the process exit code.
#pragma once

#include <string>
#include <vector>

namespace kelo {

[[nodiscard]] int run_entry(const std::vector<std::string>& args);

}  // namespace kelo
