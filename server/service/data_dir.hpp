// A server data directory: the trust profile that launchers are built with
// (profile.json), the private keys behind it (signing.key, tls.key), the
// certificate (tls.crt), the four font files (fonts/), and what the running
// server keeps (kelo.db, releases/, launchers/). scripts/make-profile.sh makes the same
// layout, so any profile directory is a data directory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelo::server {

struct DataDir {
  std::filesystem::path root;

  [[nodiscard]] std::filesystem::path profile() const { return root / "profile.json"; }
  [[nodiscard]] std::filesystem::path signing_key() const { return root / "signing.key"; }
  [[nodiscard]] std::filesystem::path tls_key() const { return root / "tls.key"; }
  [[nodiscard]] std::filesystem::path tls_certificate() const { return root / "tls.crt"; }
  [[nodiscard]] std::filesystem::path fonts() const { return root / "fonts"; }
  [[nodiscard]] std::filesystem::path database() const { return root / "kelo.db"; }
  [[nodiscard]] std::filesystem::path releases() const { return root / "releases"; }
  [[nodiscard]] std::filesystem::path launchers() const { return root / "launchers"; }
};

// The parts of a base URL https://host[:port]/authapi.
struct BaseUrl {
  std::string text;  // the whole URL
  std::string host;  // without brackets for IPv6
  int port = 443;
  std::string path;  // "/authapi"
};

// Accepts exactly the form launchers are built with: https, a host, an
// optional port, the path /authapi, nothing else.
[[nodiscard]] std::expected<BaseUrl, std::string> parse_base_url(const std::string& url);

struct FontEntry {
  std::string file;
  std::uint64_t size = 0;
  std::string sha256;
};

struct Profile {
  BaseUrl base_url;
  std::string pinned_cert_sha256;
  std::string server_public_key;
  std::vector<FontEntry> fonts;
};

[[nodiscard]] std::expected<Profile, std::string> load_profile(const DataDir& dir);

struct InitOptions {
  std::filesystem::path root;
  std::string base_url;
  std::vector<std::string> hosts;                   // certificate names; default: the URL's host
  std::optional<std::filesystem::path> fonts_from;  // a folder holding the four font files
};

// Refuses a data directory, or a database in it, that anyone but the owner
// may use: they hold the accounts' password hashes.
[[nodiscard]] std::expected<void, std::string> check_private_data(const DataDir& dir);

// Creates a data directory with fresh keys, a self-signed certificate, the font
// files and profile.json (written last: its presence marks a complete
// directory). Refuses a directory that already holds a profile, or an existing
// one that others may use. What it creates is private to the owner.
[[nodiscard]] std::expected<Profile, std::string> init_data_dir(const InitOptions& options);

}  // namespace kelo::server
