// kelo-server: the reference account server and its operator commands.
#include <string>
#include <vector>

#include "build_info.hpp"
#include "cli/check.hpp"
#include "cli/cli.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  kelo::platform::prepare_process();
  kelo::platform::create_private_files();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.size() == 1 && args.front() == "--version") {
    kelo::platform::write_stdout(std::string(kelo::server::SERVER_PRODUCT) + " " +
                                 std::string(kelo::server::SERVER_VERSION) + "\n");
    return 0;
  }
  return kelo::server::run_command_line(args, kelo::server::check_node_as_launcher);
}
