// The account server's own operations: health check, login and sign-up. Each
// is one signed request; refusals arrive already tagged.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"

namespace kelo {

struct LoginResult {
  std::string token;                  // 64 hex characters, as sent
  std::vector<std::string> versions;  // never empty, in the server's order
};

struct ServerHealth {
  std::string name;      // empty when absent
  std::string versions;  // as sent, not split
};

[[nodiscard]] std::expected<ServerHealth, Failure> health_check(ApiClient& client);
[[nodiscard]] std::expected<LoginResult, Failure> login(ApiClient& client, std::string_view username,
                                                        std::string_view password);
// The server's confirmation text (possibly empty).
[[nodiscard]] std::expected<std::string, Failure> sign_up(ApiClient& client, std::string_view username,
                                                          std::string_view password);

// The same on the process-wide client.
[[nodiscard]] std::expected<ServerHealth, Failure> health_check();
[[nodiscard]] std::expected<LoginResult, Failure> login(std::string_view username, std::string_view password);
[[nodiscard]] std::expected<std::string, Failure> sign_up(std::string_view username, std::string_view password);

}  // namespace kelo
