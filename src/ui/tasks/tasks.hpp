// Background tasks: each runs on a detached "launcher-operation" thread, owns
// copies of its inputs, and reports only through task results followed by a
// repaint request. apply_results turns those results into AppState changes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "core/secret.hpp"
#include "ui/model/app_state.hpp"
#include "ui/tasks/gui_handle.hpp"
#include "ui/tasks/operations.hpp"
#include "ui/tasks/result_queue.hpp"
#include "ui/tasks/task_result.hpp"

namespace kelo::ui {

struct LoginTask {
  std::string username;
  SecretText password;
};
struct SignUpTask {
  std::string username;
  SecretText password;
};
struct InstallTask {
  SecretText token;
  std::string version;
  std::filesystem::path mods;
  bool install_fonts = true;
};
struct FontsOnlyTask {
  std::filesystem::path mods;
};
struct UpdateTask {
  bool required = false;  // the server refused an install as coming from an outdated launcher
};
using Task = std::variant<LoginTask, SignUpTask, InstallTask, FontsOnlyTask, UpdateTask>;

// What every worker owns: a sending end of the result queue and the GUI handle.
struct TaskContext {
  ResultSender results;
  GuiHandle gui;
};

inline constexpr const char* WORKER_THREAD_NAME = "launcher-operation";

// Enqueues a result, then asks for a repaint. Progress is dropped when the
// queue is full; other results wait for room. Dropped silently when the UI is gone.
void notify(const TaskContext& context, TaskResult result);

// The task body: runs the operation, sends exactly one outcome, releases the
// inputs (secrets zeroed) and sends Done. An escaping fault becomes the
// interruption failure, still followed by Done.
void run_task(const TaskContext& context, const TaskOperations& operations, Task task);

// Starts the task on a new detached thread. The caller has set busy, the
// status text and status_is_error = false. If no thread can be created the
// status says why, and busy and the progress bar are cleared.
void spawn_task(AppState& state, Task task);

// Opens the desktop's folder picker on a worker of its own, so that the
// window goes on drawing and answering input meanwhile; the choice arrives
// as FolderPicked. Does nothing while a picker is open.
void spawn_folder_picker(AppState& state);

// Shows an absolute folder in the desktop's file manager on a worker of its
// own (asking the desktop for its handler may take a while, or hang until
// its deadline); a failure arrives as FolderShown. Does nothing while an
// earlier one is still being started.
void spawn_folder_shower(AppState& state, std::filesystem::path folder);

// Asks the server for a newer launcher on a thread of its own, beside any
// operation; the answer arrives as UpdateChecked. Does nothing without a
// check in the operations.
void spawn_update_check(AppState& state);

// Applies every waiting result, oldest first, without blocking.
void apply_results(AppState& state, Instant now);
void apply_result(AppState& state, TaskResult result, Instant now);

// Versions as the install screen lists them: every "1.21.11" first, the rest
// in the server's order.
[[nodiscard]] std::vector<std::string> order_versions(std::vector<std::string> versions);

}  // namespace kelo::ui
