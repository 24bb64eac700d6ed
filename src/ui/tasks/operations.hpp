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

#include "api/failure.hpp"
#include "core/progress.hpp"
#include "core/secret.hpp"
#include "install/place.hpp"

namespace kelo::ui {

struct LoginOutcome {
  SecretText token;
  std::vector<std::string> versions;
};

struct TaskOperations {
  std::function<std::expected<LoginOutcome, Failure>(std::string_view username, std::string_view password)> login;
  // The server's sign-up message on success.
  std::function<std::expected<std::string, Failure>(std::string_view username, std::string_view password)> sign_up;
  // Opens the mods folder (made when missing) and the game folder once, for
  // every step of an install to work in; run before the install spends the
  // login token.
  std::function<std::expected<InstallPlace, Failure>(const std::filesystem::path& mods)> open_install_place;
  // The installed client jar on success.
  std::function<std::expected<std::filesystem::path, Failure>(std::string_view token, std::string_view version,
                                                              const InstallPlace& place, const ProgressSink& progress)>
      install_client;
  // The fonts folder on success.
  std::function<std::expected<std::filesystem::path, Failure>(const InstallPlace& place, const ProgressSink& progress)>
      install_game_fonts;
  // The version of a newer launcher the server offers, or nullopt. Optional:
  // without it the window makes no check.
  std::function<std::expected<std::optional<std::string>, Failure>()> check_launcher_update;
  // Updates the running launcher and starts the new one: its version, or
  // nullopt when this launcher is already current.
  std::function<std::expected<std::optional<std::string>, Failure>(const ProgressSink& progress)> update_launcher;
};

[[nodiscard]] std::shared_ptr<const TaskOperations> real_operations();

// A failed step as the window reports it: prefix + message + suffix, of the
// kind the failure arose with.
[[nodiscard]] Failure step_failure(std::string_view prefix, Failure failure, std::string_view suffix);

// The status text of a failure: the tag its kind calls for in front. A failure
// on this machine (a folder, a lock, a file) is an error whatever words it
// holds, one of the network a network failure; only the server's answers are
// tagged by their keywords (a local lock failure is no rate limit, a folder
// under a file no expired session).
[[nodiscard]] std::string failure_status(const Failure& failure);

}  // namespace kelo::ui
