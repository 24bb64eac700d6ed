// Process start: collects the argument list and hands it to the entry.
#include <string>
#include <vector>

#include "main/entry.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  kelo::platform::prepare_process();
  const std::vector<std::string> args = kelo::platform::command_line_arguments(argc, argv);
  return kelo::run_entry(args);
}
