// The launcher's own update: ask the server which launcher is current (a
// signed answer, like every other), accept only a strictly newer version,
// download it beside the running program with the checks of every install
// file, put it in place, start it and wait for it to say it is up with the
// offered version. Until the swap the running launcher is never touched;
// after it, anything that goes wrong puts the old file back, and the old file
// is kept until the new launcher has run through a start of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "core/progress.hpp"
#include "platform/file.hpp"

namespace kelo {

// A launcher the server offers (/api/launcher), every member checked.
struct LauncherOffer {
  std::string version;
  std::string filename;
  std::uint64_t size = 0;
  std::string sha256;  // lower-case as sent: 64 hex characters
  std::string path;    // on the server's origin, below contract::LAUNCHER_FILES_PREFIX
};

// Reads an accepted /api/launcher payload; the message names the member that
// is missing or malformed.
[[nodiscard]] std::expected<LauncherOffer, std::string> read_launcher_offer(const Payload& payload);

// Whether `offered` is a release number strictly newer than `running`; false
// for anything that is not a release number (never a downgrade).
[[nodiscard]] bool is_newer_launcher(std::string_view offered, std::string_view running);

// Asks the server for the current launcher of this platform: the offer when it
// is newer than this launcher, nullopt when it is not (or none is published).
[[nodiscard]] std::expected<std::optional<LauncherOffer>, Failure> check_launcher_update(ApiClient& client);

// The running launcher's file and the names the update uses beside it.
struct LauncherFiles {
  std::filesystem::path program;   // the running launcher
  std::filesystem::path download;  // <program>.update: downloaded as <program>.update.partial
  std::filesystem::path kept;      // <program>.old: the previous launcher until the new one has proved itself
  std::filesystem::path lock;      // <program>.update.lock: held by the one update (or rollback) at work
  std::filesystem::path trial;     // <program>.update.trial: the installed version and the kept file it may remove
  std::filesystem::path started;   // <program>.update.started: a start of the new version under way
  std::filesystem::path note;      // <program>.update.note: written while the program's name is missing
  std::filesystem::path handover;  // <program>.update.handover: the started launcher the update accepted
  std::filesystem::path rollback;  // <program>.update.rollback: the copy that finishes a rollback, and what it restores
};
[[nodiscard]] LauncherFiles launcher_files(const std::filesystem::path& program);

struct UpdateOptions {
  // Arguments the new launcher is started with (none opens its window).
  std::vector<std::string> start_args;
  // How long the new launcher has to report that it is up.
  std::chrono::milliseconds start_deadline{20'000};
  // The file this process runs from, when known: a program file that is no
  // longer it was replaced by another run meanwhile.
  std::optional<platform::FileInfo> running_image;
  // Whether a launcher another run has installed meanwhile is started (the
  // window, which closes then) rather than only named (a command).
  bool start_installed = false;
};

// Why an update did not happen. `installed_by_another` names the version
// another run of the launcher installed at the program's path meanwhile.
struct UpdateFailure {
  std::string text;
  std::optional<std::string> installed_by_another;
  // Network for the download of the new launcher; everything else happens
  // beside the program, on this machine.
  FailureKind kind = FailureKind::Local;
};

// How an installed update took the program's name.
struct Installed {
  // The system cannot replace a running program's file in one step: the new
  // launcher runs from its staged name and takes the program's name itself
  // once this process has ended (see LauncherTakeOver).
  bool handed_over = false;
};

// Downloads, verifies and installs the offer in place of the launcher at
// `program`, starts it and waits for it to report the offered version. Only
// one update (or rollback) of a program runs at a time: another one is
// refused at once. On success the new launcher runs and the caller should
// end; the previous launcher stays as <program>.old until the new one has
// proved itself (see LauncherTrial). On failure the message says what
// happened and whether the old launcher was restored. Where the running
// program's file cannot be replaced in one step, the program's name is left
// alone: the new launcher is started from its staged name and hands over
// (Installed::handed_over), so that the name holds the old launcher or the
// new one at every moment.
[[nodiscard]] std::expected<Installed, UpdateFailure> install_launcher_update(ApiClient& client,
                                                                              const LauncherOffer& offer,
                                                                              const std::filesystem::path& program,
                                                                              const UpdateOptions& options,
                                                                              const ProgressSink& progress);

struct UpdateDone {
  std::string version;
  bool by_another_run = false;  // another run installed it; this one only found it (and started it)
  bool handed_over = false;     // the new launcher takes the program's name once this process has ended
};

// The whole update of the running launcher on the process-wide client: the
// check, then the install. Returns the version now installed, or nullopt when
// this launcher is already current.
[[nodiscard]] std::expected<std::optional<UpdateDone>, Failure> update_running_launcher(const UpdateOptions& options,
                                                                                        const ProgressSink& progress);

struct RolledBack {
  std::string text;
  // The system cannot replace a running program's file in one step: a copy
  // of this launcher puts the kept one in place once this process has ended
  // (see FINISH_ROLLBACK_ARGUMENT).
  bool finished_later = false;
};

// Puts the kept launcher (<program>.old) back in place of the program and
// forgets the update: the message says what was restored, or why nothing was.
// Where the running program's file cannot be replaced in one step, a copy of
// this launcher is left to do it once this process has ended; with
// `open_window` it then opens the launcher that is back.
[[nodiscard]] std::expected<RolledBack, std::string> roll_back_launcher(const std::filesystem::path& program,
                                                                        bool open_window = false);

// The end of a rollback on a system that cannot replace a running program's
// file: the rolling-back launcher copies itself to <program>.update.finish-<random>,
// records that name with the kept file and the program's file it found
// (<program>.update.rollback), and starts the copy with this argument, its
// own process number and, when the window is to open after, "window". The
// copy reports, waits for that process to end, and only if the record names
// this very copy and both files are still the ones recorded, renames the
// kept file onto the program's name in one step (no running program holds
// it then). Killed at any step, the program's name holds the launcher being
// rolled back or the kept one; a later start removes the copy and its record.
inline constexpr std::string_view FINISH_ROLLBACK_ARGUMENT = "--finish-rollback";
// Runs the copy's part; `args` are the program's whole argument list. The
// message says what was restored, or why nothing was.
[[nodiscard]] std::expected<std::string, std::string> finish_handed_rollback(const std::vector<std::string>& args);

// A start of a newly installed launcher, until it has proved itself. The
// update leaves a record beside the program; every start of the version it
// names (other than --version and --help, which prove nothing) marks that a
// start is under way, and ends the mark when it ends normally. A start that
// finds the mark of an earlier one still set, with no run holding it, knows
// that run died: the kept launcher is put back. A start that ran through
// (a command that returned, a window that stayed up for a while) removes the
// kept launcher and the record.
class LauncherTrial {
 public:
  enum class Begin {
    None,        // no update to prove (or another start is proving it)
    Proving,     // this start takes part: call finish()
    RolledBack,  // an earlier start died; the kept launcher is back (message())
  };
  LauncherTrial();
  LauncherTrial(LauncherTrial&&) noexcept;
  LauncherTrial& operator=(LauncherTrial&&) noexcept;
  LauncherTrial(const LauncherTrial&) = delete;
  LauncherTrial& operator=(const LauncherTrial&) = delete;
  ~LauncherTrial();
  // Looks at the record beside `program` (this build's own file); a
  // rollback opens the window of the launcher that is back if `window`
  // and a copy finishes it (rollback_finished_later).
  [[nodiscard]] static LauncherTrial begin(const std::filesystem::path& program, bool window = false);
  [[nodiscard]] Begin state() const { return state_; }
  [[nodiscard]] bool rollback_finished_later() const { return finished_later_; }
  [[nodiscard]] const std::string& message() const { return message_; }
  // The start ran through: removes the kept launcher and the record
  // (`proved`), or only ends the mark. Safe to call from any thread, once
  // or more.
  void finish(bool proved);

 private:
  struct Held;
  Begin state_ = Begin::None;
  bool finished_later_ = false;
  std::string message_;
  std::unique_ptr<Held> held_;
};

// The report a launcher started by an update gives its starter: its version.
void report_launcher_started();

// A function the update calls at each of its steps by name ("offered",
// "locked", "verified", "kept", "swapped"; where the new launcher takes over
// (see LauncherTakeOver), "started" once it reported and "accepted" once the
// update has accepted it; "reported" in a launcher that has just reported to
// its starter; in a launcher taking over, "waited" once the update's process
// has ended, "recorded" before and "took-over" after its rename; in a
// rollback handed to a copy, "rollback-copied" once the copy and its record
// are made and "rollback-started" once the copy reported, and in the copy
// "rollback-waited" once the rolling-back process has ended and
// "rolled-back" after its rename). None is
// set in the product; the test launchers set one that can hold a step, so
// that a test can act at exactly that point.
using UpdateStepHook = void (*)(std::string_view step);
void set_update_step_hook(UpdateStepHook hook);

// A swap of a launcher cut short between its two moves (Windows without
// one-step replacement) leaves the program's name missing, the previous
// launcher as <program>.old and a note: started from <program>.old, the
// launcher puts a name <program> back for it. Call at start.
void recover_interrupted_swap(const std::filesystem::path& running);

// What an update killed before its new launcher took over leaves beside the
// program (the staged launcher, the hand-over record, names moved aside):
// removed at a start of the program, when no update is at work.
void remove_abandoned_update(const std::filesystem::path& program);

// The hand-over of an update on a system that cannot replace a running
// program's file: the new launcher is started from its staged name
// (<program>.update.<random>) with TAKE_OVER_ARGUMENT and the number of the
// updating process before its own arguments. It runs and reports as any
// start; once the updating process has ended, and only if that update
// accepted it (its record names this very file and version), it renames
// itself onto the program's name in one replacing step (the name is no
// longer held by a running program) and starts the trial of the new version.
// Killed at any step, the program's name holds the old launcher or the new.
inline constexpr std::string_view TAKE_OVER_ARGUMENT = "--take-over";
class LauncherTakeOver {
 public:
  // Takes TAKE_OVER_ARGUMENT and its number out of `args` when they lead
  // them (after the program's name), and holds the updating process; call
  // first thing, while that process waits for the report.
  [[nodiscard]] static LauncherTakeOver begin(std::vector<std::string>& args);
  LauncherTakeOver();
  LauncherTakeOver(LauncherTakeOver&&) noexcept;
  LauncherTakeOver& operator=(LauncherTakeOver&&) noexcept;
  LauncherTakeOver(const LauncherTakeOver&) = delete;
  LauncherTakeOver& operator=(const LauncherTakeOver&) = delete;
  ~LauncherTakeOver();
  [[nodiscard]] bool active() const { return active_; }
  // After the report: waits (a minute at most) for the updating process to
  // end and takes the program's name. The program's path, or why this
  // launcher did not take over (the program's name then still holds the old
  // launcher). A stop requested before this launcher has reported (its
  // window failed) ends the wait: the update waits for this process then.
  [[nodiscard]] std::expected<std::filesystem::path, std::string> finish(const std::stop_token& stop);

 private:
  struct Held;
  bool active_ = false;
  std::unique_ptr<Held> held_;
};

}  // namespace kelo
