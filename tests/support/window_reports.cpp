/*
 * Turns two environment variables into the paths handed to the window; an unset one gives an empty
 * path.
 */
#include "support/window_reports.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "ui/window.hpp"

namespace kelo::test {
namespace {

std::filesystem::path file_named_by(const char* variable) {
  const std::optional<std::string> named = platform::environment(variable);
  return named ? platform::path_from_text(*named) : std::filesystem::path();
}

}  // namespace

void set_window_reports_from_environment() {
  // The order counts: the missing-glyphs path comes first, the sleep report second.
  set_window_reports({file_named_by("KELO_TEST_MISSING_GLYPHS_FILE"), file_named_by("KELO_TEST_SLEEP_REPORT_FILE")});
}

}  // namespace kelo::test
