// The launcher's own update: ask the server which launcher is current (a
// signed answer, like every other), accept only a strictly newer version,
// download it beside the running program with the checks of every install
// file, put it in place, start it and wait for it to say it is up. Until the
// swap the running launcher is never touched; after it, anything that goes
// wrong puts the old file back.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "core/progress.hpp"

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
[[nodiscard]] std::expected<std::optional<LauncherOffer>, std::string> check_launcher_update(ApiClient& client);

// The running launcher's file and the names the update uses beside it.
struct LauncherFiles {
  std::filesystem::path program;   // the running launcher
  std::filesystem::path download;  // <program>.update: downloaded as <program>.update.partial
  std::filesystem::path kept;      // <program>.old: the previous launcher until the new one is up
};
[[nodiscard]] LauncherFiles launcher_files(const std::filesystem::path& program);

struct UpdateOptions {
  // Arguments the new launcher is started with (none opens its window).
  std::vector<std::string> start_args;
  // How long the new launcher has to report that it is up.
  std::chrono::milliseconds start_deadline{20'000};
};

// Downloads, verifies and installs the offer in place of the launcher at
// `program`, starts it and waits for its report. On success the new launcher
// runs and the caller should end; on failure the message says what happened
// and whether the old launcher was restored.
[[nodiscard]] std::expected<void, std::string> install_launcher_update(ApiClient& client, const LauncherOffer& offer,
                                                                       const std::filesystem::path& program,
                                                                       const UpdateOptions& options,
                                                                       const ProgressSink& progress);

// The whole update of the running launcher on the process-wide client: the
// check, then the install. Returns the version now installed, or nullopt when
// this launcher is already current.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> update_running_launcher(
    const UpdateOptions& options, const ProgressSink& progress);

// Removes <program>.old left by an update of the running launcher (on Windows
// the old launcher cannot delete its own file; the new one does once the old
// one has ended, trying for a few seconds). Call once the launcher is up: a
// command waits for the removal (only while the file is there), the window
// leaves it to a thread.
enum class ReplacedRemoval { Wait, Background };
void remove_replaced_launcher(ReplacedRemoval how);

}  // namespace kelo
