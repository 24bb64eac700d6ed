// The kelo-server command line: operator commands and `serve`.
#pragma once

#include <string>
#include <vector>

namespace kelo::server {

// Runs one command (args without the program name); returns the exit code.
[[nodiscard]] int run_command_line(const std::vector<std::string>& args);

}  // namespace kelo::server
