// The operations background tasks run: account calls, client installation and
// font installation. real_operations() binds the launcher's own; the window
// is created with one such table and every task calls through it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/progress.hpp"
#include "core/secret.hpp"
#include "install/place.hpp"

namespace kelo::ui {

struct LoginOutcome {
  SecretText token;
  std::vector<std::string> versions;
};

struct TaskOperations {
  std::function<std::expected<LoginOutcome, std::string>(std::string_view username, std::string_view password)> login;
  // The server's sign-up message on success.
  std::function<std::expected<std::string, std::string>(std::string_view username, std::string_view password)> sign_up;
  // Opens the mods folder (made when missing) and the game folder once, for
  // every step of an install to work in; run before the install spends the
  // login token.
  std::function<std::expected<InstallPlace, std::string>(const std::filesystem::path& mods)> open_install_place;
  // The installed client jar on success.
  std::function<std::expected<std::filesystem::path, std::string>(
      std::string_view token, std::string_view version, const InstallPlace& place, const ProgressSink& progress)>
      install_client;
  // The fonts folder on success.
  std::function<std::expected<std::filesystem::path, std::string>(const InstallPlace& place,
                                                                  const ProgressSink& progress)>
      install_game_fonts;
  // The version of a newer launcher the server offers, or nullopt. Optional:
  // without it the window makes no check.
  std::function<std::expected<std::optional<std::string>, std::string>()> check_launcher_update;
  // Updates the running launcher and starts the new one: its version, or
  // nullopt when this launcher is already current.
  std::function<std::expected<std::optional<std::string>, std::string>(const ProgressSink& progress)> update_launcher;
};

[[nodiscard]] std::shared_ptr<const TaskOperations> real_operations();

// The user-facing text of a failure message (its bracketed tag in front).
[[nodiscard]] std::string classify_failure(std::string_view message);

// The raw text of a failed step: prefix + message + suffix; a failure on this
// machine (a folder, a lock, a file) is tagged [错误] in front, so that the
// keyword tags meant for the server's answers leave it alone (a local lock
// failure is no rate limit, a folder under a file no expired session).
[[nodiscard]] std::string failure_text(std::string_view prefix, std::string_view message, std::string_view suffix);

}  // namespace kelo::ui
