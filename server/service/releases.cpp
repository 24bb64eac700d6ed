/*
 * Adds, orders and withdraws game releases. An addition checks the version and the files, then
 * either hands the contents to the database or copies them into a staging folder, renames that to
 * releases/<version> and records the release last, so that a record found in the storage has its
 * files in place. A lock file beside the staging folder tells a running addition from an abandoned
 * one, which the clean-up functions remove. A withdrawal goes the other way round: the record
 * first, then the folder.
 */
#include "service/releases.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/limits.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "protocol/contract.hpp"
#include "protocol/names.hpp"
#include "service/file_cache.hpp"
#include "service/files.hpp"

namespace kelo::server {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A release being added is copied into releases/.adding-<random> beside a
// lock file of the same name plus ".lock", held while the addition runs.
constexpr std::string_view LOCK_SUFFIX = STAGING_LOCK_SUFFIX;

// add_release calls this as a check before copying and drops the number; the size that gets
// recorded comes from the copy itself.
std::expected<std::uint64_t, std::string> release_file_size(const std::filesystem::path& path) {
  auto info = platform::file_info_no_follow(path);
  if (!info) return std::unexpected("cannot read " + platform::path_text(path) + ": " + info.error().text);
  if (info->kind != platform::FileKind::Regular) {
    return std::unexpected(platform::path_text(path) + " is not a regular file");
  }
  if (!is_valid_file_size(info->size)) {
    return std::unexpected(platform::path_text(path) + " must hold 1 byte to 512 MiB");
  }
  return info->size;
}

// The files go into the database, named by their digests; every server
// sharing it serves them from there.
std::expected<Release, std::string> add_release_to_database(Storage& storage, const NewRelease& request,
                                                            const std::string& jar_name, std::int64_t now) {
  Release release;
  release.version = request.version;
  release.added_at = now;
  auto jar = store_file_contents(storage, request.jar, BlobKind::Release, now);
  if (!jar) return std::unexpected(jar.error());
  // The stored path stays empty, as there is no file under releases/ to point to.
  release.client = {FileKind::Client, jar_name, "", jar->size, jar->sha256, now};
  if (request.protection) {
    auto dll = store_file_contents(storage, *request.protection, BlobKind::Release, now);
    if (!dll) return std::unexpected(dll.error());
    release.protection =
        ReleaseFile{FileKind::Protection, std::string(contract::PROTECTION_FILENAME), "", dll->size, dll->sha256, now};
  }
  auto added = storage.add_release(release);
  if (!added) return std::unexpected(added.error());
  if (!*added) return std::unexpected("release " + request.version + " exists already");
  return release;
}

}  // namespace

// The first character also keeps versions apart from staging folders in the same directory: those
// begin with ".", which is refused here.
bool is_valid_version(std::string_view version) {
  if (version.empty() || version.size() > 32 || version.find("..") != std::string_view::npos) return false;
  const char first = version.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || is_digit(first))) return false;
  return std::ranges::all_of(version, protocol::is_name_byte);
}

bool is_valid_client_filename(std::string_view name) { return protocol::is_client_jar_filename(name); }

// Walks both strings in step. Where both stand at a digit, the whole digit runs are compared by
// value; elsewhere a single byte decides. For "1.21.11" and "1.21.2" the pieces up to the second
// dot are equal, then 11 meets 2 and the result is 1.
int compare_versions(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t i_end = i;
      std::size_t j_end = j;
      while (i_end < a.size() && is_digit(a[i_end])) ++i_end;
      while (j_end < b.size() && is_digit(b[j_end])) ++j_end;
      std::string_view na = a.substr(i, i_end - i);
      std::string_view nb = b.substr(j, j_end - j);
      while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
      // Without leading zeros the longer run is the larger number, and runs of equal length sort
      // as text just as they do by value. Nothing is converted to an integer, so a long run cannot
      // overflow.
      if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
      if (const int c = na.compare(nb); c != 0) return c < 0 ? -1 : 1;
      i = i_end;
      j = j_end;
    } else {
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
      ++i;
      ++j;
    }
  }
  // One string ended first and the longer one ranks higher: "1.21" comes before "1.21.1".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  // Here the pieces were equal but the text may differ, as in "1.01" and "1.1". Bytes then decide
  // (-1 for that pair), so zero means identical strings.
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Takes its own copy of the list because it sorts it. 1.21.2 and 1.21.11 give "1.21.11,1.21.2"; an
// empty list gives an empty string.
std::string versions_text(std::vector<Release> releases) {
  std::ranges::stable_sort(
      releases, [](const Release& x, const Release& y) { return compare_versions(x.version, y.version) > 0; });
  std::string out;
  for (const auto& r : releases) {
    if (!out.empty()) out += ",";
    out += r.version;
  }
  return out;
}

std::expected<Release, std::string> add_release(const DataDir& dir, Storage& storage, const NewRelease& request,
                                                std::int64_t now) {
  if (!is_valid_version(request.version)) {
    return std::unexpected("version \"" + request.version +
                           "\" is not valid: 1 to 32 ASCII letters, digits, \"-\", \".\" or \"_\", beginning with a "
                           "letter or digit, without \"..\"");
  }
  const std::string jar_name = platform::path_text(request.jar.filename());
  if (!is_valid_client_filename(jar_name)) {
    return std::unexpected("client file name \"" + jar_name +
                           "\" is not one the launcher accepts: brackenloft-*.jar, jinkclient-*.jar or kelo-*.jar, "
                           "at most 128 ASCII letters, digits, \"-\", \".\" or \"_\"");
  }
  // An early answer that spares the copying. When two additions of one version overlap, the
  // storage's own add_release at the end decides.
  auto existing = storage.find_release(request.version);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::unexpected("release " + request.version + " exists already");
  if (auto size = release_file_size(request.jar); !size) return std::unexpected(size.error());
  if (request.protection) {
    if (auto size = release_file_size(*request.protection); !size) return std::unexpected(size.error());
  }

  if (storage.keeps_file_contents()) return add_release_to_database(storage, request, jar_name, now);

  if (auto made = platform::create_directories(dir.releases()); !made) {
    return std::unexpected("cannot create " + platform::path_text(dir.releases()) + ": " + made.error().text);
  }
  (void)remove_stale_additions(dir);
  auto suffix = random_hex(6);
  if (!suffix) return std::unexpected(suffix.error());
  const std::string staging_name = std::string(STAGING_PREFIX) + *suffix;
  // The lock file exists and is held before the folder does, for as long as
  // this addition runs: whoever finds the folder can tell whether it is alive.
  const auto lock_path = dir.releases() / (staging_name + std::string(LOCK_SUFFIX));
  auto lock = platform::File::open(lock_path, platform::OpenMode::CreateNew);
  if (!lock) return std::unexpected("cannot create " + platform::path_text(lock_path) + ": " + lock.error().text);
  if (auto locked = lock->try_lock_exclusive(); !locked) {
    return std::unexpected("cannot lock " + platform::path_text(lock_path) + ": " + locked.error().text);
  }
  // Runs on each return below this point. The lock file is removed before the handle is closed, so
  // its name is gone while the lock is still held. Declared after lock, it is destroyed first and
  // its reference stays valid.
  struct Unlock {
    platform::File& file;
    std::filesystem::path path;
    ~Unlock() {
      (void)platform::remove_file(path);
      file.close();
    }
  } unlock{*lock, lock_path};
  const auto staging = dir.releases() / staging_name;
  if (auto made = platform::create_directory(staging); !made) {
    return std::unexpected("cannot create " + platform::path_text(staging) + ": " + made.error().text);
  }
  const auto final_dir = dir.releases() / request.version;
  // Tells discard which name the files go by at that moment. The rename below refuses an existing
  // target, so a final folder that discard removes is one this call has put there.
  bool placed = false;
  const auto discard = [&] { (void)platform::remove_tree(placed ? final_dir : staging); };

  Release release;
  release.version = request.version;
  release.added_at = now;
  // Names the final folder although the files are still in staging, since the record is written
  // after the rename. A client jar kelo-a.jar of version 1.21.11 becomes
  // "releases/1.21.11/kelo-a.jar".
  const auto stored = [&](const std::string& name) { return "releases/" + request.version + "/" + name; };
  auto jar = copy_and_hash(request.jar, staging / jar_name);
  if (!jar) {
    discard();
    return std::unexpected(jar.error());
  }
  release.client = {FileKind::Client, jar_name, stored(jar_name), jar->size, jar->sha256, now};
  if (request.protection) {
    const std::string dll_name(contract::PROTECTION_FILENAME);
    auto dll = copy_and_hash(*request.protection, staging / dll_name);
    if (!dll) {
      discard();
      return std::unexpected(dll.error());
    }
    release.protection = ReleaseFile{FileKind::Protection, dll_name, stored(dll_name), dll->size, dll->sha256, now};
  }
  // The finished folder appears under its version in one step and must not replace another,
  // because a version's files do not change. A folder without a record can be left by an addition
  // that ended between the rename and the recording, which is what the hint in the message is for.
  if (auto moved = platform::rename_no_replace(staging, final_dir); !moved) {
    discard();
    return std::unexpected("cannot create " + platform::path_text(final_dir) + ": " + moved.error().text +
                           (moved.error().already_exists ? " (a folder of that name is in the way; remove it)" : ""));
  }
  placed = true;
  auto added = storage.add_release(release);
  if (!added || !*added) {
    discard();
    return std::unexpected(added ? "release " + request.version + " exists already" : added.error());
  }
  return release;
}

std::size_t remove_stale_additions(const DataDir& dir) {
  return remove_stale_additions_in(dir.releases()) + remove_stale_additions_in(dir.launchers());
}

// Makes two passes over one listing: staging folders with their locks, then lock files that have
// no folder. A folder that cannot be listed gives 0.
std::size_t remove_stale_additions_in(const std::filesystem::path& folder) {
  auto names = platform::list_directory(folder);
  if (!names) return 0;
  std::size_t removed = 0;
  for (const auto& name : *names) {
    if (!name.starts_with(STAGING_PREFIX) || name.ends_with(LOCK_SUFFIX)) continue;
    const auto lock_path = folder / (name + std::string(LOCK_SUFFIX));
    auto lock = platform::File::open(lock_path, platform::OpenMode::ReadWrite);
    if (lock) {
      // Held: the addition is running.
      if (!lock->try_lock_exclusive()) continue;
    } else if (!lock.error().not_found) {
      // With another error than a missing lock file it stays unclear whether the addition is
      // alive, so the folder is kept. A missing lock file counts as abandoned, because the lock is
      // created before the folder.
      continue;
    }
    // The lock file goes even when the folder could not be removed; a later pass then finds the
    // folder without a lock and tries again.
    if (platform::remove_tree(folder / name)) ++removed;
    if (lock) (void)platform::remove_file(lock_path);
  }
  // Lock files whose folder is gone (an addition stopped after placing it).
  for (const auto& name : *names) {
    if (!name.starts_with(STAGING_PREFIX) || !name.ends_with(LOCK_SUFFIX)) continue;
    const auto staging = folder / name.substr(0, name.size() - LOCK_SUFFIX.size());
    // Asks the file system again instead of searching names, because the first pass may have
    // removed the folder since the listing. If the lookup fails for another reason, the lock file
    // stays.
    if (auto info = platform::file_info_no_follow(staging); info || !info.error().not_found) continue;
    auto lock = platform::File::open(folder / name, platform::OpenMode::ReadWrite);
    if (lock && lock->try_lock_exclusive()) (void)platform::remove_file(folder / name);
  }
  return removed;
}

// This text is what gets signed, so the indent and the final newline are part of it.
// nlohmann::json sorts the keys of an object, so their order in the output does not follow the
// order written here.
std::string manifest_payload(const Release& release) {
  nlohmann::json payload = {{"product", "kelo"},
                            {"version", release.version},
                            {"filename", release.client.filename},
                            {"size", std::to_string(release.client.size)},
                            {"sha256", release.client.sha256}};
  return payload.dump(2) + "\n";
}

std::expected<bool, std::string> remove_release(const DataDir& dir, Storage& storage, const std::string& version) {
  auto release = storage.find_release(version);
  if (!release) return std::unexpected(release.error());
  if (!*release) return false;
  auto removed = storage.remove_release(version);
  if (!removed) return std::unexpected(removed.error());
  // The version is about to name a folder that is removed with its contents, so a stored value
  // that breaks the rule, such as an empty one or "..", must not reach the path.
  if (*removed && !storage.keeps_file_contents() && is_valid_version(version)) {
    const auto folder = dir.releases() / version;
    if (auto gone = platform::remove_tree(folder); !gone && !gone.error().not_found) {
      return std::unexpected("the release is withdrawn, but " + platform::path_text(folder) +
                             " could not be removed: " + gone.error().text);
    }
  }
  // False here means that the release was gone by the time of the removal, though the lookup above
  // still found it.
  return *removed;
}

}  // namespace kelo::server
