/*
 * Makes two platform setup calls, then answers a lone --version itself or hands the arguments to
 * run_command_line with the launcher's node check.
 */
#include "cli/program.hpp"

#include <string>
#include <vector>

#include "build_info.hpp"
#include "cli/check.hpp"
#include "cli/cli.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace kelo::server {

int run_program(int argc, char** argv) {
  platform::prepare_process();
  platform::create_private_files();
  // With argc 0 there is no program name to skip.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.size() == 1 && args.front() == "--version") {
    platform::write_stdout(std::string(SERVER_PRODUCT) + " " + std::string(SERVER_VERSION) + "\n");
    return 0;
  }
  return run_command_line(args, check_node_as_launcher);
}

}  // namespace kelo::server
