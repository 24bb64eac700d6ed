// The kelo-server command line: operator commands and `serve`.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace kelo::server {

// What `kelo-server check` asks of a node: the address and the trust of a
// launcher's profile.
struct NodeCheckTarget {
  std::string base_url;
  std::string pinned_cert_sha256;
  std::string server_public_key;
  // An account to log in as, to fetch a release's files with its ticket;
  // empty: no release file is fetched.
  std::string username;
  std::string password;
};
struct NodeCheckAnswer {
  std::string name;
  std::string versions;
  // The node's own build, from its Server header: kelo-server's version and
  // the storage schema it keeps ("sqlite 4"); empty when it says neither.
  std::string node_version;
  std::string node_schema;
  // One line per file fetched and verified (or why none was).
  std::vector<std::string> fetched;
};
// The check itself is the launcher's own pinned, signed health request; the
// program supplies it (cli/check.cpp), so that the server's library does not
// depend on the launcher's client.
using NodeCheck = std::function<std::expected<NodeCheckAnswer, std::string>(const NodeCheckTarget&)>;

// Runs one command (args without the program name); returns the exit code.
[[nodiscard]] int run_command_line(const std::vector<std::string>& args, const NodeCheck& node_check = {});

}  // namespace kelo::server
