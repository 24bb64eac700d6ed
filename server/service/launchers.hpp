// Launcher builds the server offers for self-update: one file per platform and
// release number. The file is content-addressed: kept as launchers/<sha256> in
// the data directory (or as a stored blob in the database) and served at
// /files/launcher/<sha256>/<filename>, so a new publish never changes the bytes
// behind a path a launcher is downloading from. The file name is fixed per
// platform ("kelo.exe" on Windows, "kelo" on Linux): it is the name the
// launcher runs under, whatever the operator's copy was called.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ed25519.hpp"
#include "service/data_dir.hpp"
#include "storage/storage.hpp"

namespace kelo::server {

// The file name a platform's launcher is served as; empty for an unknown platform.
[[nodiscard]] std::string_view launcher_filename(std::string_view platform);

// A launcher version: a release number (parse_release_number) of at most 32 bytes.
[[nodiscard]] bool is_valid_launcher_version(std::string_view version);

// The newest launcher (by release number) of a platform among `launchers`.
[[nodiscard]] std::optional<Launcher> newest_launcher(const std::vector<Launcher>& launchers,
                                                      std::string_view platform);

// The key that decides which players a staged rollout reaches, derived from
// the node's signing key: every node of a cluster holds the same key file, so
// they all give one player the same answer.
[[nodiscard]] std::string rollout_key_from(const Ed25519KeyPair& signing_key);

// Where a source address falls among 100 buckets for one build: a keyed hash
// of its network (an IPv4 address's /24, an IPv6 address's /64) salted with
// the build's digest, so each build reaches its own share of players and a
// player keeps the same answer between starts. Bucket < rollout: offered.
[[nodiscard]] int rollout_bucket(std::string_view rollout_key, const Launcher& launcher, std::string_view address);

// The launcher a source is offered: the newest of the platform whose rollout
// reaches it (a build at 100 % reaches everyone, one at 0 % nobody).
[[nodiscard]] std::optional<Launcher> offered_launcher(const std::vector<Launcher>& launchers,
                                                       std::string_view platform, std::string_view rollout_key,
                                                       std::string_view address);

// The versions of the markers a launcher's file carries (each build carries
// its own, LAUNCHER_VERSION_MARKER), in the order found, each once.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> launcher_version_markers(
    const std::filesystem::path& file);

// The version a launcher build is: what a Linux build prints for --version
// when it runs here (confined: see run_program_file_confined), otherwise the
// one version its markers name.
[[nodiscard]] std::expected<std::string, std::string> launcher_build_version(const std::filesystem::path& file,
                                                                             std::string_view platform);

// The path of a launcher's file on the server's origin:
// /files/launcher/<sha256>/<filename>.
[[nodiscard]] std::string launcher_path(const Launcher& launcher);

struct NewLauncher {
  std::string platform;
  std::string version;
  std::filesystem::path file;
  int rollout = 100;  // percent of players offered it
};

// A rollout share as the operator writes it: a whole number from 0 to 100.
[[nodiscard]] std::optional<int> parse_rollout_percent(std::string_view text);

// Sets the share of players a published launcher is offered to (1.2 names
// 1.2.0 too); false when there is no such launcher.
[[nodiscard]] std::expected<bool, std::string> set_launcher_rollout(Storage& storage, const std::string& platform,
                                                                    const std::string& version, int percent);

// Checks the platform, the version (a release number not yet published for
// that platform, also not in another spelling such as 1.2 for 1.2.0) and the
// file, copies and hashes the file, checks that the copy is a build of that
// version (launcher_build_version), and records the launcher.
[[nodiscard]] std::expected<Launcher, std::string> add_launcher(const DataDir& dir, Storage& storage,
                                                                const NewLauncher& request, std::int64_t now);

// Withdraws a launcher: its record, and its file unless another launcher has
// the same contents. false when there is no such launcher.
[[nodiscard]] std::expected<bool, std::string> remove_launcher(const DataDir& dir, Storage& storage,
                                                               const std::string& platform, const std::string& version);

// The file record the file cache takes for a launcher's contents.
[[nodiscard]] ReleaseFile launcher_as_file(const Launcher& launcher);

}  // namespace kelo::server
