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

// The path of a launcher's file on the server's origin:
// /files/launcher/<sha256>/<filename>.
[[nodiscard]] std::string launcher_path(const Launcher& launcher);

struct NewLauncher {
  std::string platform;
  std::string version;
  std::filesystem::path file;
};

// Checks the platform, the version (a release number not yet published for
// that platform, also not in another spelling such as 1.2 for 1.2.0) and the
// file, copies and hashes the file, and records the launcher.
[[nodiscard]] std::expected<Launcher, std::string> add_launcher(const DataDir& dir, Storage& storage,
                                                                const NewLauncher& request, std::int64_t now);

// Withdraws a launcher: its record, and its file unless another launcher has
// the same contents. false when there is no such launcher.
[[nodiscard]] std::expected<bool, std::string> remove_launcher(const DataDir& dir, Storage& storage,
                                                               const std::string& platform, const std::string& version);

// The file record the file cache takes for a launcher's contents.
[[nodiscard]] ReleaseFile launcher_as_file(const Launcher& launcher);

}  // namespace kelo::server
