// The console on Windows.
// windows.h, with the oldest supported system declared, comes first.
#include "platform/win32_internal.hpp"

#include <array>
#include <cstring>
#include <mutex>

#include "platform/console.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/library.hpp"
#include "platform/process.hpp"
#include "platform/win32_detail.hpp"

namespace kelo::platform {
namespace fs = std::filesystem;
using namespace win32;  // NOLINT(google-build-using-namespace)

std::optional<std::string> read_secret_line(std::string_view prompt) {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return std::nullopt;
  DWORD saved = 0;
  // GetConsoleMode succeeds only on a console, so it also tells one from a pipe or a file, which
  // is read as bytes further down.
  if (::GetConsoleMode(input, &saved)) {
    ::SetConsoleMode(input, (saved | ENABLE_LINE_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    if (!prompt.empty()) write_stderr(prompt);
    std::wstring line;
    bool got_any = false;
    for (;;) {
      wchar_t c = 0;
      DWORD n = 0;
      if (!::ReadConsoleW(input, &c, 1, &n, nullptr) || n == 0) break;
      got_any = true;
      if (c == L'\n') break;
      // Enter arrives as a carriage return and a line feed; dropping the first here leaves the
      // line feed to end the loop.
      if (c != L'\r') line.push_back(c);
    }
    ::SetConsoleMode(input, saved);
    if (!prompt.empty()) write_stderr("\n");
    if (!got_any) return std::nullopt;
    // Converted only when the line is complete: a character outside the basic plane arrives as two
    // units in two reads, and half of one has no UTF-8 form.
    return utf8_from_wide(line);
  }
  std::string line;
  bool got_any = false;
  for (;;) {
    char c = 0;
    DWORD n = 0;
    // A closed pipe makes the call fail and the end of a file gives 0 bytes; both end the line.
    if (!::ReadFile(input, &c, 1, &n, nullptr) || n == 0) break;
    got_any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!got_any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

namespace {
void write_handle(DWORD which, std::string_view text) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;  // absent stream: the text is dropped
  DWORD mode = 0;
  // A console is given UTF-16, so the text does not depend on its code page; a redirected stream
  // gets the UTF-8 bytes unchanged.
  if (::GetConsoleMode(h, &mode)) {
    const std::wstring wide = wide_from_utf8(text);
    std::wstring_view rest(wide);
    while (!rest.empty()) {
      DWORD n = 0;
      if (!::WriteConsoleW(h, rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr) || n == 0) return;
      // Here n counts UTF-16 units, in the loop below bytes.
      rest.remove_prefix(n);
    }
    return;
  }
  while (!text.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0) return;
    text.remove_prefix(n);
  }
}
}  // namespace

void write_stdout(std::string_view text) { write_handle(STD_OUTPUT_HANDLE, text); }
void write_stderr(std::string_view text) { write_handle(STD_ERROR_HANDLE, text); }

}  // namespace kelo::platform
