// A helper program of the Windows platform tests (Windows has no flock(1) or
// touch(1)):
//   kelo-platform-probe lock <file>    exit 0: locked, 3: held elsewhere, 2: error
//   kelo-platform-probe touch <file>   creates the file; exit 0, or 2 on error
//   kelo-platform-probe wait <file>    creates <file>.up holding its process
//                                      number, then runs until <file> exists
//                                      (half a minute at most); exit 0
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  using namespace kelo::platform;
  const std::vector<std::string> args = command_line_arguments(argc, argv);
  if (args.size() != 3) return 2;
  const std::filesystem::path path = std::u8string(args[2].begin(), args[2].end());
  if (args[1] == "wait") {
    std::filesystem::path up = path;
    up += ".up";
    auto written = File::open(up, OpenMode::CreateReadWrite);
    if (!written) return 2;
    const std::string id = std::to_string(current_process_id());
    if (!written->write_all({reinterpret_cast<const std::uint8_t*>(id.data()), id.size()})) return 2;
    written->close();
    for (int i = 0; i < 600; ++i) {
      if (File::open(path, OpenMode::Read)) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }
  auto file = File::open(path, OpenMode::CreateReadWrite);
  if (!file) {
    write_stderr(file.error().text + "\n");
    return 2;
  }
  if (args[1] == "touch") return 0;
  if (args[1] != "lock") return 2;
  auto locked = file->try_lock_exclusive();
  if (locked) return 0;
  write_stderr(locked.error().text + "\n");
  return locked.error().would_block ? 3 : 2;
}
