// The launcher's own operations behind the task table: the account calls on
// the process-wide API client, the client installation and the fonts.
#include "ui/tasks/operations.hpp"

#include "api/account.hpp"
#include "api/errors.hpp"
#include "fonts/fonts.hpp"
#include "install/install.hpp"

namespace kelo::ui {

std::shared_ptr<const TaskOperations> real_operations() {
  auto ops = std::make_shared<TaskOperations>();
  ops->login = [](std::string_view username, std::string_view password) -> std::expected<LoginOutcome, std::string> {
    auto result = kelo::login(username, password);
    if (!result) return std::unexpected(std::move(result.error()));
    LoginOutcome outcome{SecretText(result->token), std::move(result->versions)};
    wipe_string(result->token);
    return outcome;
  };
  ops->sign_up = [](std::string_view username, std::string_view password) { return kelo::sign_up(username, password); };
  ops->install_client = [](std::string_view token, std::string_view version, const std::filesystem::path& mods,
                           const ProgressSink& progress) {
    return kelo::install_client(token, version, mods, progress);
  };
  ops->install_game_fonts = [](const std::filesystem::path& mods, const ProgressSink& progress) {
    return kelo::install_game_fonts(mods, progress);
  };
  return ops;
}

std::string classify_failure(std::string_view message) { return kelo::classify_error(message); }

}  // namespace kelo::ui
