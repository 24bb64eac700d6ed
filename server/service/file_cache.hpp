// Where a server finds the bytes of a release or font file to send. With the
// embedded backend they are the files in the data directory. With a database
// that keeps file contents (several servers sharing it), each server keeps a
// cache in its data directory (cache/<sha256>), filled from the database on
// first use and checked against the digest before this process first serves
// it; so every server sends the same bytes for the same file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "service/data_dir.hpp"
#include "service/files.hpp"
#include "storage/storage.hpp"

namespace kelo::server {

class FileCache {
 public:
  FileCache(DataDir dir, Storage& storage) : dir_(std::move(dir)), storage_(storage) {}
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  [[nodiscard]] std::filesystem::path folder() const { return dir_.root / "cache"; }

  // The local file holding a release file's contents.
  [[nodiscard]] std::expected<std::filesystem::path, std::string> local_file(const ReleaseFile& file);
  // The local file holding the stored contents with this digest and size.
  [[nodiscard]] std::expected<std::filesystem::path, std::string> local_blob(const std::string& sha256,
                                                                             std::uint64_t size);

 private:
  std::shared_ptr<std::mutex> lock_for(const std::string& sha256);

  DataDir dir_;
  Storage& storage_;
  std::mutex mutex_;
  std::set<std::string> verified_;                              // digests checked by this process
  std::map<std::string, std::shared_ptr<std::mutex>> filling_;  // one filler per digest
};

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
