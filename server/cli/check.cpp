#include "cli/check.hpp"

#include <chrono>

#include "api/account.hpp"
#include "api/client.hpp"
#include "build_info.hpp"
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

namespace {

// The build the node says it is, from the Server header of its readiness
// answer (the signed answers carry no such member); empty when it says none.
void read_node_build(ApiClient& client, NodeCheckAnswer& answer) {
  auto ready = http_get(client, client_origin(client) + "/ready", {}, std::chrono::seconds(15));
  if (!ready) return;
  const auto header = ready->header("Server");
  if (!header) return;
  const auto software = parse_server_header(*header);
  if (!software) return;
  answer.node_version = software->version;
  answer.node_schema = software->schema;
}

}  // namespace

std::expected<NodeCheckAnswer, std::string> check_node_as_launcher(const NodeCheckTarget& target) {
  const TrustConfig trust{target.base_url, target.pinned_cert_sha256, target.server_public_key};
  ClientTimeouts timeouts;
  timeouts.connect = std::chrono::seconds(10);
  timeouts.response = std::chrono::seconds(15);
  auto client = make_api_client(trust, timeouts);
  if (!client) return std::unexpected(client.error());
  auto health = health_check(**client);
  if (!health) return std::unexpected(health.error());
  NodeCheckAnswer answer{health->name, health->versions, {}, {}};
  read_node_build(**client, answer);
  return answer;
}

}  // namespace kelo::server
