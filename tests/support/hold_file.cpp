// A stand-in for the running game in the Windows tests: holds a file open the
// way the game holds its jar, its fonts and its DLL (reading, others may only
// read: no delete sharing), then lets go.
//   kelo-hold-file <file> <ready file> <release file> <milliseconds>
// Creates <ready file> once the file is held and lets go when <release file>
// exists or after <milliseconds>, whichever comes first. Exit 0 after letting
// go, 2 when the file cannot be opened or the arguments are wrong.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <charconv>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/console.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"

namespace {

std::filesystem::path path_of(const std::string& text) { return std::u8string(text.begin(), text.end()); }

}  // namespace

int main(int argc, char** argv) {
  using namespace kelo::platform;
  const std::vector<std::string> args = command_line_arguments(argc, argv);
  if (args.size() != 5) return 2;
  DWORD limit = 0;
  const std::string& ms = args[4];
  if (std::from_chars(ms.data(), ms.data() + ms.size(), limit).ec != std::errc()) return 2;
  const std::filesystem::path file = path_of(args[1]);
  HANDLE held = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    write_stderr("cannot open " + args[1] + ": Windows error " + std::to_string(::GetLastError()) + "\n");
    return 2;
  }
  if (!write_whole_file(path_of(args[2]), "held\n")) {
    ::CloseHandle(held);
    return 2;
  }
  const std::filesystem::path release = path_of(args[3]);
  constexpr DWORD step = 50;
  for (DWORD waited = 0; waited < limit; waited += step) {
    if (::GetFileAttributesW(release.c_str()) != INVALID_FILE_ATTRIBUTES) break;
    ::Sleep(step);
  }
  ::CloseHandle(held);
  return 0;
}
