// The resume record beside a partial download, and the partial file's helpers.
#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "core/canonical.hpp"
#include "core/text.hpp"
#include "install/download.hpp"

namespace kelo {
namespace fs = std::filesystem;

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

std::optional<PartialMeta> parse_partial_meta(std::string_view text) {
  // The library keeps the last of duplicated members; a record with any
  // duplicated member is refused instead.
  bool duplicate = false;
  std::set<std::string> seen;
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
  if (!size->is_number_unsigned() && size->get<std::int64_t>() < 0) return std::nullopt;
  if (sha256 == value.end() || !sha256->is_string()) return std::nullopt;

  PartialMeta meta;
  meta.url = url->get<std::string>();
  meta.size = size->get<std::uint64_t>();
  meta.sha256 = sha256->get<std::string>();
  for (auto [name, slot] : std::array{std::pair{"etag", &meta.etag}, std::pair{"last_modified", &meta.last_modified}}) {
    auto member = value.find(name);
    if (member == value.end() || member->is_null()) continue;
    if (!member->is_string()) return std::nullopt;
    *slot = member->get<std::string>();
  }
  return meta;
}

std::optional<PartialMeta> load_partial_meta(const fs::path& meta_path) {
  auto text = platform::read_whole_file(meta_path);
  if (!text) return std::nullopt;
  return parse_partial_meta(*text);
}

std::expected<void, std::string> save_partial_meta(const fs::path& meta_path, const PartialMeta& meta) {
  auto text = serialize_partial_meta(meta);
  if (!text) return std::unexpected(text.error());
  fs::path temporary = meta_path;
  temporary.replace_extension("meta.tmp");
  if (auto written = platform::write_whole_file(temporary, *text); !written) {
    return std::unexpected("无法写入续传元数据: " + written.error().text);
  }
  if (auto renamed = platform::rename_replace(temporary, meta_path); !renamed) {
    return std::unexpected("无法保存续传元数据: " + renamed.error().text);
  }
  return {};
}

bool partial_meta_matches(const PartialMeta& meta, std::string_view url, std::uint64_t size, std::string_view sha256) {
  auto identity = [](std::string_view u) { return u.substr(0, u.find('?')); };
  return meta.size == size && digest_equal(meta.sha256, sha256) && meta.sha256.size() == 64 &&
         identity(meta.url) == identity(url);
}

void remove_partial(const fs::path& partial_path, const fs::path& meta_path) {
  (void)platform::remove_file(partial_path);
  (void)platform::remove_file(meta_path);
}

platform::OsResult<FileHash> hash_file(const fs::path& path, std::size_t chunk) {
  auto file = platform::File::open(path, platform::OpenMode::Read);
  if (!file) return std::unexpected(file.error());
  FileHash out;
  std::vector<std::uint8_t> buffer(chunk);
  for (;;) {
    auto n = file->read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.digest.update({buffer.data(), *n});
    out.length += *n;
  }
}

std::expected<FileHash, std::string> hash_partial_file(const fs::path& partial_path) {
  auto hashed = hash_file(partial_path, 8192);
  if (!hashed) return std::unexpected("无法读取未完成下载: " + hashed.error().text);
  return std::move(*hashed);
}

std::expected<DownloadedFile, std::string> take_over_partial(const fs::path& partial_path) {
  if (partial_path.empty()) return std::unexpected(std::string("无法接管下载文件: empty path"));
  auto absolute = platform::absolute_path(partial_path);
  if (!absolute) return std::unexpected("无法接管下载文件: " + absolute.error().text);
  auto file = platform::File::open(*absolute, platform::OpenMode::ReadWrite);
  if (!file) return std::unexpected("无法接管下载文件: " + file.error().text);
  return DownloadedFile(std::move(*file), std::move(*absolute));
}

}  // namespace kelo
