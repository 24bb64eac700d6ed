// Open files: guarded opens, reads and writes by handle, locks, mappings and
// whole-file reads and writes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace kelo::platform {

enum class FileKind {
  Regular,  // regular files, and reparse points that are not name surrogates
  Directory,
  Link,  // symbolic links and junctions (name surrogates)
  Other,
};

struct FileInfo {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;
  // Which object this is: two names with equal device and index name one file.
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  std::uint64_t links = 1;  // how many names the object has
  // When the file last changed, in nanoseconds of the system's clock: any
  // write moves it (POSIX: the status change time, which no call can set
  // back; Windows: the last write time).
  std::int64_t changed_ns = 0;
};

enum class OpenMode {
  Read,             // existing file, read only
  ReadWrite,        // existing file, read and write
  CreateReadWrite,  // read and write, created when missing, never truncated
  CreateNew,        // read and write, fails with already_exists when the name exists
  Truncate,         // write, created when missing, truncated
  Append,           // write at the end, created when missing
};

// An open file, closed when destroyed. Files are opened so that other holders
// may read, write, rename and delete them meanwhile.
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();

  [[nodiscard]] static OsResult<File> open(const std::filesystem::path& path, OpenMode mode);
  // Opens a file the launcher installs, stages, locks, resumes or verifies: a
  // link in the last component is not followed, the open never waits on a pipe
  // or device, and the opened object must be a regular file; anything else
  // fails with not_regular. Decisions are then made on this handle, never on
  // the name again. Read, ReadWrite, CreateReadWrite, CreateNew and Append
  // (a log, created readable by the owner's group) only; a file made by
  // CreateNew is private to its owner until use_default_permissions.
  [[nodiscard]] static OsResult<File> open_regular(const std::filesystem::path& path, OpenMode mode);

  [[nodiscard]] bool is_open() const { return handle_ >= 0; }
  // Reads up to buffer.size() bytes; 0 means end of file. Interrupted reads are retried.
  [[nodiscard]] OsResult<std::size_t> read(std::span<std::uint8_t> buffer);
  // Reads up to buffer.size() bytes starting at `offset`, without moving the
  // file position (several threads may read one file at once); 0 at the end.
  [[nodiscard]] OsResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
  // Writes every byte (interrupted or short writes are continued).
  [[nodiscard]] OsResult<void> write_all(std::span<const std::uint8_t> bytes);
  [[nodiscard]] OsResult<void> flush_to_device();
  // Starts writing a range of the file to the device without waiting for it, so
  // that a later flush_to_device has little left to do (large downloads).
  [[nodiscard]] OsResult<void> start_writeback(std::uint64_t offset, std::uint64_t length);
  [[nodiscard]] OsResult<void> set_length(std::uint64_t length);
  [[nodiscard]] OsResult<FileInfo> info() const;
  // Whether the open file is this user's own: owned by the current user and
  // writable by nobody else (group and others; on Windows the owner alone is
  // checked, the folder's access list governing the rest).
  [[nodiscard]] OsResult<bool> is_own_private() const;
  // Whether nobody but the open file's owner may read or write it (on
  // Windows: its access list grants only the owner, SYSTEM and the
  // Administrators).
  [[nodiscard]] OsResult<bool> is_owner_only() const;
  // Moves the file position (reads and writes continue from there).
  [[nodiscard]] OsResult<void> seek(std::uint64_t offset);
  // Gives the file the mode a new file of this user gets by default (0666
  // less the creation mask). Nothing to do on Windows, where a file takes the
  // access list of its folder.
  [[nodiscard]] OsResult<void> use_default_permissions();
  // Lets anyone read and run the file as a program, and only its owner write
  // it (0755; on Windows, where a file's name decides whether it runs,
  // nothing changes). Others reach it only through its folder.
  [[nodiscard]] OsResult<void> make_runnable();
  // Gives the open file the permission bits of the file at `model` (a new
  // program file takes the mode of the one it replaces). Nothing to do on
  // Windows, where a file takes the access list of its folder.
  [[nodiscard]] OsResult<void> copy_mode_from(const std::filesystem::path& model);
  // The same from an open file (the program's own handle, taken before
  // anything changed its name).
  [[nodiscard]] OsResult<void> copy_mode_from(const File& model);
  // Exclusive lock on the whole file, without waiting. It conflicts with any
  // other open file, in this process or another; would_block marks a conflict.
  [[nodiscard]] OsResult<void> try_lock_exclusive();
  void close();

 private:
  explicit File(int handle) : handle_(handle) {}
  // POSIX: open_regular relative to the open folder `folder` (AT_FDCWD for
  // the current one). Not defined on Windows, where SafeFolder goes by path.
  static OsResult<File> open_regular_at(int folder, const std::filesystem::path& name, OpenMode mode);
  // POSIX: the rest of `from` written to `to`, which then takes `from`'s mode
  // and times (an exact copy where no second name can be made).
  static OsResult<void> copy_exactly(File& from, File& to);
  friend class SafeFolder;
  friend OsResult<bool> preserve_file(const std::filesystem::path& from, const std::filesystem::path& to);
  int handle_ = -1;
};

// A file's bytes mapped read-only for as long as this lives (large files read
// in small scattered pieces, such as fonts). Empty when the file cannot be
// opened, is not a regular file, is empty or is larger than `max_size`. A link
// is followed; opening never waits on a pipe or a device.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const std::filesystem::path& path, std::uint64_t max_size);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(base_), size_}; }

 private:
  void release();
  const void* base_ = nullptr;
  std::size_t size_ = 0;
};

// Reads a whole file into memory (for small files such as manifests).
[[nodiscard]] OsResult<std::string> read_whole_file(const std::filesystem::path& path);
// The same for a file opened with File::open_regular (no link followed, no
// pipe or device).
[[nodiscard]] OsResult<std::string> read_whole_regular_file(const std::filesystem::path& path);

// Reads a small secret file (a key) only if it is private to its owner: it
// is opened as by File::open_regular, checked with is_owner_only on that
// handle and read from it. nullopt, and nothing read, when others may read it.
[[nodiscard]] OsResult<std::optional<std::string>> read_owner_only_file(const std::filesystem::path& path);

// Writes a whole file (created or truncated).
[[nodiscard]] OsResult<void> write_whole_file(const std::filesystem::path& path, std::string_view content);

}  // namespace kelo::platform
