/*
 * Sends the health check, login and sign-up as signed form posts and picks the needed members out
 * of the verified payload. The overloads that take a client do the work; those without one fetch
 * the process-wide client and delegate to them. A failure from the signed request is passed on as
 * it is, and login adds its own check of the answer.
 */
#include "api/account.hpp"

#include "core/text.hpp"
#include "protocol/contract.hpp"

namespace kelo {

namespace {

FormFields credentials(std::string_view username, std::string_view password) {
  FormFields fields;
  // Room for both fields up front, so the list does not regrow while the password is added.
  fields.reserve(2);
  fields.emplace_back(contract::FIELD_USERNAME, username);
  fields.emplace_back(contract::FIELD_PASSWORD, password);  // in place: no plain copy on the way
  return fields;
}

// The comma-separated items without surrounding white space; empty ones dropped.
std::vector<std::string> split_versions(std::string_view text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // With "1.0, ,2.0" the pieces start at 0, 4 and 6 and the blank one is dropped; the last has no
  // comma, so the end (9) stands in and start becomes 10, which ends the loop.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = trim_unicode_space(text.substr(start, comma - start));
    if (!item.empty()) items.emplace_back(item);
    start = comma + 1;
  }
  return items;
}

template <typename Operation>
auto on_shared_client(Operation operation) -> decltype(operation(std::declval<ApiClient&>())) {
  // This local shared pointer keeps the client alive until the operation returns.
  auto client = shared_api_client();
  if (!client) return fail(FailureKind::Local, std::move(client.error()));
  return operation(**client);
}

}  // namespace

std::expected<ServerHealth, Failure> health_check(ApiClient& client) {
  auto payload = signed_request(client, contract::PATH_HEALTH, {});
  if (!payload) return std::unexpected(payload.error());
  // Absent members read as empty, so any verified answer counts as healthy.
  return ServerHealth{text_field(*payload, contract::MEMBER_NAME), text_field(*payload, contract::MEMBER_VERSIONS)};
}

std::expected<LoginResult, Failure> login(ApiClient& client, std::string_view username, std::string_view password) {
  auto payload = signed_request(client, contract::PATH_LOGIN, credentials(username, password));
  if (!payload) return std::unexpected(payload.error());
  LoginResult result{text_field(*payload, contract::MEMBER_TOKEN),
                     split_versions(text_field(*payload, contract::MEMBER_VERSIONS))};
  // Checked after splitting: a versions text such as ", ," leaves no items and fails the login.
  if (!is_hex_of_length(result.token, 64) || result.versions.empty()) {
    return fail(FailureKind::Server, "登录响应缺少有效票据或版本");
  }
  return result;
}

std::expected<std::string, Failure> sign_up(ApiClient& client, std::string_view username, std::string_view password) {
  auto payload = signed_request(client, contract::PATH_REGISTER, credentials(username, password));
  if (!payload) return std::unexpected(payload.error());
  return text_field(*payload, contract::MEMBER_MSG);
}

std::expected<ServerHealth, Failure> health_check() {
  return on_shared_client([](ApiClient& client) { return health_check(client); });
}

std::expected<LoginResult, Failure> login(std::string_view username, std::string_view password) {
  return on_shared_client([&](ApiClient& client) { return login(client, username, password); });
}

std::expected<std::string, Failure> sign_up(std::string_view username, std::string_view password) {
  return on_shared_client([&](ApiClient& client) { return sign_up(client, username, password); });
}

}  // namespace kelo
