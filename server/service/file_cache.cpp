/*
 * Finds the local file that holds a digest's bytes. When storage keeps no file contents, that is
 * simply a path in the data directory. Otherwise local_blob() trusts a recent entry, or else
 * hashes the copy on disk, or else fills a temporary file from storage and renames it into place.
 * mutex_ guards the maps and sets and is not held during file or storage work, while a second
 * mutex for each digest stays held through a whole fill. Requests and the tidying thread share
 * this state, so the destructor joins that thread before the members go.
 */
#include "service/file_cache.hpp"

#include <algorithm>
#include <vector>

#include "core/sha256.hpp"
#include "platform/console.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "service/files.hpp"
#include "storage/deadline.hpp"

namespace kelo::server {

namespace {

using Steady = std::chrono::steady_clock;

// Takes exactly 64 lowercase hex digits, the form local_blob() gives its files. tidy() leaves a
// name alone when it is neither this nor a .fill- name, so an uppercase digest or a stray file
// stays in the folder.
bool is_digest_name(std::string_view name) {
  return name.size() == 64 &&
         std::ranges::all_of(name, [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

}  // namespace

FileCache::~FileCache() {
  {
    const std::lock_guard lock(tidy_mutex_);
    // Set under tidy_mutex_, so the change cannot fall between the thread's test of the flag and
    // its going to sleep, where the wake-up would be lost and the join would last until the next
    // timeout.
    tidy_stopping_ = true;
  }
  tidy_wake_.notify_all();
  // Not joinable when start_tidying() was never called or failed before it made the thread. A
  // round in progress is waited for, since it uses this object.
  if (tidier_.joinable()) tidier_.join();
}

// mutex_ covers only the lookup; the caller locks the returned mutex afterwards, so a long fill of
// one file does not hold up the others. Slots stay in the map, which gives every caller for a
// digest the same mutex.
std::shared_ptr<std::mutex> FileCache::lock_for(const std::string& sha256) {
  std::lock_guard lock(mutex_);
  auto& slot = filling_[sha256];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::expected<std::filesystem::path, std::string> FileCache::local_file(const ReleaseFile& file) {
  if (auto at_once = local_file_at_once(file)) return *at_once;
  return local_blob(file.sha256, file.size);
}

std::optional<std::filesystem::path> FileCache::local_file_at_once(const ReleaseFile& file) const {
  if (storage_.keeps_file_contents()) return std::nullopt;
  return dir_.root / file.stored_path;
}

void FileCache::pin(const std::string& sha256) {
  const std::lock_guard lock(mutex_);
  pinned_.insert(sha256);
}

void FileCache::forget(const std::string& sha256) {
  const std::lock_guard lock(mutex_);
  entries_.erase(sha256);
}

// Compares the file's metadata with what was recorded at its last hashing, without reading the
// contents. No entry, a file that cannot be opened, any difference, or an age over REHASH_AFTER
// gives false: a file hashed at 12:00:00 still passes at 13:00:00 but not at 13:00:01.
bool FileCache::still_good(const std::string& sha256, const std::filesystem::path& path) {
  auto file = platform::File::open(path, platform::OpenMode::Read);
  if (!file) return false;
  auto info = file->info();
  if (!info) return false;
  const std::lock_guard lock(mutex_);
  auto it = entries_.find(sha256);
  if (it == entries_.end()) return false;
  Entry& e = it->second;
  const auto now = Steady::now();
  if (info->size != e.size || info->device != e.device || info->index != e.index || info->changed_ns != e.changed_ns ||
      now - e.hashed_at > REHASH_AFTER) {
    return false;
  }
  // Only a successful look counts as use; make_room() evicts in the order of this time.
  e.used_at = now;
  return true;
}

bool FileCache::check_and_record(const std::string& sha256, std::uint64_t size, const std::filesystem::path& path) {
  auto file = platform::File::open(path, platform::OpenMode::Read);
  if (!file) {
    forget(sha256);
    return false;
  }
  // Taken before the first read and from the open handle, so the metadata recorded below belongs
  // to the very file that was hashed. A wrong size or kind fails here without any hashing.
  const auto before = file->info();
  bool good = before && before->kind == platform::FileKind::Regular && before->size == size;
  if (good) {
    Sha256 digest;
    std::vector<std::uint8_t> buffer(1 << 20);
    std::uint64_t total = 0;
    for (;;) {
      auto n = file->read(buffer);
      if (!n) {
        good = false;
        break;
      }
      if (*n == 0) break;
      digest.update(std::span<const std::uint8_t>(buffer.data(), *n));
      total += *n;
    }
    // Written to while it was read: not the bytes it will hold.
    const auto after = file->info();
    good = good && total == size && digest.finish_hex() == sha256 && after && after->changed_ns == before->changed_ns;
  }
  if (!good) {
    // Closed before the removal, because some platforms refuse to remove a file that is still
    // open.
    file->close();
    (void)platform::remove_file(path);
    forget(sha256);
    platform::write_stderr("kelo-server: the cached copy of " + sha256 +
                           " was not the right file; fetching it again\n");
    return false;
  }
  const auto now = Steady::now();
  const std::lock_guard lock(mutex_);
  entries_[sha256] = Entry{size, before->device, before->index, before->changed_ns, now, now};
  return true;
}

std::expected<std::filesystem::path, std::string> FileCache::local_blob(const std::string& sha256, std::uint64_t size) {
  const auto path = folder() / sha256;
  if (still_good(sha256, path)) return path;
  const auto filler = lock_for(sha256);
  std::lock_guard fill_lock(*filler);
  // Looked at again under the digest's mutex: another thread may have finished the same fill while
  // this one waited, and then nothing is fetched twice.
  if (still_good(sha256, path)) return path;
  // A copy from an earlier run, or one changed since it was hashed, is used
  // once it proves to be the right bytes; a wrong one is removed.
  if (platform::file_info_no_follow(path) && check_and_record(sha256, size, path)) return path;
  if (auto made = platform::create_directories(folder()); !made) {
    return std::unexpected("cannot create " + platform::path_text(folder()) + ": " + made.error().text);
  }
  // Runs before the fill, so the bound is met by making space first; the digest itself is passed
  // as `keep` and is not a candidate.
  make_room(size, sha256, false);
  bool disk_full = false;
  auto filled = fill(sha256, size, path, disk_full);
  if (!filled && disk_full) {
    // Whatever else the cache holds can be fetched again; this file is wanted now.
    platform::write_stderr("kelo-server: the cache disk is full; removing the other cached files and trying again\n");
    make_room(size, sha256, true);
    disk_full = false;
    filled = fill(sha256, size, path, disk_full);
  }
  if (!filled) return std::unexpected(filled.error());
  // Reads the finished file back from the disk. This is also what creates the entry, without which
  // the next request would have to hash the file again.
  if (!check_and_record(sha256, size, path)) {
    return std::unexpected("the cached copy of " + sha256 + " changed as it was written");
  }
  return path;
}

std::expected<void, std::string> FileCache::fill(const std::string& sha256, std::uint64_t size,
                                                 const std::filesystem::path& path, bool& disk_full) {
  auto suffix = random_hex(6);
  if (!suffix) return std::unexpected(suffix.error());
  // In the same folder as the final file, so the rename stays within one directory. The prefix
  // lets tidy() recognise a leftover, and local_blob() looks only for bare digests, so a
  // half-written file is never taken for a cached one.
  const auto temp = folder() / (".fill-" + *suffix);
  {
    const std::lock_guard lock(mutex_);
    // Registered before the file exists; otherwise tidy() could list it in between and remove it
    // as a leftover.
    filling_names_.insert(temp.filename().string());
  }
  // Takes the name off the list on every way out of fill(). It is declared before `out`, so it
  // runs last, when the temporary file has been renamed or removed.
  struct Forget {
    FileCache& cache;
    std::string name;
    ~Forget() {
      const std::lock_guard lock(cache.mutex_);
      cache.filling_names_.erase(name);
    }
  } forget_name{*this, temp.filename().string()};
  auto out = platform::File::open(temp, platform::OpenMode::CreateNew);
  if (!out) {
    disk_full = out.error().disk_full;
    return std::unexpected("cannot create " + platform::path_text(temp) + ": " + out.error().text);
  }
  Sha256 digest;
  std::uint64_t received = 0;
  // A large file takes as long as it takes; each chunk still has the
  // deadline of a statement.
  const StorageDeadline no_request_deadline(std::nullopt);
  auto copied =
      storage_.read_blob(sha256, [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
        received += piece.size();
        // Stops before the excess is written: with a recorded size of 1000 and two pieces of 600,
        // the second brings the count to 1200 and ends the copy with 600 bytes on disk.
        if (received > size) return std::unexpected(std::string("more bytes than recorded"));
        digest.update(piece);
        if (auto w = out->write_all(piece); !w) {
          disk_full = w.error().disk_full;
          return std::unexpected("cannot write " + platform::path_text(temp) + ": " + w.error().text);
        }
        return {};
      });
  if (copied && received == size && digest.finish_hex() == sha256) {
    // Flushed before the rename, so that a crash is not likely to leave a file under its final
    // name with contents that never reached the disk.
    if (auto f = out->flush_to_device(); !f) {
      disk_full = f.error().disk_full;
      copied = std::unexpected("cannot write " + platform::path_text(temp) + ": " + f.error().text);
    }
  } else if (copied) {
    copied = std::unexpected("the stored contents of " + sha256 + " do not match their digest");
  }
  out->close();
  if (copied) {
    if (auto moved = platform::rename_replace(temp, path); !moved) {
      copied = std::unexpected("cannot write " + platform::path_text(path) + ": " + moved.error().text);
    }
  }
  if (!copied) (void)platform::remove_file(temp);
  return copied;
}

// Works from a snapshot sorted by last use, then takes mutex_ briefly for each file. Pinned files
// and `keep` are neither counted nor removed. With a bound of 100, 90 held and 30 wanted, removing
// an oldest file of 25 leaves 65 + 30 = 95, and the loop stops.
void FileCache::make_room(std::uint64_t wanted, const std::string& keep, bool all) {
  if (!all && max_bytes_ == 0) return;
  std::vector<std::pair<Steady::time_point, std::string>> oldest_first;
  std::uint64_t held = 0;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [sha256, e] : entries_) {
      if (sha256 == keep || pinned_.contains(sha256)) continue;
      held += e.size;
      oldest_first.emplace_back(e.used_at, sha256);
    }
  }
  std::ranges::sort(oldest_first);
  for (const auto& [used_at, sha256] : oldest_first) {
    std::uint64_t size = 0;
    {
      const std::lock_guard lock(mutex_);
      auto it = entries_.find(sha256);
      // Another thread removed this entry after the snapshot was taken.
      if (it == entries_.end()) continue;
      size = it->second.size;
    }
    if (!all && held + wanted <= max_bytes_) break;
    (void)platform::remove_file(folder() / sha256);
    forget(sha256);
    // The entry may have been replaced since the snapshot; the minimum keeps the unsigned count
    // from wrapping below zero.
    held -= std::min(held, size);
  }
}

std::expected<std::size_t, std::string> FileCache::tidy(const std::set<std::string>& referenced,
                                                        std::chrono::steady_clock::time_point read_at) {
  const auto listed_at = Steady::now();
  auto names = platform::list_directory(folder());
  if (!names) {
    // The folder is first made by a fill, so its absence means there is nothing to tidy.
    if (names.error().not_found) return 0;
    return std::unexpected("cannot read " + platform::path_text(folder()) + ": " + names.error().text);
  }
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    const auto path = folder() / name;
    bool remove = false;
    if (name.starts_with(".fill-")) {
      const std::lock_guard lock(mutex_);
      remove = !filling_names_.contains(name);  // not a fill in progress
    } else if (is_digest_name(name)) {
      if (!referenced.contains(name)) {
        const std::lock_guard lock(mutex_);
        auto it = entries_.find(name);
        // A file fetched since the references were read may be a new release's.
        remove = it == entries_.end() || it->second.hashed_at < read_at;
      } else {
        // Kept from an earlier run: hashed when first asked for.
        auto info = platform::file_info_no_follow(path);
        const std::lock_guard lock(mutex_);
        if (info && !entries_.contains(name)) {
          // One second past the rehash age, so still_good() refuses the entry and the file is
          // hashed before it is served. Until then the entry lets make_room() count the file, and
          // its old use time puts it among the first to go.
          const auto long_ago = listed_at - REHASH_AFTER - std::chrono::seconds(1);
          entries_[name] = Entry{info->size, info->device, info->index, info->changed_ns, long_ago, long_ago};
        }
      }
    }
    if (!remove) continue;
    if (platform::remove_file(path)) ++removed;
    // Forgotten even when the removal failed: a file left behind then has no entry and must be
    // hashed again before use.
    forget(name);
  }
  return removed;
}

std::expected<void, std::string> FileCache::start_tidying(ReferencedDigests referenced,
                                                          std::chrono::milliseconds every) {
  // The first round runs on the caller's thread, and its failure is returned with no thread
  // started.
  auto now_referenced = referenced();
  if (!now_referenced) return std::unexpected(now_referenced.error());
  auto removed_now = tidy(*now_referenced);
  if (!removed_now) return std::unexpected(removed_now.error());
  if (*removed_now > 0) {
    platform::write_stderr("kelo-server: removed " + std::to_string(*removed_now) +
                           " file(s) from the cache that nothing needs any more\n");
  }
  tidier_ = std::thread([this, every, referenced = std::move(referenced)] {
    std::unique_lock lock(tidy_mutex_);
    while (!tidy_wake_.wait_for(lock, every, [this] { return tidy_stopping_; })) {
      // Released during the round, so the destructor can set the flag at once; the wait tests it
      // again before sleeping.
      lock.unlock();
      const StorageDeadline deadline(DeadlineClock::now() + std::chrono::seconds(5));
      // Taken before the references are read, so a file hashed while they are being read counts as
      // newer than they are and stays until a later round.
      const auto read_at = Steady::now();
      // When the references cannot be read the round is skipped, and nothing is removed on
      // incomplete knowledge.
      if (auto digests = referenced(); digests) {
        auto removed = tidy(*digests, read_at);
        if (!removed) platform::write_stderr("kelo-server: " + removed.error() + "\n");
      }
      lock.lock();
    }
  });
  return {};
}

// The returned function holds references, so the storage and the profile must outlive it. Any
// failed listing fails the whole call, since a partial set would make tidy() remove files that are
// still needed.
ReferencedDigests referenced_digests(Storage& storage, const Profile& profile) {
  return [&storage, &profile]() -> std::expected<std::set<std::string>, std::string> {
    auto releases = storage.list_releases();
    if (!releases) return std::unexpected(releases.error());
    std::set<std::string> digests;
    for (const Release& r : *releases) {
      digests.insert(r.client.sha256);
      if (r.protection) digests.insert(r.protection->sha256);
    }
    auto launchers = storage.list_launchers();
    if (!launchers) return std::unexpected(launchers.error());
    for (const Launcher& l : *launchers) digests.insert(l.sha256);
    for (const FontEntry& font : profile.fonts) digests.insert(font.sha256);
    return digests;
  };
}

std::expected<FileDigest, std::string> store_file_contents(Storage& storage, const std::filesystem::path& path,
                                                           BlobKind kind, std::int64_t now) {
  // Hashed first, since the contents are named by their digest; the second
  // read is checked against it as it is stored.
  auto digest = hash_file(path);
  if (!digest) return std::unexpected(digest.error());
  auto present = storage.has_blob(digest->sha256);
  if (!present) return std::unexpected(present.error());
  if (*present) return *digest;
  auto file = platform::File::open(path, platform::OpenMode::Read);
  if (!file) return std::unexpected("cannot open " + platform::path_text(path) + ": " + file.error().text);
  auto stored =
      storage.store_blob(digest->sha256, digest->size, kind, now,
                         [&](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, std::string> {
                           auto n = file->read(buffer);
                           if (!n) {
                             return std::unexpected("cannot read " + platform::path_text(path) + ": " + n.error().text);
                           }
                           return *n;
                         });
  if (!stored) return std::unexpected(platform::path_text(path) + ": " + stored.error());
  return *digest;
}

std::expected<std::vector<std::filesystem::path>, std::string> local_font_files(const DataDir& dir,
                                                                                const Profile& profile,
                                                                                Storage& storage, FileCache& cache,
                                                                                std::int64_t now) {
  std::vector<std::filesystem::path> out;
  for (const FontEntry& font : profile.fonts) {
    const auto path = dir.fonts() / font.file;
    // A missing or unreadable font is not an error yet: with storage that keeps file contents, the
    // cache may still supply it.
    auto digest = hash_file(path);
    const bool local_ok = digest && digest->size == font.size && digest->sha256 == font.sha256;
    if (local_ok) {
      if (storage.keeps_file_contents()) {
        if (auto stored = store_file_contents(storage, path, BlobKind::Font, now); !stored) {
          return std::unexpected("font " + stored.error());
        }
      }
      out.push_back(path);
      continue;
    }
    if (!storage.keeps_file_contents()) {
      if (!digest) return std::unexpected("font " + digest.error());
      return std::unexpected("font " + platform::path_text(path) + " is not the file described in profile.json");
    }
    auto cached = cache.local_blob(font.sha256, font.size);
    // Pinned before the next font is handled, because fetching that one may call make_room() and
    // would otherwise be free to evict this one.
    cache.pin(font.sha256);
    if (!cached) {
      return std::unexpected("font " + font.file + " is neither in " + platform::path_text(dir.fonts()) +
                             " nor in the database (" + cached.error() + ")");
    }
    out.push_back(*cached);
  }
  return out;
}

}  // namespace kelo::server
