// Where a server finds the bytes of a release, launcher or font file to send. With the
// embedded backend they are the files in the data directory. With a database
// that keeps file contents (several servers sharing it), each server keeps a
// cache in its data directory (cache/<sha256>), filled from the database on
// first use and hashed before it is first served. A cached file is looked at
// again every time it is asked for: when it is gone, shorter, or was written
// since it was hashed (or was hashed more than REHASH_AFTER ago), it is hashed
// again, and a copy with the wrong bytes is removed and fetched anew for the
// same request. So every server sends the same bytes for the same file.
//
// The cache keeps itself tidy: what interrupted fills left and files that no
// release, launcher or font names any more go (tidy(), at start and then now and
// then); with a size bound, the files used longest ago make room for a new
// one (the fonts stay, whatever the bound); a fill that finds the disk full removes the others it may and tries
// once more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/data_dir.hpp"
#include "service/files.hpp"
#include "storage/storage.hpp"

namespace kelo::server {

inline constexpr std::chrono::hours REHASH_AFTER{1};

// The digests that still matter: the releases' and launchers' files and the fonts.
using ReferencedDigests = std::function<std::expected<std::set<std::string>, std::string>()>;

class FileCache {
 public:
  // `max_bytes` 0: no bound beyond the disk.
  FileCache(DataDir dir, Storage& storage, std::uint64_t max_bytes = 0)
      : dir_(std::move(dir)), storage_(storage), max_bytes_(max_bytes) {}
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;
  ~FileCache();

  [[nodiscard]] std::filesystem::path folder() const { return dir_.root / "cache"; }

  // The local file holding a release file's contents.
  [[nodiscard]] std::expected<std::filesystem::path, std::string> local_file(const ReleaseFile& file);
  // That file when finding it takes no fill and no look at the cache (the
  // data directory's own copy, without a database that keeps file contents):
  // nothing otherwise, and local_file() says.
  [[nodiscard]] std::optional<std::filesystem::path> local_file_at_once(const ReleaseFile& file) const;
  // The local file holding the stored contents with this digest and size.
  [[nodiscard]] std::expected<std::filesystem::path, std::string> local_blob(const std::string& sha256,
                                                                             std::uint64_t size);

  // Keeps a cached file out of every eviction (the fonts).
  void pin(const std::string& sha256);

  // Removes leftovers of interrupted fills and the cached files `referenced`
  // (read at `read_at`) does not name, apart from those fetched since; gives
  // how many files went.
  [[nodiscard]] std::expected<std::size_t, std::string> tidy(
      const std::set<std::string>& referenced,
      std::chrono::steady_clock::time_point read_at = std::chrono::steady_clock::now());
  // Tidies now (saying on standard error what went), and then every `every`
  // on a thread of its own until destroyed.
  [[nodiscard]] std::expected<void, std::string> start_tidying(ReferencedDigests referenced,
                                                               std::chrono::milliseconds every);

 private:
  // A cached file as it was when it was last hashed.
  struct Entry {
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    std::int64_t changed_ns = 0;
    std::chrono::steady_clock::time_point hashed_at;
    std::chrono::steady_clock::time_point used_at;
  };

  std::shared_ptr<std::mutex> lock_for(const std::string& sha256);
  // Whether the file at `path` is the entry as hashed (and recently enough).
  bool still_good(const std::string& sha256, const std::filesystem::path& path);
  // Hashes the file at `path`; records and returns true when it holds the
  // contents; removes it otherwise.
  bool check_and_record(const std::string& sha256, std::uint64_t size, const std::filesystem::path& path);
  std::expected<void, std::string> fill(const std::string& sha256, std::uint64_t size,
                                        const std::filesystem::path& path, bool& disk_full);
  // Removes cached files other than `keep`, used longest ago first, until
  // `wanted` more bytes fit under the bound (or, with `all`, every one).
  void make_room(std::uint64_t wanted, const std::string& keep, bool all);
  void forget(const std::string& sha256);

  DataDir dir_;
  Storage& storage_;
  std::uint64_t max_bytes_ = 0;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;                        // files hashed by this process
  std::map<std::string, std::shared_ptr<std::mutex>> filling_;  // one filler per digest
  std::set<std::string> filling_names_;                         // .fill-* files being written
  std::set<std::string> pinned_;                                // never evicted

  std::mutex tidy_mutex_;
  std::condition_variable tidy_wake_;
  bool tidy_stopping_ = false;
  std::thread tidier_;
};

// What a node's cache must keep: the files of the storage's releases and
// launchers, and the profile's fonts.
[[nodiscard]] ReferencedDigests referenced_digests(Storage& storage, const Profile& profile);

// Stores the contents of a local file in the database unless they are there,
// and gives their size and digest.
[[nodiscard]] std::expected<FileDigest, std::string> store_file_contents(Storage& storage,
                                                                         const std::filesystem::path& path,
                                                                         BlobKind kind, std::int64_t now);

// The local files of the profile's four fonts, checked against it. The data
// directory's fonts/ serve when they are the right files (and, with a database
// that keeps file contents, are stored there for the other servers); otherwise
// the database's copies are fetched into the cache.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> local_font_files(
    const DataDir& dir, const Profile& profile, Storage& storage, FileCache& cache, std::int64_t now);

}  // namespace kelo::server
