// The console: standard output and error, and secret input.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::platform {

// Reads one line from standard input without its line ending; when the input
// is a terminal, the typed characters are not echoed, and a non-empty prompt
// is shown on standard error (followed by a line end after the input).
// nullopt at the end of the input.
[[nodiscard]] std::optional<std::string> read_secret_line(std::string_view prompt);

// Writes UTF-8 text to standard output or error; silently dropped when the
// stream is absent.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

}  // namespace kelo::platform
