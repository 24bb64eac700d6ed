// One node of the account server, apart from its network front: the data
// directory checked against profile.json (signing key, TLS key and
// certificate), storage opened, the font files made local, and the service
// built on them. The front serves what a node holds.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/ed25519.hpp"
#include "serve_options.hpp"
#include "service/data_dir.hpp"
#include "service/file_cache.hpp"
#include "service/readiness.hpp"
#include "service/service.hpp"
#include "storage/storage.hpp"

namespace kelo::server {

struct Node {
  DataDir dir;
  Profile profile;
  Ed25519KeyPair key;
  std::string tls_key_pem;  // from the checks until the TLS context holds the key (wiped then)
  std::unique_ptr<Storage> storage;
  std::unique_ptr<FileCache> files;
  std::unique_ptr<Service> service;
  std::unique_ptr<Readiness> readiness;  // stops before the storage goes
  // The local copy of each font file, in the order of the profile's fonts.
  std::vector<std::filesystem::path> font_files;

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  // Wipes the TLS key's text once the TLS context holds the key.
  void forget_tls_key();
};

// Checks the data directory, opens storage, makes the fonts local and builds
// the service, as `serve` needs them.
[[nodiscard]] std::expected<std::unique_ptr<Node>, std::string> open_node(const ServeOptions& options);

}  // namespace kelo::server
