/*
 * Builds a Node from a data directory, or returns a text saying why it cannot be served. open_node
 * first has check_data_dir load the profile and hold the signing key and certificate against it,
 * and only then creates the releases directory and opens the storage. File cache, fonts, service
 * and readiness follow in that order, as each is built from parts made before it. The first
 * failure ends the start, and the half-built Node goes through its destructor, which overwrites
 * the key material it already holds.
 */
#include "node.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>

#include "core/text.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "service/launchers.hpp"
#include "service/signing_key.hpp"
#include "service/tls_cert.hpp"
#include "storage/open_storage.hpp"

namespace kelo::server {

namespace {

// A key file's text, read only when the open file is private to its owner.
std::expected<std::string, std::string> read_private_key(const std::filesystem::path& path) {
  // Two layers of result: the outer one fails when the file cannot be read, the inner one is empty
  // when others than the owner have access to it.
  auto text = platform::read_owner_only_file(path);
  if (!text) return std::unexpected("cannot read " + platform::path_text(path) + ": " + text.error().text);
  if (!*text) return std::unexpected(platform::path_text(path) + " must be readable by its owner only (chmod 600)");
  return std::move(**text);
}

// Checks that the keys, certificate and fonts are the ones profile.json
// promises, so launchers built from it can trust what this server sends.
std::expected<void, std::string> check_data_dir(Node& state) {
  // Loaded first because the key and the certificate are compared with its values below.
  auto profile = load_profile(state.dir);
  if (!profile) return std::unexpected(profile.error());
  state.profile = std::move(*profile);
  auto key_text = read_private_key(state.dir.signing_key());
  if (!key_text) return std::unexpected(key_text.error());
  auto tls_key = read_private_key(state.dir.tls_key());
  if (!tls_key) {
    std::ranges::fill(*key_text, '\0');
    return std::unexpected(tls_key.error());
  }
  state.tls_key_pem = std::move(*tls_key);
  auto key = signing_key_from_text(*key_text, platform::path_text(state.dir.signing_key()));
  if (!key) return std::unexpected(key.error());
  state.key = *key;
  std::ranges::fill(key->secret_key, 0);
  // Compared as text, so the profile must spell the key in the same hex form as to_hex. A mismatch
  // stops the start here rather than leaving launchers to refuse the server's signatures.
  if (to_hex(state.key.public_key) != state.profile.server_public_key) {
    return std::unexpected("signing.key does not belong to server_public_key in " +
                           platform::path_text(state.dir.profile()));
  }
  auto pem = platform::read_whole_file(state.dir.tls_certificate());
  if (!pem) {
    return std::unexpected("cannot read " + platform::path_text(state.dir.tls_certificate()) + ": " + pem.error().text);
  }
  // The launchers' pin is the fingerprint of this certificate, so replacing tls.crt without
  // changing the profile fails here.
  auto fingerprint = certificate_fingerprint(*pem);
  if (!fingerprint)
    return std::unexpected(platform::path_text(state.dir.tls_certificate()) + ": " + fingerprint.error());
  if (*fingerprint != state.profile.pinned_cert_sha256) {
    return std::unexpected("tls.crt is not the certificate pinned by pinned_cert_sha256 in " +
                           platform::path_text(state.dir.profile()));
  }
  return {};
}

}  // namespace

Node::~Node() {
  std::ranges::fill(key.secret_key, 0);
  // There is no service yet when open_node gave up early. Its options hold a rollout key of their
  // own, made from the signing key, so that copy has to be overwritten as well.
  if (service) OPENSSL_cleanse(service->options.rollout_key.data(), service->options.rollout_key.size());
  forget_tls_key();
}

// Overwrites before clearing, because clear only sets the length to 0 and leaves the bytes in
// memory. Calling it again is harmless, which the destructor relies on when the key was already
// dropped.
void Node::forget_tls_key() {
  OPENSSL_cleanse(tls_key_pem.data(), tls_key_pem.size());
  tls_key_pem.clear();
}

std::expected<std::unique_ptr<Node>, std::string> open_node(const ServeOptions& options) {
  auto node = std::make_unique<Node>();
  Node& n = *node;
  // Must be set before check_data_dir, which takes all its paths from it.
  n.dir = DataDir{options.data_dir};
  if (auto checked = check_data_dir(n); !checked) return std::unexpected(checked.error());
  if (auto made = platform::create_directories(n.dir.releases()); !made) {
    return std::unexpected("cannot create " + platform::path_text(n.dir.releases()) + ": " + made.error().text);
  }
  auto storage = open_chosen_storage(n.dir.database(), options.database,
                                     DatabaseWait{options.database_wait, std::chrono::seconds(30)});
  if (!storage) return std::unexpected(storage.error());
  n.storage = std::move(*storage);
  n.files = std::make_unique<FileCache>(n.dir, *n.storage, options.cache_max);
  // In whole seconds since the epoch; a clock given in the options replaces the system's, and the
  // service gets the same one.
  const std::int64_t started_at =
      options.clock
          ? options.clock()
          : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  auto fonts = local_font_files(n.dir, n.profile, *n.storage, *n.files, started_at);
  if (!fonts) return std::unexpected(fonts.error());
  n.font_files = std::move(*fonts);
  // Needed only when the storage itself keeps file contents. The digests still referenced by the
  // storage and the profile are gathered before tidying starts, and a failure to start it fails
  // the whole opening.
  if (n.storage->keeps_file_contents()) {
    auto tidying = n.files->start_tidying(referenced_digests(*n.storage, n.profile), options.cache_tidy_every);
    if (!tidying) return std::unexpected(tidying.error());
  }
  // rollout_key_from needs n.key, which check_data_dir has filled in by now.
  n.service = std::make_unique<Service>(
      *n.storage, ServiceOptions{options.server_name, options.token_ttl, options.ticket_ttl, options.clock,
                                 options.launcher_min, rollout_key_from(n.key)});
  // Set after construction, so the limits are not yet in place while Service's constructor runs,
  // but they are before the caller gets the node.
  n.service->limits = options.service_limits;
  n.readiness = std::make_unique<Readiness>(*n.storage);
  return node;
}

}  // namespace kelo::server
