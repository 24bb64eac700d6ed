// The parts of the platform layer that are the same on every system: the
// ownership of a File's handle and of held memory, and whole-file reads and writes built on File.
#include <array>

#include <utility>

#include "platform/file.hpp"
#include "platform/process.hpp"

namespace kelo::platform {

// The source is left with -1, so the two destructors never close the same handle.
File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
  // Without this test, a self-move would close the handle and then overwrite it with -1.
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

File::~File() { close(); }

HeldMemory::HeldMemory(HeldMemory&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

HeldMemory& HeldMemory::operator=(HeldMemory&& other) noexcept {
  if (this != &other) {
    // release() takes no arguments, so it has to run while the members still describe the old
    // memory.
    release();
    base_ = std::exchange(other.base_, nullptr);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

HeldMemory::~HeldMemory() { release(); }

namespace {

// Reads from the file's current position until a read returns 0. 10000 bytes could arrive as 8192,
// then 1808, then 0; a short read alone does not end the loop. An error midway discards what was
// gathered.
OsResult<std::string> read_to_end(File& file) {
  std::string out;
  std::array<std::uint8_t, 8192> buffer{};
  for (;;) {
    auto n = file.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // Only the first *n bytes are fresh; the rest of the buffer may still hold an earlier read.
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

}  // namespace

OsResult<std::string> read_whole_regular_file(const std::filesystem::path& path) {
  auto file = File::open_regular(path, OpenMode::Read);
  if (!file) return std::unexpected(file.error());
  return read_to_end(*file);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // The old mapping goes first, as the next two lines overwrite the only record of it here.
    release();
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

// Ownership is asked of the open file, not of the path, so the file checked is the one read even
// if the path is replaced in between.
OsResult<std::optional<std::string>> read_owner_only_file(const std::filesystem::path& path) {
  auto file = File::open_regular(path, OpenMode::Read);
  if (!file) return std::unexpected(file.error());
  auto owner_only = file->is_owner_only();
  if (!owner_only) return std::unexpected(owner_only.error());
  // An empty optional means the check said no; an empty file that passes gives an empty string
  // instead.
  if (!*owner_only) return std::optional<std::string>();
  auto content = read_to_end(*file);
  if (!content) return std::unexpected(content.error());
  return std::optional<std::string>(std::move(*content));
}

OsResult<std::string> read_whole_file(const std::filesystem::path& path) {
  auto file = File::open(path, OpenMode::Read);
  if (!file) return std::unexpected(file.error());
  return read_to_end(*file);
}

OsResult<void> write_whole_file(const std::filesystem::path& path, std::string_view content) {
  auto file = File::open(path, OpenMode::Truncate);
  if (!file) return std::unexpected(file.error());
  // The size is passed along, so zero bytes inside the content are written too.
  return file->write_all({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
}

}  // namespace kelo::platform
