#include "storage/migrate.hpp"

#include <set>

namespace kelo::server {
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

bool MigrationReport::changed_nothing() const {
  return accounts_added.empty() && passwords_changed.empty() && banned.empty() && unbanned.empty() &&
         releases_added.empty() && releases_removed.empty();
}

std::string MigrationReport::text() const {
  std::string out = std::to_string(source_accounts) + " accounts and " + std::to_string(source_releases) +
                    " releases in the source; ";
  if (changed_nothing()) return out + "the target had all of it already\n";
  out += "changed in the target:\n";
  const std::pair<const char*, const std::vector<std::string>*> lines[] = {
      {"accounts added", &accounts_added}, {"passwords changed", &passwords_changed},
      {"accounts banned", &banned},        {"accounts reinstated", &unbanned},
      {"releases added", &releases_added}, {"releases withdrawn", &releases_removed},
  };
  for (const auto& [what, names] : lines) {
    if (!names->empty())
      out += "  " + std::string(what) + " (" + std::to_string(names->size()) + "): " + joined(*names) + "\n";
  }
  return out;
}

std::expected<MigrationReport, std::string> migrate(Storage& from, Storage& to, const CopyReleaseFile& copy_file) {
  MigrationReport report;
  auto accounts = from.list_accounts();
  if (!accounts) return std::unexpected(accounts.error());
  report.source_accounts = accounts->size();
  for (const Account& a : *accounts) {
    auto existing = to.find_account(a.name);
    if (!existing) return std::unexpected("account " + a.name + ": " + existing.error());
    bool was_banned = false;
    if (!*existing) {
      auto created = to.create_account(a.name, a.password_hash, a.created_at);
      if (!created) return std::unexpected("account " + a.name + ": " + created.error());
      report.accounts_added.push_back(a.name);
    } else {
      was_banned = (*existing)->banned;
      if ((*existing)->password_hash != a.password_hash) {
        auto changed = to.set_password_hash(a.name, a.password_hash);
        if (!changed) return std::unexpected("account " + a.name + ": " + changed.error());
        report.passwords_changed.push_back(a.name);
      }
    }
    if (a.banned != was_banned) {
      auto changed = to.set_banned(a.name, a.banned);
      if (!changed) return std::unexpected("account " + a.name + ": " + changed.error());
      (a.banned ? report.banned : report.unbanned).push_back(a.name);
    }
  }

  auto releases = from.list_releases();
  if (!releases) return std::unexpected(releases.error());
  report.source_releases = releases->size();
  std::set<std::string> in_source;
  for (Release r : *releases) {
    in_source.insert(r.version);
    auto existing = to.find_release(r.version);
    if (!existing) return std::unexpected("release " + r.version + ": " + existing.error());
    if (*existing) continue;
    for (ReleaseFile* f : {&r.client, r.protection ? &*r.protection : nullptr}) {
      if (f == nullptr) continue;
      if (auto copied = copy_file(r, *f); !copied)
        return std::unexpected("release " + r.version + ": " + copied.error());
      if (to.keeps_file_contents()) f->stored_path.clear();
    }
    auto added = to.add_release(r);
    if (!added) return std::unexpected("release " + r.version + ": " + added.error());
    if (*added) report.releases_added.push_back(r.version);
  }
  auto target_releases = to.list_releases();
  if (!target_releases) return std::unexpected(target_releases.error());
  for (const Release& r : *target_releases) {
    if (in_source.contains(r.version)) continue;
    auto removed = to.remove_release(r.version);
    if (!removed) return std::unexpected("release " + r.version + ": " + removed.error());
    if (*removed) report.releases_removed.push_back(r.version);
  }
  return report;
}

}  // namespace kelo::server
