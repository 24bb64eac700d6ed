// Every operating-system call the launcher and server make goes through this
// interface. posix.cpp implements it for Linux and win32.cpp for Windows,
// behind the same declarations. Callers never test the platform.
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

// An operating-system failure: the system's own description, and whether it
// means "no such file or directory" (callers often treat that one apart).
struct OsError {
  std::string text;
  bool not_found = false;
  bool already_exists = false;
  bool would_block = false;
  bool disk_full = false;  // no space (or quota) left on the device
  // The name is a link, a folder, a pipe or a device where a regular file was wanted.
  bool not_regular = false;
};

template <typename T>
using OsResult = std::expected<T, OsError>;

// ---- File metadata -------------------------------------------------------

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

// Metadata of the path itself; a link is reported as a Link, never followed.
[[nodiscard]] OsResult<FileInfo> file_info_no_follow(const std::filesystem::path& path);

// The final path of an existing file or folder, absolute, with every link resolved.
[[nodiscard]] OsResult<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Absolute form of a path (relative paths are taken from the current directory).
[[nodiscard]] OsResult<std::filesystem::path> absolute_path(const std::filesystem::path& path);

// ---- Open files ----------------------------------------------------------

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
  // the name again. Read, ReadWrite, CreateReadWrite and CreateNew only; a
  // file made by CreateNew is private to its owner until
  // use_default_permissions.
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
  // Exclusive lock on the whole file, without waiting. It conflicts with any
  // other open file, in this process or another; would_block marks a conflict.
  [[nodiscard]] OsResult<void> try_lock_exclusive();
  void close();

 private:
  explicit File(int handle) : handle_(handle) {}
  friend OsResult<bool> preserve_file(const std::filesystem::path& from, const std::filesystem::path& to);
  int handle_ = -1;
};

// A file's bytes mapped read-only for as long as this lives (large files read
// in small scattered pieces, such as fonts). Empty when the file cannot be
// opened, is not a regular file, is empty or is larger than `max_size`.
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

// ---- Names and folders ---------------------------------------------------

// Renames, replacing an existing destination file.
[[nodiscard]] OsResult<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames, failing with already_exists when the destination exists.
[[nodiscard]] OsResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies a file's content onto a new or existing destination file.
[[nodiscard]] OsResult<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Keeps the regular file `from` (a link there is not followed) also under the
// new name `to`: a second name for the same file where the file system allows
// it (false), otherwise an exact copy with the same mode and modification time
// (true). `to` must not exist.
[[nodiscard]] OsResult<bool> preserve_file(const std::filesystem::path& from, const std::filesystem::path& to);
[[nodiscard]] OsResult<void> remove_file(const std::filesystem::path& path);
// Removes a folder and everything in it, without following links inside it.
[[nodiscard]] OsResult<void> remove_tree(const std::filesystem::path& path);
// Creates one folder; already_exists when the name is taken.
[[nodiscard]] OsResult<void> create_directory(const std::filesystem::path& path);
// Creates one folder that only its owner may enter; already_exists when the name is taken.
[[nodiscard]] OsResult<void> create_private_directory(const std::filesystem::path& path);
// Creates a folder and every missing parent; an existing folder is no error.
[[nodiscard]] OsResult<void> create_directories(const std::filesystem::path& path);
// Names of the entries of a folder (without "." and "..").
[[nodiscard]] OsResult<std::vector<std::string>> list_directory(const std::filesystem::path& path);
[[nodiscard]] OsResult<std::filesystem::path> current_directory();

// ---- Process and system --------------------------------------------------

// The program's argument list as UTF-8 texts (from argv here; from the wide
// command line on Windows, where argv is in the ANSI code page).
[[nodiscard]] std::vector<std::string> command_line_arguments(int argc, char** argv);
// Process-wide settings made once at start, before anything is opened:
// standard handles that are closed are reopened on the null device (so that
// no file opened later takes their place and receives the program's output),
// and a write to a closed pipe is an error result, not a signal.
void prepare_process();

// Fills the buffer from the system's cryptographic random source.
[[nodiscard]] OsResult<void> system_random(std::span<std::uint8_t> buffer);
// The per-user temporary folder.
[[nodiscard]] std::filesystem::path temp_directory();
[[nodiscard]] std::optional<std::string> environment(const std::string& name);
// Starts a program found by name with the given arguments, without a shell and
// without waiting for it.
[[nodiscard]] OsResult<void> start_program(const std::string& program, const std::vector<std::string>& args);
// What a program wrote to its standard output, and how it ended (its exit
// code, or -1 when it did not exit normally).
struct ProgramOutput {
  int exit_code = -1;
  std::string out;
};
// Runs a program found by name with the given arguments, without a shell and
// with no input, and waits for it, collecting its standard output.
[[nodiscard]] OsResult<ProgramOutput> run_program_capture(const std::string& program,
                                                          const std::vector<std::string>& args);
// Names the calling thread as debuggers and process lists show it (cut to the
// system's length limit, 15 bytes on Linux).
void name_current_thread(const std::string& name);
// A shared library loaded at run time by its usual name ("libcurl.so.4"),
// from where the system's loader finds the libraries a program is linked
// with (never the current folder); unloaded when the object goes.
class SharedLibrary {
 public:
  [[nodiscard]] static OsResult<SharedLibrary> load(const std::string& name);
  SharedLibrary(SharedLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  SharedLibrary& operator=(SharedLibrary&&) = delete;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();
  // The address of a function the library exports, or null.
  [[nodiscard]] void* function(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};
// The game's default mods folder as text: ~/.minecraft/mods from HOME here,
// %APPDATA%\.minecraft\mods on Windows; the relative .minecraft/mods when the
// variable is unset, empty or not valid UTF-8.
[[nodiscard]] std::string default_mods_folder();
// Whether a debugger is attached to this process.
[[nodiscard]] bool debugger_attached();
// The current user owns the path (always true where ownership is not tracked).
[[nodiscard]] OsResult<bool> owned_by_current_user(const std::filesystem::path& path);
// Nobody but the file's owner may read or write it (the link itself is not followed).
[[nodiscard]] OsResult<bool> private_to_owner(const std::filesystem::path& path);
// Every file and folder this process creates from now on is private to its owner.
void create_private_files();
// Blocks the calling thread until the process is asked to stop (Ctrl+C, a
// termination request from the system or a service manager).
void wait_for_stop_request();
// Reads one line from standard input without its line ending; when the input
// is a terminal, the typed characters are not echoed, and a non-empty prompt
// is shown on standard error (followed by a line end after the input).
// nullopt at the end of the input.
[[nodiscard]] std::optional<std::string> read_secret_line(std::string_view prompt);

// Writes UTF-8 text to standard output or error; silently dropped when the
// stream is absent.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// Text of a path as UTF-8 (invalid parts replaced by U+FFFD).
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// The path named by UTF-8 text (a command-line argument, a typed folder, a
// name from list_directory). Paths are never built from narrow strings
// directly: on Windows those are read in the ANSI code page.
[[nodiscard]] std::filesystem::path path_from_text(std::string_view text);

}  // namespace kelo::platform
