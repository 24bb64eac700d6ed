// Releases: a game version with its client jar and, optionally, the protection
// component. Files are copied into the data directory (releases/<version>/),
// or into the database when it keeps file contents, and hashed once when the
// release is added; a version is never changed
// afterwards, so what a download ticket names stays the same file.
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

// 1 to 32 bytes of ASCII letters, digits, "-", "." and "_" (the launcher's
// rule), beginning with a letter or digit and without "..", so that a version
// is also a safe folder name.
[[nodiscard]] bool is_valid_version(std::string_view version);

// The launcher's client file name rule: 4 to 128 bytes ending in ".jar", no
// "..", only ASCII letters, digits, "-", "." and "_", and one of the prefixes
// "brackenloft-", "jinkclient-" or "kelo-" with at least one byte before ".jar".
[[nodiscard]] bool is_valid_client_filename(std::string_view name);

// Orders versions as people read them: numeric pieces by value ("1.21.11"
// after "1.21.2"), other pieces by bytes. Negative, zero or positive.
[[nodiscard]] int compare_versions(std::string_view a, std::string_view b);

// The versions, newest first, joined with ",".
[[nodiscard]] std::string versions_text(std::vector<Release> releases);

struct NewRelease {
  std::string version;
  std::filesystem::path jar;
  std::optional<std::filesystem::path> protection;  // keloguard.dll
};

// Checks, copies and hashes the files and records the release.
[[nodiscard]] std::expected<Release, std::string> add_release(const DataDir& dir, Storage& storage,
                                                              const NewRelease& release, std::int64_t now);

// Withdraws a release: its records, its open download tickets and its files
// (those kept in the data directory, or contents no other release names).
// false when there is no such release.
[[nodiscard]] std::expected<bool, std::string> remove_release(const DataDir& dir, Storage& storage,
                                                              const std::string& version);

// Removes what additions that were stopped midway (a killed `release add` or
// `launcher add`) left in releases/ and launchers/; additions still running
// are left alone. Returns how many unfinished copies were removed.
std::size_t remove_stale_additions(const DataDir& dir);

// An addition in progress copies into <folder>/.adding-<random>, beside a lock
// file of the same name plus ".lock" that it holds while it runs.
inline constexpr std::string_view STAGING_PREFIX = ".adding-";
inline constexpr std::string_view STAGING_LOCK_SUFFIX = ".lock";
// remove_stale_additions for one folder.
std::size_t remove_stale_additions_in(const std::filesystem::path& folder);

// The payload of the release's signed manifest: product, version, filename,
// size (decimal text) and sha256 of the client jar.
[[nodiscard]] std::string manifest_payload(const Release& release);

}  // namespace kelo::server
