// Moving what one storage keeps into another (a server on SQLite into a
// PostgreSQL database), again and again until the old server is switched
// off: every run makes the target hold what the source holds now.
//
// Accounts: new ones are added, and for existing ones the password hash and
// the ban follow the source (accounts only the target has, signed up there
// meanwhile, stay). Releases: new ones are added with their files, and a
// release the source does not have (any more) is withdrawn from the target:
// until the switch, the old server decides what is published. Launchers
// follow the source the same way. Login tokens, download
// tickets and login records are short-lived and stay behind.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "storage/storage.hpp"

namespace kelo::server {

struct MigrationReport {
  std::size_t source_accounts = 0;
  std::size_t source_releases = 0;
  std::vector<std::string> accounts_added;
  std::vector<std::string> passwords_changed;
  std::vector<std::string> banned;
  std::vector<std::string> unbanned;
  std::vector<std::string> releases_added;
  std::vector<std::string> releases_removed;
  std::size_t source_launchers = 0;
  std::vector<std::string> launchers_added;  // "<version> <platform>"
  std::vector<std::string> launchers_removed;
  std::vector<std::string> rollouts_changed;  // "<version> <platform> at <percent> %"

  [[nodiscard]] bool changed_nothing() const;
  // A few lines for the operator: what changed, by name.
  [[nodiscard]] std::string text() const;
};

// Puts the contents of a source file into the target (before the release or
// launcher that names it is added there). `owner` names that release or
// launcher for messages ("release 1.21.11", "launcher 1.2.6 for linux-x86_64").
using CopyReleaseFile = std::function<std::expected<void, std::string>(const std::string& owner, const ReleaseFile&)>;

[[nodiscard]] std::expected<MigrationReport, std::string> migrate(Storage& from, Storage& to,
                                                                  const CopyReleaseFile& copy_file);

}  // namespace kelo::server
