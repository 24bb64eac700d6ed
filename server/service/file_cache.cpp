#include "service/file_cache.hpp"

#include <vector>

#include "core/sha256.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "service/files.hpp"

namespace kelo::server {

std::shared_ptr<std::mutex> FileCache::lock_for(const std::string& sha256) {
  std::lock_guard lock(mutex_);
  auto& slot = filling_[sha256];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::expected<std::filesystem::path, std::string> FileCache::local_file(const ReleaseFile& file) {
  if (!storage_.keeps_file_contents()) return dir_.root / file.stored_path;
  return local_blob(file.sha256, file.size);
}

std::expected<std::filesystem::path, std::string> FileCache::local_blob(const std::string& sha256, std::uint64_t size) {
  const auto path = folder() / sha256;
  {
    std::lock_guard lock(mutex_);
    if (verified_.contains(sha256)) return path;
  }
  const auto filler = lock_for(sha256);
  std::lock_guard fill_lock(*filler);
  {
    std::lock_guard lock(mutex_);
    if (verified_.contains(sha256)) return path;
  }
  // A copy from an earlier run is used once it proves to be the right bytes.
  if (auto existing = hash_file(path); existing && existing->size == size && existing->sha256 == sha256) {
    std::lock_guard lock(mutex_);
    verified_.insert(sha256);
    return path;
  }
  if (auto made = platform::create_directories(folder()); !made) {
    return std::unexpected("cannot create " + platform::path_text(folder()) + ": " + made.error().text);
  }
  auto suffix = random_hex(6);
  if (!suffix) return std::unexpected(suffix.error());
  const auto temp = folder() / (".fill-" + *suffix);
  auto out = platform::File::open(temp, platform::OpenMode::CreateNew);
  if (!out) return std::unexpected("cannot create " + platform::path_text(temp) + ": " + out.error().text);
  Sha256 digest;
  std::uint64_t received = 0;
  auto copied =
      storage_.read_blob(sha256, [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
        received += piece.size();
        if (received > size) return std::unexpected(std::string("more bytes than recorded"));
        digest.update(piece);
        if (auto w = out->write_all(piece); !w) {
          return std::unexpected("cannot write " + platform::path_text(temp) + ": " + w.error().text);
        }
        return {};
      });
  if (copied && received == size && digest.finish_hex() == sha256) {
    if (auto f = out->flush_to_device(); !f)
      copied = std::unexpected("cannot write " + platform::path_text(temp) + ": " + f.error().text);
  } else if (copied) {
    copied = std::unexpected("the stored contents of " + sha256 + " do not match their digest");
  }
  out->close();
  if (copied) {
    if (auto moved = platform::rename_replace(temp, path); !moved) {
      copied = std::unexpected("cannot write " + platform::path_text(path) + ": " + moved.error().text);
    }
  }
  if (!copied) {
    (void)platform::remove_file(temp);
    return std::unexpected(copied.error());
  }
  std::lock_guard lock(mutex_);
  verified_.insert(sha256);
  return path;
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
    if (!cached) {
      return std::unexpected("font " + font.file + " is neither in " + platform::path_text(dir.fonts()) +
                             " nor in the database (" + cached.error() + ")");
    }
    out.push_back(*cached);
  }
  return out;
}

}  // namespace kelo::server
