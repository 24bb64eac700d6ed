#include "platform/desktop.hpp"

#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace kelo::platform {
namespace {

struct Picker {
  const char* program;
  std::vector<std::string> args;
};

}  // namespace

std::expected<std::optional<std::string>, DesktopError> pick_folder() {
  const std::vector<Picker> pickers = {
      {"zenity", {"--file-selection", "--directory"}},
      {"kdialog", {"--getexistingdirectory"}},
  };
  for (const auto& picker : pickers) {
    auto run = run_program_capture(picker.program, picker.args);
    if (!run) {
      if (run.error().not_found) continue;
      return std::unexpected(DesktopError{DesktopError::Kind::Failed, run.error().text});
    }
    // Both print the folder and a line feed, and exit with 1 when cancelled.
    if (run->exit_code != 0) return std::nullopt;
    std::string chosen = std::move(run->out);
    while (!chosen.empty() && (chosen.back() == '\n' || chosen.back() == '\r')) chosen.pop_back();
    if (chosen.empty()) return std::nullopt;
    return to_valid_utf8(chosen);
  }
  return std::unexpected(DesktopError{DesktopError::Kind::NoPicker, {}});
}

namespace {

constexpr std::chrono::milliseconds SHOW_FOLDER_QUERY_DEADLINE{3000};

}  // namespace

std::expected<void, DesktopError> show_folder(const std::filesystem::path& folder) {
  // xdg-open hands a folder to the desktop's handler for folders and, when
  // none is set, to any browser it finds or to nothing at all; it says so
  // only in its exit code, long after it was started. The handler is asked
  // for first, with a deadline: a query that hangs counts as no handler.
  auto handler = run_program_capture("xdg-mime", {"query", "default", "inode/directory"}, SHOW_FOLDER_QUERY_DEADLINE);
  if (!handler || handler->exit_code != 0 || is_blank(handler->out)) {
    return std::unexpected(DesktopError{DesktopError::Kind::NoFileManager, {}});
  }
  auto started = start_program("xdg-open", {path_text(folder)});
  if (!started) {
    if (started.error().not_found) return std::unexpected(DesktopError{DesktopError::Kind::NoFileManager, {}});
    return std::unexpected(DesktopError{DesktopError::Kind::Failed, started.error().text});
  }
  return {};
}

void become_dpi_aware() {}

}  // namespace kelo::platform
