// The resume record beside a partial download, and the partial file's helpers.
#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "core/canonical.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "install/download.hpp"
#include "platform/error.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"

namespace kelo {
namespace fs = std::filesystem;

// Members are written in the order set here. An absent etag or last_modified is left out, which
// parse_partial_meta reads back as unset. The dump throws when a string is not valid UTF-8, so the
// catch turns that into an error text.
std::expected<std::string, std::string> serialize_partial_meta(const PartialMeta& meta) {
  try {
    nlohmann::ordered_json record;
    record["url"] = meta.url;
    record["size"] = meta.size;
    record["sha256"] = meta.sha256;
    if (meta.etag) record["etag"] = *meta.etag;
    if (meta.last_modified) record["last_modified"] = *meta.last_modified;
    return record.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected("无法序列化续传元数据: " + std::string(e.what()));
  }
}

// A member of the wrong type refuses the whole record, so a caller gets either a complete
// PartialMeta or nothing. Unknown members are ignored unless they are repeated.
std::optional<PartialMeta> parse_partial_meta(std::string_view text) {
  // The library keeps the last of duplicated members; a record with any
  // duplicated member is refused instead.
  bool duplicate = false;
  std::set<std::string> seen;
  // At depth 1 the key events are the members of the outermost object, so a name repeated inside a
  // nested value does not count. With {"size":1,"size":2} the second insert reports the name as
  // already seen and sets the flag. The callback is also a filter: returning true keeps the value,
  // so the verdict has to wait until parsing is over.
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed.is_string()) {
      if (!seen.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  nlohmann::json value;
  try {
    auto parsed = parse_json_strict(text, watch);
    if (!parsed) return std::nullopt;
    value = std::move(*parsed);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (duplicate || !value.is_object()) return std::nullopt;

  auto url = value.find("url");
  auto size = value.find("size");
  auto sha256 = value.find("sha256");
  if (url == value.end() || !url->is_string()) return std::nullopt;
  if (size == value.end() || !size->is_number_integer()) return std::nullopt;
  // The parser marks non-negative integers as unsigned, so only the others need the sign test.
  // Without it -1 would be read below as 18446744073709551615. A size written as 5.0 is a float
  // and was refused above.
  if (!size->is_number_unsigned() && size->get<std::int64_t>() < 0) return std::nullopt;
  if (sha256 == value.end() || !sha256->is_string()) return std::nullopt;

  PartialMeta meta;
  meta.url = url->get<std::string>();
  meta.size = size->get<std::uint64_t>();
  meta.sha256 = sha256->get<std::string>();
  // A null counts as absent, while any other type that is not a string refuses the record.
  for (auto [name, slot] : std::array{std::pair{"etag", &meta.etag}, std::pair{"last_modified", &meta.last_modified}}) {
    auto member = value.find(name);
    if (member == value.end() || member->is_null()) continue;
    if (!member->is_string()) return std::nullopt;
    *slot = member->get<std::string>();
  }
  return meta;
}

namespace {

// A record is a few hundred bytes; anything far larger is not one of ours.
constexpr std::size_t MAX_RECORD_BYTES = 65'536;

// Removes a temporary file unless it was moved onto its final name.
class TemporaryFile {
 public:
  // The folder is held by reference and must outlive this object. An empty name means there is
  // nothing to remove.
  TemporaryFile(const platform::SafeFolder& folder, fs::path name) : folder_(folder), name_(std::move(name)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!name_.empty()) (void)folder_.remove_file(name_);
  }
  [[nodiscard]] const fs::path& name() const { return name_; }
  void release() { name_.clear(); }

 private:
  const platform::SafeFolder& folder_;
  fs::path name_;
};

}  // namespace

// A missing, foreign, oversized or malformed record gives the same empty result. Ownership is
// asked of the open handle, so the file that was checked is the file that is read.
std::optional<PartialMeta> load_partial_meta(const platform::SafeFolder& folder, const fs::path& name) {
  auto file = folder.open_file(name, platform::OpenMode::Read);
  if (!file) return std::nullopt;
  if (auto own = file->is_own_private(); !own || !*own) return std::nullopt;
  std::string text;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    auto n = file->read(buffer);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buffer.data()), *n);
    // The limit is tested after each block, so at most 65,536 + 4,096 = 69,632 bytes are held
    // before giving up. A record of exactly 65,536 bytes still passes.
    if (text.size() > MAX_RECORD_BYTES) return std::nullopt;
  }
  return parse_partial_meta(text);
}

// The record is written in full under a temporary name and then renamed over `name`, so a failure
// before the rename leaves an earlier record as it was.
std::expected<void, std::string> save_partial_meta(const platform::SafeFolder& folder, const fs::path& name,
                                                   const PartialMeta& meta) {
  auto text = serialize_partial_meta(meta);
  if (!text) return std::unexpected(text.error());
  // The temporary record is a new file under a fresh name: nothing found under
  // some name beside the record is ever opened or written.
  platform::File file;
  // For a record "a.partial.meta" this gives names like "a.partial.meta.Xy12Za.tmp", the shape
  // remove_stale_leftovers looks for after a killed run.
  auto made = create_unique_name(folder, platform::path_text(name) + ".", ".tmp",
                                 [&](const fs::path& candidate) -> platform::OsResult<void> {
                                   file = KELO_TRY(folder.open_file(candidate, platform::OpenMode::CreateNew));
                                   return {};
                                 });
  if (!made) return std::unexpected("无法写入续传元数据: " + made.error());
  TemporaryFile temporary(folder, std::move(*made));
  if (auto written = file.write_all({reinterpret_cast<const std::uint8_t*>(text->data()), text->size()}); !written) {
    return std::unexpected("无法写入续传元数据: " + written.error().text);
  }
  // Closed before the rename, because an open handle can block it on Windows.
  file.close();
  if (auto renamed = folder.rename(temporary.name(), folder, name, true); !renamed) {
    return std::unexpected("无法保存续传元数据: " + renamed.error().text);
  }
  // The temporary name is gone after the rename, so the destructor must not try to remove it.
  temporary.release();
  return {};
}

// The query part of the addresses is ignored: "/f.ttf?k=1" and "/f.ttf?k=2" both compare as
// "/f.ttf", and without a '?' the whole text is compared. The length test keeps two empty or
// shortened digests from counting as a match. The etag and last_modified play no part here.
bool partial_meta_matches(const PartialMeta& meta, std::string_view url, std::uint64_t size, std::string_view sha256) {
  auto identity = [](std::string_view u) { return u.substr(0, u.find('?')); };
  return meta.size == size && digest_equal(meta.sha256, sha256) && meta.sha256.size() == 64 &&
         identity(meta.url) == identity(url);
}

// Both removals are tried whatever the first one gives, and neither result is reported.
void remove_partial(const platform::SafeFolder& folder, const fs::path& partial_name, const fs::path& meta_name) {
  (void)folder.remove_file(partial_name);
  (void)folder.remove_file(meta_name);
}

// Hashes from the current position to the end, so a caller wanting the whole file must seek first,
// as hash_partial_file does. The length counts exactly the bytes that went into the digest.
platform::OsResult<FileHash> hash_open_file(platform::File& file, std::size_t chunk) {
  FileHash out;
  std::vector<std::uint8_t> buffer(chunk);
  for (;;) {
    auto n = file.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.digest.update({buffer.data(), *n});
    out.length += *n;
  }
}

std::expected<FileHash, std::string> hash_partial_file(platform::File& file) {
  if (auto start = file.seek(0); !start) return std::unexpected("无法读取未完成下载: " + start.error().text);
  auto hashed = hash_open_file(file, 8192);
  if (!hashed) return std::unexpected("无法读取未完成下载: " + hashed.error().text);
  return std::move(*hashed);
}

std::expected<DownloadedFile, std::string> take_over_partial(platform::File file, const platform::SafeFolder& folder,
                                                             const fs::path& name) {
  if (name.empty()) return std::unexpected(std::string("无法接管下载文件: empty path"));
  if (!file.is_open()) return std::unexpected(std::string("无法接管下载文件: file not open"));
  return DownloadedFile(std::move(file), folder, name);
}

}  // namespace kelo
