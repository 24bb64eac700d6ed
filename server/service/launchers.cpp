/*
 * Publishes, finds and withdraws launchers, keeping the stored records in step with the files they
 * name. Adding checks the request, stores the bytes, and only then adds the record; removing takes
 * the record away first and the file after it. The bytes go to the database when it keeps file
 * contents, and otherwise to a file in the data directory named by its digest, which several
 * records may share.
 */
#include "service/launchers.hpp"

#include <algorithm>

#include "core/limits.hpp"
#include "core/version.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "protocol/contract.hpp"
#include "service/file_cache.hpp"
#include "service/files.hpp"
#include "service/releases.hpp"

namespace kelo::server {
namespace {

namespace c = contract;

std::string file_name_in_data_dir(const std::string& sha256) { return "launchers/" + sha256; }

// Copies the file into launchers/<sha256> through a staging folder held by a
// lock (as `release add` does), so that a stopped addition leaves nothing a
// later one mistakes for a published file.
std::expected<FileDigest, std::string> copy_into_data_dir(const DataDir& dir, const std::filesystem::path& from) {
  const auto folder = dir.launchers();
  if (auto made = platform::create_directories(folder); !made) {
    return std::unexpected("cannot create " + platform::path_text(folder) + ": " + made.error().text);
  }
  (void)remove_stale_additions_in(folder);
  // The lock file is created and locked before the staging folder is made, so this addition's
  // folder does not appear without a held lock. Both share one random name, which ties them
  // together.
  auto suffix = random_hex(6);
  if (!suffix) return std::unexpected(suffix.error());
  const std::string staging_name = std::string(STAGING_PREFIX) + *suffix;
  const auto lock_path = folder / (staging_name + std::string(STAGING_LOCK_SUFFIX));
  auto lock = platform::File::open(lock_path, platform::OpenMode::CreateNew);
  if (!lock) return std::unexpected("cannot create " + platform::path_text(lock_path) + ": " + lock.error().text);
  if (auto locked = lock->try_lock_exclusive(); !locked) {
    return std::unexpected("cannot lock " + platform::path_text(lock_path) + ": " + locked.error().text);
  }
  const auto staging = folder / staging_name;
  // Cleans up on every return from here on, successful or not. The folder goes while the lock is
  // still held, then the lock file, and the handle is closed last. Being declared after `lock`, it
  // is destroyed first, so its reference stays valid.
  struct Unstage {
    platform::File& file;
    std::filesystem::path lock_path;
    std::filesystem::path staging;
    ~Unstage() {
      (void)platform::remove_tree(staging);
      (void)platform::remove_file(lock_path);
      file.close();
    }
  } unstage{*lock, lock_path, staging};
  if (auto made = platform::create_directory(staging); !made) {
    return std::unexpected("cannot create " + platform::path_text(staging) + ": " + made.error().text);
  }
  const auto copy = staging / "file";
  // The digest that names the target is known only once the whole file has been read, hence the
  // copy under a provisional name. Staging sits inside launchers/, so the rename stays within that
  // folder.
  auto digest = copy_and_hash(from, copy);
  if (!digest) return std::unexpected(digest.error());
  // Named by its digest: a file already there holds the same bytes, and a
  // rename over it leaves a reader of the old one undisturbed.
  const auto target = dir.root / file_name_in_data_dir(digest->sha256);
  if (auto moved = platform::rename_replace(copy, target); !moved) {
    return std::unexpected("cannot create " + platform::path_text(target) + ": " + moved.error().text);
  }
  return *digest;
}

// Removes launchers/<sha256> unless a launcher still names it.
std::expected<void, std::string> remove_unnamed_file(const DataDir& dir, Storage& storage, const std::string& sha256) {
  // Two launchers with identical bytes share one file, so the records decide whether it may go.
  // Callers come here after their own record was removed or refused; a record still listed would
  // keep the file.
  auto all = storage.list_launchers();
  if (!all) return std::unexpected(all.error());
  if (std::ranges::any_of(*all, [&](const Launcher& l) { return l.sha256 == sha256; })) return {};
  const auto path = dir.root / file_name_in_data_dir(sha256);
  // A file that is already missing counts as removed.
  if (auto gone = platform::remove_file(path); !gone && !gone.error().not_found) {
    return std::unexpected("cannot remove " + platform::path_text(path) + ": " + gone.error().text);
  }
  return {};
}

}  // namespace

// An empty result means the platform is unknown; add_launcher relies on that to refuse the
// request.
std::string_view launcher_filename(std::string_view platform) {
  if (platform == c::PLATFORM_WINDOWS) return "kelo.exe";
  if (platform == c::PLATFORM_LINUX) return "kelo";
  return {};
}

bool is_valid_launcher_version(std::string_view version) {
  return version.size() <= 32 && parse_release_number(version).has_value();
}

std::optional<Launcher> newest_launcher(const std::vector<Launcher>& launchers, std::string_view platform) {
  std::optional<Launcher> newest;
  for (const Launcher& l : launchers) {
    // Versions that do not parse are skipped, so the comparison below sees only valid ones. Of two
    // equal numbers, such as 1.2 and 1.2.0, the one listed first stays.
    if (l.platform != platform || !is_valid_launcher_version(l.version)) continue;
    if (!newest || compare_release_numbers(l.version, newest->version) == std::strong_ordering::greater) newest = l;
  }
  return newest;
}

std::string launcher_path(const Launcher& launcher) {
  return std::string(c::LAUNCHER_FILES_PREFIX) + launcher.sha256 + "/" + launcher.filename;
}

// Gives a launcher the shape that FileCache::local_file takes.
ReleaseFile launcher_as_file(const Launcher& launcher) {
  return ReleaseFile{FileKind::Client, launcher.filename, launcher.stored_path,
                     launcher.size,    launcher.sha256,   launcher.added_at};
}

std::expected<Launcher, std::string> add_launcher(const DataDir& dir, Storage& storage, const NewLauncher& request,
                                                  std::int64_t now) {
  const std::string_view filename = launcher_filename(request.platform);
  if (filename.empty()) {
    return std::unexpected("platform \"" + request.platform + "\" is not one launchers ask for: " +
                           std::string(c::PLATFORM_WINDOWS) + " or " + std::string(c::PLATFORM_LINUX));
  }
  if (!is_valid_launcher_version(request.version)) {
    return std::unexpected("version \"" + request.version +
                           "\" is not a release number: 1 to 8 groups of digits separated by dots, such as 1.2.6");
  }
  // Looks for a duplicate before the file is copied. Numbers are compared rather than text, so 1.2
  // is refused where 1.2.0 exists for the same platform.
  auto existing = storage.list_launchers();
  if (!existing) return std::unexpected(existing.error());
  for (const Launcher& l : *existing) {
    if (l.platform == request.platform &&
        compare_release_numbers(l.version, request.version) == std::strong_ordering::equal) {
      return std::unexpected("launcher " + l.version + " for " + l.platform + " is published already");
    }
  }
  // Links are not followed: a symbolic link is judged as itself and refused as not regular.
  auto info = platform::file_info_no_follow(request.file);
  if (!info) return std::unexpected("cannot read " + platform::path_text(request.file) + ": " + info.error().text);
  if (info->kind != platform::FileKind::Regular) {
    return std::unexpected(platform::path_text(request.file) + " is not a regular file");
  }
  if (!is_valid_file_size(info->size)) {
    return std::unexpected(platform::path_text(request.file) + " must hold 1 byte to 512 MiB");
  }

  // Size and digest are filled in from the bytes actually stored, not from the earlier look at the
  // file. The stored path stays empty when the database keeps the contents.
  Launcher launcher{request.platform, request.version, std::string(filename), "", 0, "", now};
  if (storage.keeps_file_contents()) {
    auto stored = store_file_contents(storage, request.file, BlobKind::Release, now);
    if (!stored) return std::unexpected(stored.error());
    launcher.size = stored->size;
    launcher.sha256 = stored->sha256;
  } else {
    auto copied = copy_into_data_dir(dir, request.file);
    if (!copied) return std::unexpected(copied.error());
    launcher.size = copied->size;
    launcher.sha256 = copied->sha256;
    launcher.stored_path = file_name_in_data_dir(copied->sha256);
  }
  // An error means the storage failed, while false means the launcher is there already, which can
  // happen when another addition finished after the check above.
  auto added = storage.add_launcher(launcher);
  if (!added || !*added) {
    // Takes back the file just copied, unless a listed launcher has the same digest. The result is
    // dropped so that the caller hears of the original failure.
    if (!storage.keeps_file_contents()) (void)remove_unnamed_file(dir, storage, launcher.sha256);
    if (!added) return std::unexpected(added.error());
    return std::unexpected("launcher " + request.version + " for " + request.platform + " is published already");
  }
  return launcher;
}

std::expected<bool, std::string> remove_launcher(const DataDir& dir, Storage& storage, const std::string& platform,
                                                 const std::string& version) {
  auto all = storage.list_launchers();
  if (!all) return std::unexpected(all.error());
  // 1.2 names the launcher published as 1.2.0 too.
  const auto found = std::ranges::find_if(*all, [&](const Launcher& l) {
    return l.platform == platform &&
           (l.version == version || compare_release_numbers(l.version, version) == std::strong_ordering::equal);
  });
  // No match is reported as false, not as an error.
  if (found == all->end()) return false;
  const std::string sha256 = found->sha256;
  // Passes the version as published: a request for 1.2 removes the record spelled 1.2.0.
  auto removed = storage.remove_launcher(platform, found->version);
  if (!removed) return std::unexpected(removed.error());
  // The record must be gone first, or remove_unnamed_file would find it and keep the file. An
  // error from here on therefore comes after the withdrawal has taken effect, and its text says
  // so.
  if (*removed && !storage.keeps_file_contents()) {
    if (auto gone = remove_unnamed_file(dir, storage, sha256); !gone) {
      return std::unexpected("the launcher is withdrawn, but " + gone.error());
    }
  }
  return *removed;
}

}  // namespace kelo::server
