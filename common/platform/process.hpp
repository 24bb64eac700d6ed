// The process and the system: arguments, start-up settings, randomness,
// environment, child programs, thread names, debugger and stop requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/file.hpp"

namespace kelo::platform {

// The program's argument list as UTF-8 texts (from argv here; from the wide
// command line on Windows, where argv is in the ANSI code page).
[[nodiscard]] std::vector<std::string> command_line_arguments(int argc, char** argv);
// Process-wide settings made once at start, before anything is opened:
// standard handles that are closed are reopened on the null device (so that
// no file opened later takes their place and receives the program's output),
// and a write to a closed pipe is an error result, not a signal.
void prepare_process();
// A write to a connection or pipe the other side closed is an error result,
// not a signal that ends the process (part of prepare_process; a server run
// inside another program asks for it itself).
void ignore_broken_pipes();

// Fills the buffer from the system's cryptographic random source.
[[nodiscard]] OsResult<void> system_random(std::span<std::uint8_t> buffer);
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
// With a deadline, a program still running when it passes is ended and the
// run fails with a timed-out error (its output so far is dropped).
[[nodiscard]] OsResult<ProgramOutput> run_program_capture(
    const std::string& program, const std::vector<std::string>& args,
    std::optional<std::chrono::milliseconds> deadline = std::nullopt);
// Runs a program file (a path, never searched for, not followed when a link)
// to ask it about itself, without trusting it: no shell, no input, an empty
// environment, and on POSIX run from the handle opened, its errors dropped
// and, when this process runs as root, as the unprivileged user "nobody" (it
// must be runnable by others then; a program that cannot start this way ends
// with exit code 127). It
// is ended when the deadline passes (a timed-out error) or when it writes more
// than `max_output` bytes (a too-large error).
[[nodiscard]] OsResult<ProgramOutput> run_program_file_confined(const std::filesystem::path& program,
                                                                const std::vector<std::string>& args,
                                                                std::chrono::milliseconds deadline,
                                                                std::size_t max_output);
// The system this program is built for (on x86-64 in both cases).
enum class ProgramSystem { Linux, Windows };
[[nodiscard]] ProgramSystem program_system();

// The running program's own file, as an absolute path with links resolved.
[[nodiscard]] OsResult<std::filesystem::path> running_executable();
// The file the running program was started from (device and index), even
// after another file has taken its name. Windows cannot say by the handle it
// has: not_found there.
[[nodiscard]] OsResult<FileInfo> running_image_info();

// This process's number, as other processes name it.
[[nodiscard]] std::uint32_t current_process_id();

// Another process, held by a handle of its own from the moment it is opened
// (a pidfd on Linux), so that its number given to a new process meanwhile
// changes nothing: open it while it is known to run.
class WatchedProcess {
 public:
  [[nodiscard]] static OsResult<WatchedProcess> open(std::uint32_t id);
  WatchedProcess() = default;
  WatchedProcess(WatchedProcess&& other) noexcept;
  WatchedProcess& operator=(WatchedProcess&& other) noexcept;
  WatchedProcess(const WatchedProcess&) = delete;
  WatchedProcess& operator=(const WatchedProcess&) = delete;
  ~WatchedProcess();
  // Whether the process has ended, waiting up to `wait` for it; false when
  // nothing is held.
  [[nodiscard]] bool wait_for_end(std::chrono::milliseconds wait) const;

 private:
  explicit WatchedProcess(std::intptr_t handle) : handle_(handle) {}
  void close();  // one twin per system
  std::intptr_t handle_ = -1;
};

// How a program started by start_and_await_report came up.
enum class StartOutcome {
  Reported,  // it called report_started and runs on by itself (reported)
  Exited,    // it ended before reporting (exit_code), or left only a child behind
  TimedOut,  // no report within the deadline; it was stopped
};
struct StartReport {
  StartOutcome outcome = StartOutcome::TimedOut;
  int exit_code = -1;
  std::string reported;  // the text given to report_started (at most MAX_START_REPORT bytes)
};
inline constexpr std::size_t MAX_START_REPORT = 64;
// Starts the program file (an absolute path, never searched for) with the
// arguments and a report channel handed down in its environment, and waits
// until it reports that it is up, ends, or the deadline passes. A program
// that reported is left running; one that did not by the deadline is stopped.
// A program that ends without reporting is answered at once, even while a
// program it started still holds the channel.
[[nodiscard]] OsResult<StartReport> start_and_await_report(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args,
                                                           std::chrono::milliseconds deadline);
// In a program started that way, tells the starter that it is up and who it
// is (`text`, such as its version; cut to MAX_START_REPORT bytes); the first
// call only. Nothing happens in a program started otherwise. The channel is
// taken over by prepare_process (which must run first), so programs this one
// starts later never see it.
// Whether this call reported.
bool report_started(std::string_view text);

// A block of memory held for the process's lifetime use, faulted in at once
// (in large pages where the system offers them), for work that reuses the
// same big area call after call. Released when destroyed.
class HeldMemory {
 public:
  [[nodiscard]] static OsResult<HeldMemory> reserve(std::size_t bytes);
  HeldMemory() = default;
  HeldMemory(HeldMemory&& other) noexcept;
  HeldMemory& operator=(HeldMemory&& other) noexcept;
  HeldMemory(const HeldMemory&) = delete;
  HeldMemory& operator=(const HeldMemory&) = delete;
  ~HeldMemory();

  [[nodiscard]] std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  HeldMemory(void* base, std::size_t mapped, std::uint8_t* data, std::size_t size)
      : base_(base), data_(data), size_(size), mapped_(mapped) {}
  void release();  // one twin per system
  void* base_ = nullptr;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
};

// How many processors this process may run on: its affinity mask (what
// taskset, cgroups' cpusets or a job object left it), at least 1.
[[nodiscard]] std::size_t usable_cores();

// Names the calling thread as debuggers and process lists show it (cut to the
// system's length limit, 15 bytes on Linux).
void name_current_thread(const std::string& name);
// Hands memory the allocator holds but no longer uses back to the system
// (after many connections have ended).
void return_free_memory();
// Whether a debugger is attached to this process.
[[nodiscard]] bool debugger_attached();
// What the system or a service manager asks of a running service.
enum class ServiceRequest {
  None,    // nothing within the wait
  Stop,    // Ctrl+C, a termination request (SIGINT, SIGTERM)
  Reload,  // reopen what is reopened (SIGHUP; never sent on Windows)
};
// Waits up to `wait` for the next request; requests that come meanwhile are
// kept in order and none is lost. The first call sets the handlers up.
[[nodiscard]] ServiceRequest wait_for_service_request(std::chrono::milliseconds wait);

}  // namespace kelo::platform
