// The parts of the platform layer that are the same on every system: the
// ownership of a File's handle, and whole-file reads and writes built on File.
#include <array>

#include "platform/platform.hpp"

namespace kelo::platform {

// A handle_ of -1 means no file, and close() skips it, so the emptied source's destructor cannot
// close the handle a second time.
File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the file and leave the object empty.
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

File::~File() { close(); }

OsResult<std::string> read_whole_file(const std::filesystem::path& path) {
  auto file = File::open(path, OpenMode::Read);
  if (!file) return std::unexpected(file.error());
  std::string out;
  std::array<std::uint8_t, 8192> buffer{};
  for (;;) {
    auto n = file->read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  return out;
}

// Opening already discards the old content, so a failed write leaves the file empty or partial.
OsResult<void> write_whole_file(const std::filesystem::path& path, std::string_view content) {
  auto file = File::open(path, OpenMode::Truncate);
  if (!file) return std::unexpected(file.error());
  return file->write_all({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
}

}  // namespace kelo::platform
