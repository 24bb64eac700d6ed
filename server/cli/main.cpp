// kelo-server: the reference account server and its operator commands.
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "core/trust.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace kelo {

// The launcher's client code (for `kelo-server check`) comes with the program;
// the server trusts no built-in profile: check reads the one it is given.
const TrustProfile& builtin_trust() {
  static const TrustProfile none{};
  return none;
}

}  // namespace kelo

int main(int argc, char** argv) {
  kelo::platform::prepare_process();
  kelo::platform::create_private_files();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kelo::server::run_command_line(args);
}
