#include "support/update_hooks.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "update/update.hpp"

namespace kelo::test {
namespace {

void on_step(std::string_view step) {
  if (step == "reported" && platform::environment("KELO_TEST_CRASH_AFTER_REPORT")) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::abort();
  }
  auto wanted = platform::environment("KELO_TEST_HOLD_STEP");
  if (!wanted) return;
  // <step>:<file>; the file may be a Windows path with a colon of its own.
  const auto split = wanted->find(':');
  if (split == std::string::npos || std::string_view(*wanted).substr(0, split) != step) return;
  const std::filesystem::path file = platform::path_from_text(wanted->substr(split + 1));
  std::filesystem::path reached = file;
  reached += ".reached";
  (void)platform::write_whole_file(reached, "");
  for (int i = 0; i < 3000; ++i) {
    if (platform::file_info_no_follow(file)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

void install_update_test_hooks() { set_update_step_hook(on_step); }

}  // namespace kelo::test
