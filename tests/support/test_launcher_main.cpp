// The test launchers' start: the product's, with the update's step hook of
// the tests set (support/update_hooks.hpp) and the window's reports the test
// asks for (support/window_reports.hpp).
#include <string>
#include <vector>

#include "main/entry.hpp"
#include "platform/process.hpp"
#include "support/update_hooks.hpp"
#include "support/window_reports.hpp"

int main(int argc, char** argv) {
  kelo::platform::prepare_process();
  kelo::test::install_update_test_hooks();
  kelo::test::set_window_reports_from_environment();
  const std::vector<std::string> args = kelo::platform::command_line_arguments(argc, argv);
  return kelo::run_entry(args);
}
