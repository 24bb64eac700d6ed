// The launcher's own operations behind the task table: the account calls on
// the process-wide API client, the client installation and the fonts.
#include "ui/tasks/operations.hpp"

#include "api/account.hpp"
#include "api/errors.hpp"
#include "fonts/fonts.hpp"
#include "install/install.hpp"
#include "update/update.hpp"

namespace kelo::ui {

std::shared_ptr<const TaskOperations> real_operations() {
  auto ops = std::make_shared<TaskOperations>();
  ops->login = [](std::string_view username, std::string_view password) -> std::expected<LoginOutcome, Failure> {
    auto result = kelo::login(username, password);
    if (!result) return std::unexpected(std::move(result.error()));
    LoginOutcome outcome{SecretText(result->token), std::move(result->versions)};
    wipe_string(result->token);
    return outcome;
  };
  ops->sign_up = [](std::string_view username, std::string_view password) { return kelo::sign_up(username, password); };
  ops->open_install_place = [](const std::filesystem::path& mods) { return kelo::open_install_place(mods); };
  ops->install_client = [](std::string_view token, std::string_view version, const InstallPlace& place,
                           const ProgressSink& progress) {
    return kelo::install_client(token, version, place, progress);
  };
  ops->install_game_fonts = [](const InstallPlace& place, const ProgressSink& progress) {
    return kelo::install_game_fonts(place, progress);
  };
  ops->check_launcher_update = []() -> std::expected<std::optional<std::string>, Failure> {
    auto client = shared_api_client();
    if (!client) return fail(FailureKind::Local, std::move(client.error()));
    auto offer = kelo::check_launcher_update(**client);
    if (!offer) return std::unexpected(std::move(offer.error()));
    if (!*offer) return std::nullopt;
    return std::optional<std::string>((*offer)->version);
  };
  ops->update_launcher = [](const ProgressSink& progress) -> std::expected<std::optional<std::string>, Failure> {
    // The new launcher opens its window; it reports once its first frame is
    // up. One another run installed meanwhile is started the same way.
    UpdateOptions options;
    options.start_installed = true;
    auto done = kelo::update_running_launcher(options, progress);
    if (!done) return std::unexpected(std::move(done.error()));
    if (!*done) return std::nullopt;
    return std::optional<std::string>((*done)->version);
  };
  return ops;
}

Failure step_failure(std::string_view prefix, Failure failure, std::string_view suffix) {
  std::string text;
  text.reserve(prefix.size() + failure.message.size() + suffix.size());
  text.append(prefix).append(failure.message).append(suffix);
  failure.message = std::move(text);
  return failure;
}

std::string failure_status(const Failure& failure) { return kelo::tagged_failure_text(failure.kind, failure.message); }

}  // namespace kelo::ui
