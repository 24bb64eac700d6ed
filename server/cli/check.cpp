#include "cli/check.hpp"

#include <chrono>

#include "api/account.hpp"
#include "api/client.hpp"
#include "core/trust.hpp"

namespace kelo {

// The launcher's client library asks for the profile it was built with; the
// server has none: check uses only the profile it is given.
const TrustProfile& builtin_trust() {
  static const TrustProfile none{};
  return none;
}

}  // namespace kelo

namespace kelo::server {

std::expected<NodeCheckAnswer, std::string> check_node_as_launcher(const NodeCheckTarget& target) {
  const TrustConfig trust{target.base_url, target.pinned_cert_sha256, target.server_public_key};
  ClientTimeouts timeouts;
  timeouts.connect = std::chrono::seconds(10);
  timeouts.response = std::chrono::seconds(15);
  auto client = make_api_client(trust, timeouts);
  if (!client) return std::unexpected(client.error());
  auto health = health_check(**client);
  if (!health) return std::unexpected(health.error());
  return NodeCheckAnswer{health->name, health->versions};
}

}  // namespace kelo::server
