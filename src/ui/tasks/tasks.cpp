#include "ui/tasks/tasks.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/desktop.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "ui/model/actions.hpp"
#include "ui/model/texts.hpp"

namespace kelo::ui {
namespace {

std::string concat(std::string_view a, std::string_view b, std::string_view c) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a).append(b).append(c);
  return out;
}

// The returned sink keeps a reference to the context, so it must not outlive it; spawn_task's
// thread owns the context for the whole run. The text is copied because the view may end before
// the window reads it.
ProgressSink progress_sink(const TaskContext& context) {
  return [&context](std::uint32_t percent, std::string_view text) {
    notify(context, Progress{std::string(text), percent});
  };
}

TaskResult run_login(const TaskOperations& ops, const LoginTask& task) {
  auto result = ops.login(task.username, task.password.view());
  if (!result) return Failed{std::move(result.error())};
  return LoggedIn{std::move(result->token), std::move(result->versions)};
}

TaskResult run_sign_up(const TaskOperations& ops, const SignUpTask& task) {
  auto result = ops.sign_up(task.username, task.password.view());
  if (!result) return Failed{std::move(result.error())};
  return Registered{std::move(*result)};
}

TaskResult run_install(const TaskContext& context, const TaskOperations& ops, const InstallTask& task) {
  const ProgressSink progress = progress_sink(context);
  // The folders are opened once, here; a folder that cannot be used fails
  // before the install, and the token stays for the next click once the
  // folder is mended.
  auto place = ops.open_install_place(task.mods);
  if (!place) return Failed{step_failure(text::INSTALL_FAILED_PREFIX, std::move(place.error()), ""), task.token};
  auto jar = ops.install_client(task.token.view(), task.version, *place, progress);
  if (!jar) {
    return Failed{step_failure(text::INSTALL_FAILED_PREFIX, std::move(jar.error()), text::INSTALL_FAILED_SUFFIX)};
  }
  if (task.install_fonts) {
    auto fonts = ops.install_game_fonts(*place, progress);
    if (!fonts) {
      return Failed{step_failure(text::CLIENT_ONLY_PREFIX, std::move(fonts.error()), text::CLIENT_ONLY_SUFFIX)};
    }
  }
  return InstallFinished{platform::path_text(jar->filename())};
}

TaskResult run_fonts_only(const TaskContext& context, const TaskOperations& ops, const FontsOnlyTask& task) {
  auto place = ops.open_install_place(task.mods);
  if (!place) {
    return Failed{step_failure(text::FONTS_FAILED_PREFIX, std::move(place.error()), text::FONTS_FAILED_SUFFIX)};
  }
  auto fonts = ops.install_game_fonts(*place, progress_sink(context));
  if (!fonts) {
    return Failed{step_failure(text::FONTS_FAILED_PREFIX, std::move(fonts.error()), text::FONTS_FAILED_SUFFIX)};
  }
  return Status{std::string(text::FONTS_INSTALLED)};
}

TaskResult run_update(const TaskContext& context, const TaskOperations& ops, const UpdateTask& task) {
  if (!ops.update_launcher) {
    return Failed{step_failure(text::UPDATE_FAILED_PREFIX, {FailureKind::Local, "unavailable"}, "")};
  }
  auto updated = ops.update_launcher(progress_sink(context));
  if (!updated) return Failed{step_failure(text::UPDATE_FAILED_PREFIX, std::move(updated.error()), "")};
  // A server that asks for a newer launcher than it publishes: only its
  // operator can help.
  if (!*updated && task.required) return Failed{{FailureKind::Server, std::string(text::REQUIRED_UPDATE_MISSING)}};
  if (!*updated) return Status{std::string(text::LAUNCHER_CURRENT)};
  return LauncherReplaced{std::move(**updated)};
}

TaskResult run_operation(const TaskContext& context, const TaskOperations& ops, const Task& task) {
  return std::visit(
      [&](const auto& t) -> TaskResult {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, LoginTask>) {
          return run_login(ops, t);
        } else if constexpr (std::is_same_v<T, SignUpTask>) {
          return run_sign_up(ops, t);
        } else if constexpr (std::is_same_v<T, InstallTask>) {
          return run_install(context, ops, t);
        } else if constexpr (std::is_same_v<T, UpdateTask>) {
          return run_update(context, ops, t);
        } else {
          return run_fonts_only(context, ops, t);
        }
      },
      task);
}

}  // namespace

void notify(const TaskContext& context, TaskResult result) {
  if (std::holds_alternative<Progress>(result)) {
    // A lost progress report is made up for by the next one, whereas a lost Done would leave the
    // window busy; hence only Progress may be dropped on a full queue.
    context.results.offer(std::move(result));
  } else {
    context.results.send(std::move(result));
  }
  // Asked for after queuing, so that the loop, once woken, finds the result waiting.
  context.gui.request_repaint();
}

void run_task(const TaskContext& context, const TaskOperations& operations, Task task) {
  try {
    TaskResult outcome = run_operation(context, operations, task);
    notify(context, std::move(outcome));
    task = FontsOnlyTask{};  // releases the inputs; SecretText zeroes its bytes
    notify(context, Done{});
  } catch (...) {
    task = FontsOnlyTask{};
    try {
      notify(context, Failed{{FailureKind::Local, std::string(text::INTERRUPTED)}});
      notify(context, Done{});
    } catch (...) {
      // Nothing more can be reported; the window stays busy until closed.
    }
  }
}

void spawn_task(AppState& state, Task task) {
  TaskContext context{state.results_tx, state.ui_context};
  std::shared_ptr<const TaskOperations> operations = state.operations;
  try {
    std::thread([context = std::move(context), operations = std::move(operations), task = std::move(task)]() mutable {
      platform::name_current_thread(WORKER_THREAD_NAME);
      run_task(context, *operations, std::move(task));
    }).detach();
  } catch (const std::system_error& error) {
    set_status(state, std::string(text::START_FAILED) + error.code().message(), true);
    state.busy = false;
    state.updating = false;
    state.progress_visible = false;
  }
}

namespace {

// Runs `job` on a detached worker named `name` and sends the result it
// returns; true when the worker started (otherwise the status says why).
template <typename Job>
bool spawn_desktop_job(AppState& state, const char* name, Job job) {
  TaskContext context{state.results_tx, state.ui_context};
  try {
    std::thread([context = std::move(context), name, job = std::move(job)]() mutable {
      platform::name_current_thread(name);
      auto result = job();
      try {
        notify(context, std::move(result));
      } catch (...) {
        // The window is gone: nobody waits for the answer.
      }
    }).detach();
    return true;
  } catch (const std::system_error& error) {
    set_status(state, std::string(text::START_FAILED) + error.code().message(), true);
    return false;
  }
}

}  // namespace

void spawn_folder_picker(AppState& state) {
  if (state.picking_folder) return;
  state.picking_folder = spawn_desktop_job(state, "folder-picker", [] {
    FolderPicked picked;
    auto chosen = platform::pick_folder();
    if (!chosen) {
      picked.error = chosen.error().kind == platform::DesktopError::Kind::Failed
                         ? std::string(text::PICKER_FAILED) + chosen.error().text
                         : std::string(text::PICKER_MISSING);
    } else {
      picked.folder = std::move(*chosen);
    }
    return picked;
  });
}

void spawn_folder_shower(AppState& state, std::filesystem::path folder) {
  if (state.showing_folder) return;
  state.showing_folder = spawn_desktop_job(state, "folder-shower", [folder = std::move(folder)] {
    FolderShown shown;
    // Where the file manager did not start, the folder's path lets the user
    // find it by hand.
    if (auto started = platform::show_folder(folder); !started) {
      const std::string reason = started.error().kind == platform::DesktopError::Kind::Failed
                                     ? started.error().text
                                     : std::string(text::NO_FILE_MANAGER);
      shown.error =
          std::string(text::OPEN_FAILED) + reason + std::string(text::PATH_SEPARATOR) + platform::path_text(folder);
    }
    return shown;
  });
}

void spawn_update_check(AppState& state) {
  if (!state.operations || !state.operations->check_launcher_update) return;
  TaskContext context{state.results_tx, state.ui_context};
  std::shared_ptr<const TaskOperations> operations = state.operations;
  try {
    std::thread([context = std::move(context), operations = std::move(operations)] {
      platform::name_current_thread("update-check");
      UpdateChecked checked;
      try {
        auto offer = operations->check_launcher_update();
        // A successful check with an empty version means that nothing newer exists, which is
        // distinct from failed.
        if (offer) {
          checked.version = std::move(*offer);
        } else {
          checked.failed = true;
        }
        notify(context, std::move(checked));
      } catch (...) {
        // The window is gone, or the check broke: a check is never more
        // than a hint.
      }
    }).detach();
    state.update_check_running = true;
  } catch (const std::system_error&) {
    // Only the flag is set; the status text stays free for the user's own operations.
    state.update_check_failed = true;
  }
}

std::vector<std::string> order_versions(std::vector<std::string> versions) {
  std::stable_partition(versions.begin(), versions.end(),
                        [](const std::string& v) { return v == text::LATEST_GAME_VERSION; });
  return versions;
}

void apply_result(AppState& state, TaskResult result, Instant now) {
  std::visit(
      [&](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Status>) {
          set_status(state, std::move(r.text), false);
        } else if constexpr (std::is_same_v<T, Registered>) {
          state.login_username = state.signup_username;
          wipe_passwords(state, true);
          if (state.screen != Screen::Login) {
            start_slide(state, -1.0f, now);
            state.screen = Screen::Login;
          }
          set_status(state, std::move(r.message), false);
        } else if constexpr (std::is_same_v<T, LoggedIn>) {
          state.login_token = std::move(r.token);
          state.versions = order_versions(std::move(r.versions));
          state.selected_version = 0;
          wipe_passwords(state, false);
          set_status(state, std::string(text::LOGGED_IN), false);
          start_feedback(state, FeedbackKind::Success, now);
          state.login_transition_pending = true;
        } else if constexpr (std::is_same_v<T, InstallFinished>) {
          set_status(state, concat(text::INSTALLED_PREFIX, r.file_name, text::INSTALLED_SUFFIX), false);
          state.indeterminate = false;
        } else if constexpr (std::is_same_v<T, Progress>) {
          state.progress_visible = true;
          // Within one operation the bar only moves forward: the protection
          // component's own download reports its 5-95 % after the 98 % step
          // that started it, and the bar holds there until the install goes on.
          state.progress_target =
              std::max(state.progress_target, static_cast<float>(std::min<std::uint32_t>(r.percent, 100)) / 100.0f);
          state.indeterminate = false;
          set_status(state, std::move(r.text), false);
        } else if constexpr (std::is_same_v<T, FolderPicked>) {
          state.picking_folder = false;
          if (r.error) {
            set_status(state, std::move(*r.error), true);
          } else if (r.folder) {
            state.install_dir = std::move(*r.folder);
          }
        } else if constexpr (std::is_same_v<T, FolderShown>) {
          state.showing_folder = false;
          if (r.error) set_status(state, std::move(*r.error), true);
        } else if constexpr (std::is_same_v<T, UpdateChecked>) {
          state.update_offer = std::move(r.version);
          state.update_check_failed = r.failed;
          state.update_check_running = false;
        } else if constexpr (std::is_same_v<T, LauncherReplaced>) {
          set_status(state, concat(text::UPDATED_PREFIX, r.version, text::UPDATED_SUFFIX), false);
          state.update_offer.reset();
          state.update_required = false;
          state.close_requested = true;
        } else if constexpr (std::is_same_v<T, Failed>) {
          if (r.unspent_token && !state.login_token) state.login_token = std::move(*r.unspent_token);
          // Refused as coming from an outdated launcher: the update is offered.
          if (r.failure.kind == FailureKind::LauncherTooOld) state.update_required = true;
          set_status(state, failure_status(r.failure), true);
          start_feedback(state, FeedbackKind::Error, now);
          state.indeterminate = false;
        } else {
          state.progress_visible = false;
          state.busy = false;
          state.updating = false;
          state.indeterminate = false;
        }
      },
      result);
}

void apply_results(AppState& state, Instant now) {
  // The queue is emptied in one go; results arriving during this loop wait for the next call.
  for (auto& result : state.results_rx.take_all()) apply_result(state, std::move(result), now);
}

}  // namespace kelo::ui
