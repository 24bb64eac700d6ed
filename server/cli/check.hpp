// `kelo-server check` through the launcher's own client: the same pinned TLS
// and signed health answer a launcher built with the profile would get.
#pragma once

#include <expected>
#include <string>

#include "cli/cli.hpp"

namespace kelo::server {

[[nodiscard]] std::expected<NodeCheckAnswer, std::string> check_node_as_launcher(const NodeCheckTarget& target);

}  // namespace kelo::server
