/*
 * Creates a data directory, reads its profile back, and checks who may use it. init_data_dir makes
 * the keys, the certificate and the font copies, gathers their digests in a Profile and writes
 * that as JSON at the very end. load_profile reads the same JSON and refuses it unless each value
 * has the expected form, so later code can use a Profile without checking its form again. Both
 * paths pass the URL through parse_base_url. Failures come back as text meant for the operator.
 */
#include "service/data_dir.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/canonical.hpp"
#include "core/ed25519.hpp"
#include "core/limits.hpp"
#include "core/text.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "protocol/contract.hpp"
#include "service/files.hpp"
#include "service/tls_cert.hpp"

namespace kelo::server {
namespace {

constexpr std::string_view BASE_PATH = "/authapi";

// Debian's font files that stand in for the four game fonts when no folder is given.
constexpr std::array<std::string_view, 4> DEFAULT_FONT_SOURCES{
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSerifCondensed-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf",
    "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
};

std::string profile_json(const Profile& p) {
  std::string fonts;
  for (const auto& f : p.fonts) {
    // The comma goes before each entry but the first, so the list never ends in a trailing comma,
    // which JSON does not allow.
    if (!fonts.empty()) fonts += ",\n";
    fonts += R"(    {"file": ")" + f.file + R"(", "size": )" + std::to_string(f.size) + R"(, "sha256": ")" + f.sha256 +
             "\"}";
  }
  return "{\n  \"server_base_url\": \"" + p.base_url.text + "\",\n  \"pinned_cert_sha256\": \"" + p.pinned_cert_sha256 +
         "\",\n  \"server_public_key\": \"" + p.server_public_key + "\",\n  \"fonts\": [\n" + fonts + "\n  ]\n}\n";
}

std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view content) {
  // A leftover of an interrupted run may carry other permissions: replace it.
  (void)platform::remove_file(path);
  auto file = platform::File::open(path, platform::OpenMode::CreateNew);
  if (!file) return std::unexpected("cannot create " + platform::path_text(path) + ": " + file.error().text);
  auto written = file->write_all({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
  // The flush is tried only after a complete write, and the next line reports a failure of either
  // step.
  if (written) written = file->flush_to_device();
  if (!written) return std::unexpected("cannot write " + platform::path_text(path) + ": " + written.error().text);
  return {};
}

}  // namespace

std::expected<BaseUrl, std::string> parse_base_url(const std::string& url) {
  const auto bad = [&](const std::string& why) {
    return std::unexpected("the base URL \"" + url + "\" " + why + " (expected https://host[:port]/authapi)");
  };
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return bad("does not begin with https://");
  const std::string_view rest = std::string_view(url).substr(scheme.size());
  const std::size_t slash = rest.find('/');
  // The path is compared whole, so "/authapi/" and "/authapi?x" are refused. The npos test must
  // come first, since substr(npos) would throw.
  if (slash == std::string_view::npos || rest.substr(slash) != BASE_PATH) return bad("must end in the path /authapi");
  const std::string_view authority = rest.substr(0, slash);
  if (authority.find_first_of("@?#") != std::string_view::npos) return bad("has a user name, query or fragment");
  BaseUrl out;
  out.text = url;
  out.path = std::string(BASE_PATH);
  std::string_view port_text;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("has an unclosed IPv6 address");
    // For "[::1]" the bracket closes at index 4, so the 3 characters from index 1 are taken.
    out.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return bad("has text after the IPv6 address");
      port_text = after.substr(1);
      if (port_text.empty()) return bad("has an empty port");
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    // Without a colon the position is npos and substr takes the whole authority as the host.
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return bad("has an empty port");
    }
  }
  if (out.host.empty()) return bad("has no host");
  if (!port_text.empty()) {
    int port = 0;
    // from_chars stops at the first character that is no digit, so the end is compared as well:
    // "80x" parses as 80 but is refused. Numbers too large for an int come back as an error in ec,
    // and 0 and negative ones fail the range test. With no port in the URL this block is skipped
    // and the default 443 stays.
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 || port > 65535) {
      return bad("has an invalid port");
    }
    out.port = port;
  }
  return out;
}

std::expected<Profile, std::string> load_profile(const DataDir& dir) {
  const auto where = platform::path_text(dir.profile());
  auto text = platform::read_whole_file(dir.profile());
  if (!text) return std::unexpected("cannot read " + where + ": " + text.error().text);
  auto json = parse_json_strict(*text);
  if (!json || !json->is_object()) return std::unexpected(where + " is not a JSON object");
  // A member that is missing or not a string reads as empty text, which the checks of form below
  // then refuse.
  const auto string_member = [&](const char* name) -> std::string {
    auto it = json->find(name);
    return it != json->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Profile profile;
  auto base = parse_base_url(string_member("server_base_url"));
  if (!base) return std::unexpected(where + ": " + base.error());
  profile.base_url = *base;
  profile.pinned_cert_sha256 = ascii_lower(string_member("pinned_cert_sha256"));
  profile.server_public_key = ascii_lower(string_member("server_public_key"));
  if (!is_hex_of_length(profile.pinned_cert_sha256, 64) || !is_hex_of_length(profile.server_public_key, 64)) {
    return std::unexpected(where + ": pinned_cert_sha256 and server_public_key must be 64 hexadecimal characters");
  }
  auto fonts = json->find("fonts");
  // The exact count is what makes the index into the list valid in the loop below.
  if (fonts == json->end() || !fonts->is_array() || fonts->size() != contract::FONT_PATHS.size()) {
    return std::unexpected(where + ": \"fonts\" must list the four font files");
  }
  for (std::size_t i = 0; i < contract::FONT_PATHS.size(); ++i) {
    const auto& entry = (*fonts)[i];
    FontEntry font;
    // A member that is missing or of the wrong type leaves its field at the default, for the one
    // check below to judge. contains() must come first, because operator[] on a const JSON object
    // requires the key to exist. is_number_unsigned() turns away negative numbers and fractions.
    if (entry.is_object() && entry.contains("file") && entry["file"].is_string()) font.file = entry["file"];
    if (entry.is_object() && entry.contains("size") && entry["size"].is_number_unsigned()) font.size = entry["size"];
    if (entry.is_object() && entry.contains("sha256") && entry["sha256"].is_string()) {
      font.sha256 = ascii_lower(entry["sha256"].get<std::string>());
    }
    // The order counts too: entry i must name the file at FONT_PATHS[i], so four right fonts in
    // another order are refused.
    if (font.file != contract::FONT_PATHS[i].file || !is_valid_file_size(font.size) ||
        !is_hex_of_length(font.sha256, 64)) {
      return std::unexpected(where + ": fonts[" + std::to_string(i) + "] must be {\"file\": \"" +
                             std::string(contract::FONT_PATHS[i].file) + "\", \"size\": <bytes>, \"sha256\": <hex>}");
    }
    profile.fonts.push_back(std::move(font));
  }
  return profile;
}

std::expected<void, std::string> check_private_data(const DataDir& dir) {
  auto root = platform::canonical_path(dir.root);
  if (!root) return std::unexpected("cannot open " + platform::path_text(dir.root) + ": " + root.error().text);
  auto owner_only = platform::private_to_owner(*root);
  if (!owner_only)
    return std::unexpected("cannot open " + platform::path_text(dir.root) + ": " + owner_only.error().text);
  if (!*owner_only) {
    return std::unexpected("the data folder " + platform::path_text(dir.root) +
                           " must be accessible by its owner only (chmod 700)");
  }
  // The "-wal" file is SQLite's write-ahead log. It can hold pages not yet copied into the
  // database, so it must be as private as the database itself.
  for (const auto& path : {dir.database(), std::filesystem::path(dir.database().string() + "-wal")}) {
    auto private_file = platform::private_to_owner(path);
    // Either file may be absent, as in a new directory, but any other failure to look at it is an
    // error.
    if (!private_file && private_file.error().not_found) continue;
    if (!private_file)
      return std::unexpected("cannot read " + platform::path_text(path) + ": " + private_file.error().text);
    if (!*private_file) {
      return std::unexpected("the database " + platform::path_text(path) +
                             " must be readable by its owner only (chmod 600)");
    }
  }
  return {};
}

std::expected<Profile, std::string> init_data_dir(const InitOptions& options) {
  // Comes before the first file or folder is created, so that it covers everything made below.
  platform::create_private_files();
  auto base = parse_base_url(options.base_url);
  if (!base) return std::unexpected(base.error());
  const DataDir dir{options.root};
  // Only a clear "not found" lets the run go on. If the lookup fails in another way a profile may
  // be there, and its keys must not be replaced.
  if (auto existing = platform::file_info_no_follow(dir.profile()); existing || !existing.error().not_found) {
    return std::unexpected(platform::path_text(dir.root) + " already holds a profile; choose a new folder");
  }
  // A folder that does not exist yet gives an error rather than false, so it passes here and is
  // created below.
  if (auto existing = platform::private_to_owner(dir.root); existing && !*existing) {
    return std::unexpected(platform::path_text(dir.root) +
                           " may be used by others; make it accessible by its owner only (chmod 700) or choose a "
                           "new folder");
  }
  std::vector<std::string> hosts = options.hosts;
  if (hosts.empty()) hosts.push_back(base->host);

  if (auto made = platform::create_directories(dir.fonts()); !made) {
    return std::unexpected("cannot create " + platform::path_text(dir.fonts()) + ": " + made.error().text);
  }

  Profile profile;
  profile.base_url = *base;

  // Signing key: a fresh 32-byte Ed25519 seed as hex.
  auto seed_hex = random_hex(32);
  if (!seed_hex) return std::unexpected(seed_hex.error());
  auto seed = decode_hex(*seed_hex);
  std::array<std::uint8_t, 32> seed_bytes{};
  // The copy does not check bounds: the 64 hex characters decode to exactly the 32 bytes that the
  // array holds.
  std::ranges::copy(*seed, seed_bytes.begin());
  std::ranges::fill(*seed, 0);
  auto pair = ed25519_keypair_from_seed(seed_bytes);
  std::ranges::fill(seed_bytes, 0);
  profile.server_public_key = to_hex(pair.public_key);
  std::ranges::fill(pair.secret_key, 0);
  // The file holds the seed in hex, not the expanded secret key; the public key in the profile is
  // derived from this same seed.
  auto key_written = write_new_file(dir.signing_key(), *seed_hex + "\n");
  std::ranges::fill(*seed_hex, '\0');
  if (!key_written) return std::unexpected(key_written.error());

  auto identity = make_self_signed_identity(hosts);
  if (!identity) return std::unexpected(identity.error());
  if (auto w = write_new_file(dir.tls_key(), identity->private_key_pem); !w) return std::unexpected(w.error());
  std::ranges::fill(identity->private_key_pem, '\0');
  if (auto w = write_new_file(dir.tls_certificate(), identity->certificate_pem); !w) return std::unexpected(w.error());
  // The pin must come from the certificate just written, since open_node compares the two at each
  // start.
  profile.pinned_cert_sha256 = identity->fingerprint_sha256;

  for (std::size_t i = 0; i < contract::FONT_PATHS.size(); ++i) {
    const std::string name(contract::FONT_PATHS[i].file);
    // DEFAULT_FONT_SOURCES is indexed like FONT_PATHS, so both lists must keep the same length and
    // order.
    const std::filesystem::path source =
        options.fonts_from ? *options.fonts_from / name : std::filesystem::path(DEFAULT_FONT_SOURCES[i]);
    const auto target = dir.fonts() / name;
    (void)platform::remove_file(target);
    auto digest = copy_and_hash(source, target);
    if (!digest) return std::unexpected("font " + name + ": " + digest.error());
    if (!is_valid_file_size(digest->size)) return std::unexpected("font " + name + " is empty or too large");
    // The size and digest are those of the copied bytes, and the entries follow the order that
    // load_profile demands.
    profile.fonts.push_back({name, digest->size, digest->sha256});
  }

  // A run that failed earlier has left no profile, so a new run passes the check for one and
  // replaces the leftover keys, certificate and fonts.
  if (auto w = write_file_atomically(dir.profile(), profile_json(profile)); !w) return std::unexpected(w.error());
  return profile;
}

}  // namespace kelo::server
