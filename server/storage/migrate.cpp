/*
 * Brings a target storage in line with a source in three passes: accounts, releases, launchers.
 * Each pass lists the source, compares it with the target and writes the differences it finds; the
 * last two then withdraw what the source lacks. The first failed storage call or file copy ends
 * the run with an error and without a report. Nothing here undoes earlier writes, so a later run
 * picks up from what the target holds by then.
 */
#include "storage/migrate.hpp"

#include <algorithm>
#include <set>

namespace kelo::server {
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

// The source counts play no part, since they are totals and not changes.
bool MigrationReport::changed_nothing() const {
  return accounts_added.empty() && passwords_changed.empty() && banned.empty() && unbanned.empty() &&
         releases_added.empty() && releases_removed.empty() && launchers_added.empty() && launchers_removed.empty() &&
         rollouts_changed.empty();
}

std::string MigrationReport::text() const {
  std::string out = std::to_string(source_accounts) + " accounts, " + std::to_string(source_releases) +
                    " releases and " + std::to_string(source_launchers) + " launchers in the source; ";
  if (changed_nothing()) return out + "the target had all of it already\n";
  out += "changed in the target:\n";
  const std::pair<const char*, const std::vector<std::string>*> lines[] = {
      {"accounts added", &accounts_added},
      {"passwords changed", &passwords_changed},
      {"accounts banned", &banned},
      {"accounts reinstated", &unbanned},
      {"releases added", &releases_added},
      {"releases withdrawn", &releases_removed},
      {"launchers added", &launchers_added},
      {"launchers withdrawn", &launchers_removed},
      {"launcher rollouts changed", &rollouts_changed},
  };
  for (const auto& [what, names] : lines) {
    // Kinds without a change get no line; two new accounts print as "  accounts added (2): ann,
    // bob".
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
    // A new account starts from false, so one banned in the source gets its ban from the
    // set_banned call below, right after it is created.
    bool was_banned = false;
    if (!*existing) {
      auto created = to.create_account(a.name, a.password_hash, a.created_at);
      if (!created) return std::unexpected("account " + a.name + ": " + created.error());
      report.accounts_added.push_back(a.name);
    } else {
      was_banned = (*existing)->banned;
      // The stored hash itself is carried over, so no password has to be known or hashed again.
      if ((*existing)->password_hash != a.password_hash) {
        auto changed = to.set_password_hash(a.name, a.password_hash);
        if (!changed) return std::unexpected("account " + a.name + ": " + changed.error());
        report.passwords_changed.push_back(a.name);
      }
    }
    // Banned in the source but not in the target sets the ban, the reverse lifts it, and equal
    // states write nothing.
    if (a.banned != was_banned) {
      auto changed = to.set_banned(a.name, a.banned);
      if (!changed) return std::unexpected("account " + a.name + ": " + changed.error());
      (a.banned ? report.banned : report.unbanned).push_back(a.name);
    }
  }

  auto releases = from.list_releases();
  // Stopping here keeps a failed listing from passing for an empty source, which would withdraw
  // every release below.
  if (!releases) return std::unexpected(releases.error());
  report.source_releases = releases->size();
  std::set<std::string> in_source;
  // Taken by value because the stored paths may be cleared before the release is added.
  for (Release r : *releases) {
    in_source.insert(r.version);
    auto existing = to.find_release(r.version);
    if (!existing) return std::unexpected("release " + r.version + ": " + existing.error());
    // A version the target already has is left as it is, without comparing or copying its files.
    if (*existing) continue;
    // The pointers lead into r itself, so a path cleared through them is also cleared in what
    // add_release receives; protection is optional and gives null when absent.
    for (ReleaseFile* f : {&r.client, r.protection ? &*r.protection : nullptr}) {
      if (f == nullptr) continue;
      if (auto copied = copy_file("release " + r.version, *f); !copied)
        return std::unexpected("release " + r.version + ": " + copied.error());
      // Cleared only after the copy, which is handed the source's path.
      if (to.keeps_file_contents()) f->stored_path.clear();
    }
    auto added = to.add_release(r);
    if (!added) return std::unexpected("release " + r.version + ": " + added.error());
    if (*added) report.releases_added.push_back(r.version);
  }
  // Listed after the additions; these stay, because in_source holds every source version.
  auto target_releases = to.list_releases();
  if (!target_releases) return std::unexpected(target_releases.error());
  for (const Release& r : *target_releases) {
    if (in_source.contains(r.version)) continue;
    auto removed = to.remove_release(r.version);
    if (!removed) return std::unexpected("release " + r.version + ": " + removed.error());
    if (*removed) report.releases_removed.push_back(r.version);
  }

  auto launchers = from.list_launchers();
  if (!launchers) return std::unexpected(launchers.error());
  report.source_launchers = launchers->size();
  // One listing taken before any change serves both loops; launchers added meanwhile are missing
  // from it, but they come from the source and need no withdrawal.
  auto target_launchers = to.list_launchers();
  if (!target_launchers) return std::unexpected(target_launchers.error());
  // Version alone does not identify a launcher: 1.2.6 for two platforms counts as two.
  const auto same = [](const Launcher& a, const Launcher& b) {
    return a.platform == b.platform && a.version == b.version;
  };
  for (Launcher l : *launchers) {
    const std::string owner = "launcher " + l.version + " for " + l.platform;
    const auto there = std::ranges::find_if(*target_launchers, [&](const Launcher& t) { return same(t, l); });
    if (there != target_launchers->end()) {
      // For a launcher present on both sides only the rollout is compared and updated; its file is
      // not copied again.
      if (there->rollout == l.rollout) continue;
      auto set = to.set_launcher_rollout(l.platform, l.version, l.rollout);
      if (!set) return std::unexpected(owner + ": " + set.error());
      if (*set)
        report.rollouts_changed.push_back(l.version + " " + l.platform + " at " + std::to_string(l.rollout) + " %");
      continue;
    }
    // Wrapped as a ReleaseFile so that the same copy_file callback serves launchers too.
    const ReleaseFile file{FileKind::Client, l.filename, l.stored_path, l.size, l.sha256, l.added_at};
    if (auto copied = copy_file(owner, file); !copied) return std::unexpected(owner + ": " + copied.error());
    if (to.keeps_file_contents()) l.stored_path.clear();
    auto added = to.add_launcher(l);
    if (!added) return std::unexpected(owner + ": " + added.error());
    if (*added) report.launchers_added.push_back(l.version + " " + l.platform);
  }
  for (const Launcher& t : *target_launchers) {
    if (std::ranges::any_of(*launchers, [&](const Launcher& l) { return same(t, l); })) continue;
    auto removed = to.remove_launcher(t.platform, t.version);
    if (!removed) return std::unexpected("launcher " + t.version + " for " + t.platform + ": " + removed.error());
    if (*removed) report.launchers_removed.push_back(t.version + " " + t.platform);
  }
  return report;
}

}  // namespace kelo::server
