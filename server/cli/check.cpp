#include "cli/check.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "api/account.hpp"
#include "api/client.hpp"
#include "api/download_request.hpp"
#include "build_info.hpp"
#include "core/secret.hpp"
#include "core/sha256.hpp"
#include "core/trust.hpp"
#include "install/install.hpp"
#include "protocol/contract.hpp"
#include "protocol/refusals.hpp"
#include "protocol/version.hpp"
#include "update/update.hpp"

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

// Reads a served file to its end, as a launcher's download would, and compares
// its length and SHA-256 with what the node announced for it. `what` names the
// file in the message.
std::expected<void, std::string> read_and_verify(std::expected<DownloadResponse, std::string> response,
                                                 const std::string& what, std::uint64_t size,
                                                 const std::string& sha256) {
  if (!response) return std::unexpected(what + ": " + response.error());
  if (response->status != 200) {
    return std::unexpected(what + ": HTTP " + std::to_string(response->status) + " instead of the file");
  }
  Sha256 digest;
  std::uint64_t received = 0;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  for (;;) {
    auto got = response->body.read(buffer);
    if (!got)
      return std::unexpected(what + ": broken off after " + std::to_string(received) + " bytes: " + got.error());
    if (*got == 0) break;
    received += *got;
    if (received > size) break;  // already wrong; the rest need not come
    digest.update(std::span<const std::uint8_t>(buffer.data(), *got));
  }
  if (received != size) {
    return std::unexpected(what + ": " + std::to_string(received) + (received > size ? " bytes or more" : " bytes") +
                           " served, " + std::to_string(size) + " announced");
  }
  if (const std::string served = digest.finish_hex(); served != sha256) {
    return std::unexpected(what + ": the served bytes have SHA-256 " + served + ", " + sha256 + " announced");
  }
  return {};
}

// The launcher a platform is offered, fetched from the path the offer names.
// nullopt when the node publishes none for it.
std::expected<std::optional<LauncherOffer>, std::string> check_launcher_file(ApiClient& client,
                                                                             std::string_view platform) {
  auto answer =
      signed_request(client, contract::PATH_LAUNCHER, {{std::string(contract::FIELD_PLATFORM), std::string(platform)}});
  if (!answer) {
    if (answer.error().message.ends_with(refusals::NO_LAUNCHER)) return std::nullopt;
    return std::unexpected("asking for the launcher of " + std::string(platform) + ": " + answer.error().message);
  }
  auto offer = read_launcher_offer(*answer);
  if (!offer) return std::unexpected("the launcher offered for " + std::string(platform) + ": " + offer.error());
  const std::string what =
      "the launcher " + offer->version + " offered for " + std::string(platform) + " at " + offer->path;
  auto served =
      read_and_verify(request_file(client, client_origin(client) + offer->path, 0), what, offer->size, offer->sha256);
  if (!served) return std::unexpected(served.error() + " (the node offers a build it cannot serve)");
  return std::optional<LauncherOffer>(std::move(*offer));
}

// Logs in as the given account, asks for a download ticket of `version` as a
// launcher of `launcher_version` would, and fetches the release's files
// through the ticketed download path.
std::expected<std::string, std::string> check_release_files(ApiClient& client, const NodeCheckTarget& target,
                                                            std::string_view launcher_version) {
  auto session = login(client, target.username, target.password);
  if (!session) return std::unexpected("logging in as " + target.username + ": " + session.error().message);
  const std::string version = session->versions.front();
  FormFields fields;
  fields.emplace_back(contract::FIELD_TOKEN, session->token);
  wipe_string(session->token);
  fields.emplace_back(contract::FIELD_VERSION, version);
  fields.emplace_back(contract::FIELD_LAUNCHER, launcher_version);
  auto payload = signed_request(client, contract::PATH_DOWNLOAD_PREPARE, fields);
  if (!payload) return std::unexpected("asking for the files of release " + version + ": " + payload.error().message);
  const DownloadTicket ticket = read_download_ticket(*payload);
  if (auto ok = check_ticket(ticket.filename, ticket.dl); !ok)
    return std::unexpected("release " + version + ": " + ok.error());
  if (auto ok = check_size_and_digest(ticket.size, ticket.sha256); !ok) {
    return std::unexpected("release " + version + ": " + ok.error());
  }
  const std::string prefix = "release " + version + ": ";
  auto jar =
      read_and_verify(request_download(client, ticket.dl, 0), prefix + ticket.filename, ticket.size, ticket.sha256);
  if (!jar) return std::unexpected(jar.error() + " (the node names a file it cannot serve)");
  std::string found = version + ": " + ticket.filename + " " + std::to_string(ticket.size) + " bytes";
  if (!ticket.dll_dl.empty()) {
    if (auto ok = check_size_and_digest(ticket.dll_size, ticket.dll_sha256); !ok) {
      return std::unexpected("release " + version + ": " + ok.error());
    }
    auto dll = read_and_verify(request_download(client, ticket.dll_dl, 0), prefix + ticket.dll_filename,
                               ticket.dll_size, ticket.dll_sha256);
    if (!dll) return std::unexpected(dll.error() + " (the node names a file it cannot serve)");
    found += ", " + ticket.dll_filename + " " + std::to_string(ticket.dll_size) + " bytes";
  }
  return found + ", digests match";
}

}  // namespace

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
  if (!health) return std::unexpected(std::move(health.error().message));
  NodeCheckAnswer answer{health->name, health->versions, {}, {}, {}};
  read_node_build(**client, answer);

  // The launchers on offer, as a launcher's self-update fetches them. A ticket
  // is asked for as the newest of them, which the node accepts whatever its
  // lowest accepted launcher is.
  std::string newest_launcher(LAUNCHER_VERSION);
  for (const std::string_view platform : {contract::PLATFORM_WINDOWS, contract::PLATFORM_LINUX}) {
    auto offer = check_launcher_file(**client, platform);
    if (!offer) return std::unexpected(offer.error());
    if (!*offer) {
      answer.fetched.push_back("launcher  " + std::string(platform) + ": none published");
      continue;
    }
    if (is_newer_launcher((*offer)->version, newest_launcher)) newest_launcher = (*offer)->version;
    answer.fetched.push_back("launcher  " + std::string(platform) + " " + (*offer)->version + ": " + (*offer)->path +
                             " " + std::to_string((*offer)->size) + " bytes, digest matches");
  }

  if (target.username.empty()) {
    answer.fetched.emplace_back("release   not fetched (--user <name> --password-stdin fetches one as that account)");
  } else if (health->versions.empty()) {
    answer.fetched.emplace_back("release   none published");
  } else {
    auto release = check_release_files(**client, target, newest_launcher);
    if (!release) return std::unexpected(release.error());
    answer.fetched.push_back("release   " + *release);
  }
  return answer;
}

}  // namespace kelo::server
