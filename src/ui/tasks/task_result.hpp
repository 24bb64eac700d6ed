// The messages a background task sends to the window: any number of Progress
// reports, exactly one outcome, then Done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/failure.hpp"
#include "core/secret.hpp"

namespace kelo::ui {

struct Status {
  std::string text;
};
struct Registered {
  std::string message;
};
struct LoggedIn {
  SecretText token;
  std::vector<std::string> versions;
};
struct InstallFinished {
  std::string file_name;
};
struct Progress {
  std::string text;
  std::uint32_t percent = 0;
};
struct Failed {
  Failure failure;  // untagged; the window tags it by its kind when applied
  // The login token back, when the failure came before it was spent.
  std::optional<SecretText> unspent_token = std::nullopt;
};
struct Done {};
// What the folder picker, run on a worker, gave: a folder, nothing
// (cancelled), or the message why it could not be shown.
struct FolderPicked {
  std::optional<std::string> folder;
  std::optional<std::string> error;
};
// What showing the mods folder in the file manager, run on a worker, gave:
// nothing when it started, or the status message why it could not.
struct FolderShown {
  std::optional<std::string> error;
};

// The launcher update check at start: a newer version, none, or a failure.
struct UpdateChecked {
  std::optional<std::string> version;
  bool failed = false;
};
// The new launcher is in place and has shown its window.
struct LauncherReplaced {
  std::string version;
};

using TaskResult = std::variant<Status, Registered, LoggedIn, InstallFinished, Progress, Failed, Done, FolderPicked,
                                FolderShown, UpdateChecked, LauncherReplaced>;

}  // namespace kelo::ui
