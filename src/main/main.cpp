// Process start: collects the argument list and hands it to the entry.
#include <string>
#include <vector>

#include "main/entry.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
  kelo::platform::prepare_process();
  std::vector<std::string> args(argv, argv + argc);
  return kelo::run_entry(args);
}
