#include "platform/desktop.hpp"

#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "platform/platform.hpp"
#include "ui/model/actions.hpp"
#include "ui/model/texts.hpp"

namespace kelo::ui {
namespace {

struct Picker {
  const char* program;
  std::vector<std::string> args;
};

}  // namespace

std::expected<std::optional<std::string>, std::string> pick_folder() {
  const std::vector<Picker> pickers = {
      {"zenity", {"--file-selection", "--directory"}},
      {"kdialog", {"--getexistingdirectory"}},
  };
  for (const auto& picker : pickers) {
    auto run = platform::run_program_capture(picker.program, picker.args);
    if (!run) {
      if (run.error().not_found) continue;
      return std::unexpected(std::string(text::PICKER_FAILED) + run.error().text);
    }
    // Both print the folder and a line feed, and exit with 1 when cancelled.
    if (run->exit_code != 0) return std::nullopt;
    std::string chosen = std::move(run->out);
    while (!chosen.empty() && (chosen.back() == '\n' || chosen.back() == '\r')) chosen.pop_back();
    if (chosen.empty()) return std::nullopt;
    return to_valid_utf8(chosen);
  }
  return std::unexpected(std::string(text::PICKER_MISSING));
}

std::expected<void, std::string> show_folder(const std::filesystem::path& folder) {
  // xdg-open hands a folder to the desktop's handler for folders and, when
  // none is set, to any browser it finds or to nothing at all; it says so
  // only in its exit code, long after it was started. The handler is asked
  // for first.
  auto handler = platform::run_program_capture("xdg-mime", {"query", "default", "inode/directory"});
  if (!handler || handler->exit_code != 0 || is_blank(handler->out)) {
    return std::unexpected(std::string(text::NO_FILE_MANAGER));
  }
  auto started = platform::start_program("xdg-open", {platform::path_text(folder)});
  if (!started) {
    if (started.error().not_found) return std::unexpected(std::string(text::NO_FILE_MANAGER));
    return std::unexpected(started.error().text);
  }
  return {};
}

void become_dpi_aware() {}

}  // namespace kelo::ui
