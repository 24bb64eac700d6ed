// Shared pieces of the window tests: a fresh AppState wired to a result
// queue, operations that record what the tasks pass them, a PATH that holds
// stand-in programs, and waiting for a task's results.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "ui/model/actions.hpp"
#include "ui/model/app_state.hpp"
#include "ui/tasks/tasks.hpp"

namespace kelo::test {

// Counts repaint requests from any thread.
struct RepaintCounter {
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  [[nodiscard]] ui::GuiHandle handle() const {
    return ui::GuiHandle([c = count] { c->fetch_add(1); });
  }
};

// What the operations were called with, shared with the worker thread.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> log;  // "login alice pw", "install tok 1.21.11 <mods> fonts?"...
  std::string thread_name;
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(entry));
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex);
    return log;
  }
};

// Operations that record their arguments and answer as configured.
inline std::shared_ptr<ui::TaskOperations> recording_operations(const std::shared_ptr<Calls>& calls) {
  auto ops = std::make_shared<ui::TaskOperations>();
  ops->login = [calls](std::string_view user, std::string_view password) -> std::expected<ui::LoginOutcome, Failure> {
    calls->add("login " + std::string(user) + " " + std::string(password));
    return fail(FailureKind::Server, "用户名或密码错误");
  };
  ops->sign_up = [calls](std::string_view user, std::string_view password) -> std::expected<std::string, Failure> {
    calls->add("sign_up " + std::string(user) + " " + std::string(password));
    return std::string("注册成功");
  };
  // The place only names the folder: these operations never touch it.
  ops->open_install_place = [](const std::filesystem::path& mods) -> std::expected<InstallPlace, Failure> {
    InstallPlace place;
    place.chosen = mods;
    return place;
  };
  ops->install_client = [calls](std::string_view token, std::string_view version, const InstallPlace& place,
                                const ProgressSink&) -> std::expected<std::filesystem::path, Failure> {
    calls->add("install " + std::string(token) + " " + std::string(version) + " [" + place.chosen.string() + "]");
    return place.chosen / "kelo-1.21.11.jar";
  };
  ops->install_game_fonts = [calls](const InstallPlace& place,
                                    const ProgressSink&) -> std::expected<std::filesystem::path, Failure> {
    calls->add("fonts [" + place.chosen.string() + "]");
    return place.chosen / "fonts";
  };
  return ops;
}

// A state as create_app leaves it, without the toolkit: queue, clocks, dark
// theme, Login screen, "已就绪".
inline ui::AppState make_state(std::shared_ptr<const ui::TaskOperations> ops = nullptr,
                               ui::GuiHandle repaint = ui::GuiHandle()) {
  ui::AppState state;
  auto [tx, rx] = ui::make_result_queue();
  state.results_tx = std::move(tx);
  state.results_rx = std::move(rx);
  state.ui_context = std::move(repaint);
  state.operations = std::move(ops);
  const ui::Instant now = ui::Clock::now();
  state.progress_epoch = now;
  state.last_frame = now;
  state.started_at = now;
  state.install_dir = "/games/.minecraft/mods";
  return state;
}

// Applies results until the task's Done arrives (busy cleared), or fails the test.
inline void wait_until_idle(ui::AppState& state, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (state.busy && std::chrono::steady_clock::now() < deadline) {
    ui::apply_results(state, ui::Clock::now());
    if (state.busy) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(state.busy) << "the task did not finish";
}

// Puts a folder of stand-in programs first on PATH (or alone), restored on destruction.
class ScopedPath {
 public:
  explicit ScopedPath(const std::filesystem::path& folder, bool alone = false) {
    const char* old = std::getenv("PATH");
    if (old != nullptr) saved_ = old;
    const std::string value = alone ? folder.string() : folder.string() + ":" + saved_.value_or("/usr/bin:/bin");
    ::setenv("PATH", value.c_str(), 1);
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;
  ~ScopedPath() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// Writes an executable shell script.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace kelo::test
