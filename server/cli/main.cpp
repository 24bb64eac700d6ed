// kelo-server: the reference account server and its operator commands.
#include <string>
#include <vector>

#include "cli/check.hpp"
#include "cli/cli.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  kelo::platform::prepare_process();
  kelo::platform::create_private_files();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kelo::server::run_command_line(args, kelo::server::check_node_as_launcher);
}
