#include "support/update_hooks.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "update/update.hpp"

namespace kelo::test {
namespace {

// The file of a "<step>:<file>" setting when it names this step (the file may
// be a Windows path with a colon of its own).
std::optional<std::filesystem::path> file_at_step(const char* variable, std::string_view step) {
  auto wanted = platform::environment(variable);
  if (!wanted) return std::nullopt;
  const auto split = wanted->find(':');
  if (split == std::string::npos || std::string_view(*wanted).substr(0, split) != step) return std::nullopt;
  return platform::path_from_text(wanted->substr(split + 1));
}

void mark_reached(const std::filesystem::path& file) {
  std::filesystem::path reached = file;
  reached += ".reached";
  (void)platform::write_whole_file(reached, "");
}

void on_step(std::string_view step) {
  if (step == "reported" && platform::environment("KELO_TEST_CRASH_AFTER_REPORT")) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::abort();
  }
  if (auto dies = file_at_step("KELO_TEST_DIE_AT_STEP", step)) {
    // At once, as a kill would: no destructor, no flush.
    mark_reached(*dies);
    std::_Exit(137);
  }
  auto file = file_at_step("KELO_TEST_HOLD_STEP", step);
  if (!file) return;
  mark_reached(*file);
  for (int i = 0; i < 3000; ++i) {
    if (platform::file_info_no_follow(*file)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

void install_update_test_hooks() { set_update_step_hook(on_step); }

}  // namespace kelo::test
