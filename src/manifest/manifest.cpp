/*
 * Reads a release manifest and checks a file on disk against it. parse_release_manifest picks the
 * payload object, checking the signature when it comes wrapped as data and sig, and fills one
 * entry for the client and, if declared, one for the launcher through parse_file_entry.
 * verify_release then chooses the entry, compares the file name and lets verify_file compare size
 * and SHA-256. The first failure ends the work and travels back as message text.
 */
#include "manifest/manifest.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "core/canonical.hpp"
#include "core/ed25519.hpp"
#include "core/limits.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "core/trust.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"

namespace kelo {
namespace {

using json = nlohmann::json;

// The pointer leads into the given object and is valid only while that object lives unchanged. A
// key holding JSON null gives a non-null pointer, so callers still test the type.
const json* member(const json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The character set leaves out both slashes and the colon, so a name cannot carry a folder or
// drive. Two dots in a row are refused anywhere, even in "a..jar". The limit of 160 counts bytes,
// which equal characters here.
bool valid_release_filename(std::string_view name) {
  if (name.empty() || name.size() > 160 || name.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

// Expects data to be an object. Every value in it must be a string, so a signed size arrives as
// text such as "1024", which read_size_value accepts. The key is 64 hex digits and the signature
// 128, and the signature covers the canonical message built from data, not the bytes as received.
bool signature_valid(const json& data, std::string_view sig_text, std::string_view public_key_hex) {
  for (const auto& [name, value] : data.items()) {
    if (!value.is_string()) return false;
  }
  auto key = decode_hex(public_key_hex);
  auto sig = decode_hex(sig_text);
  if (!key || !sig || key->size() != 32 || sig->size() != 64) return false;
  if (!ed25519_valid_public_key(*key)) return false;
  return ed25519_verify_strict(*key, *sig, canonical_message(data));
}

// Last component of a path written with either separator; empty for a bare
// root, a parent-directory step or text that is not valid UTF-8.
std::string last_component(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const auto pos = path.find_last_of("/\\");
  std::string_view name = pos == std::string_view::npos ? path : path.substr(pos + 1);
  if (name == ".." || name == ".") return {};
  if (to_valid_utf8(name) != name) return {};
  return std::string(name);
}

}  // namespace

// Accepts a non-negative JSON integer or a string of decimal digits with at most one leading plus.
// Fractions, negative numbers, blanks and an empty string or a lone "+" give no value.
std::optional<std::uint64_t> read_size_value(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. For
    // 18446744073709551616 the last step has out = 1844674407370955161 and digit 6; the bound is
    // 1844674407370955160, so it is refused. With a last digit of 5 the bound equals out and the
    // maximum is accepted.
    if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

// The prefix only shapes messages: "launcher." turns a size error into one about launcher.size,
// while the client passes an empty prefix because its fields lie directly in the payload.
std::expected<ReleaseFileEntry, std::string> parse_file_entry(const json& object, std::string_view p) {
  const std::string prefix(p);
  ReleaseFileEntry entry;

  const json* filename = member(object, "filename");
  if (filename == nullptr || !filename->is_string()) return std::unexpected(prefix + "filename 缺失");
  entry.filename = filename->get<std::string>();
  if (!valid_release_filename(entry.filename)) return std::unexpected(prefix + " 文件名无效");

  const json* size = member(object, "size");
  const auto size_value = size == nullptr ? std::nullopt : read_size_value(*size);
  if (!size_value) return std::unexpected(prefix + "size 缺失或无效");
  if (!is_valid_file_size(*size_value)) return std::unexpected(prefix + "size 超出允许范围");
  entry.size = *size_value;

  const json* sha = member(object, "sha256");
  if (sha == nullptr || !sha->is_string()) return std::unexpected(prefix + "sha256 缺失");
  // Lowercased before the check, so a manifest may use either case and the entry holds one form.
  entry.sha256 = ascii_lower(sha->get<std::string>());
  if (!is_hex_of_length(entry.sha256, 64)) return std::unexpected(prefix + "sha256 必须是 64 位十六进制 SHA-256");

  const json* url = member(object, "url");
  if (url == nullptr) url = member(object, "primaryUrl");
  if (url != nullptr && url->is_string()) {
    const auto& text = url->get_ref<const std::string&>();
    if (!text.starts_with("https://")) return std::unexpected(prefix + "url 必须使用 HTTPS");
    entry.url = text;
  }
  return entry;
}

std::expected<void, std::string> verify_file(const std::filesystem::path& path, std::uint64_t size,
                                             std::string_view sha256) {
  auto named = platform::file_info_no_follow(path);
  if (!named) return std::unexpected("无法读取待校验文件: " + named.error().text);
  if (named->kind != platform::FileKind::Regular) return std::unexpected(std::string("待校验路径不是普通文件"));
  // The size and the bytes come from one handle, opened without following a
  // link or waiting on a pipe: a name swapped after the check above is refused.
  auto file = platform::File::open_regular(path, platform::OpenMode::Read);
  if (!file) {
    if (file.error().not_regular) return std::unexpected(std::string("待校验路径不是普通文件"));
    return std::unexpected("无法打开文件: " + file.error().text);
  }
  auto info = file->info();
  if (!info) return std::unexpected("无法读取待校验文件: " + info.error().text);
  // Compared before hashing, so a file of the wrong length is refused without reading its
  // contents.
  if (info->size != size) {
    return std::unexpected("文件大小不匹配：期望 " + std::to_string(size) + "，实际 " + std::to_string(info->size));
  }
  Sha256 digest;
  std::array<std::uint8_t, 8192> buffer{};
  for (;;) {
    auto n = file->read(buffer);
    if (!n) return std::unexpected("读取文件失败: " + n.error().text);
    // A read of zero bytes marks the end of the file; shorter reads before it are normal, so only
    // the first *n bytes are hashed.
    if (*n == 0) break;
    digest.update(std::span<const std::uint8_t>(buffer.data(), *n));
  }
  if (!digest_equal(digest.finish_hex(), sha256)) {
    return std::unexpected(std::string("文件 SHA-256 与发行清单不匹配（损坏或被篡改）"));
  }
  return {};
}

std::expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view text,
                                                                   std::string_view public_key_hex) {
  auto root = parse_json_strict(text);
  if (!root) return std::unexpected(std::string("发行清单 JSON 无效"));
  if (!root->is_object()) return std::unexpected(std::string("发行清单必须是 JSON 对象"));

  // payload points into root, either at root itself or at its data member, so root must stay alive
  // until the manifest is filled.
  const json* payload = &*root;
  const json* data = member(*root, "data");
  const json* sig = member(*root, "sig");
  if (data != nullptr && data->is_object() && sig != nullptr && sig->is_string()) {
    if (!signature_valid(*data, sig->get_ref<const std::string&>(), public_key_hex)) {
      return std::unexpected(std::string("发行清单签名校验失败"));
    }
    payload = data;
  }

  ReleaseManifest manifest;
  const json* product = member(*payload, "product");
  if (product != nullptr && product->is_string()) manifest.product = product->get<std::string>();
  const json* version = member(*payload, "version");
  // A missing or non-string product has left the field empty and fails here too. The version's
  // type is tested before get_ref, which would throw on another type; its length must be 1 to 64
  // bytes.
  if (manifest.product.empty() || version == nullptr || !version->is_string() ||
      version->get_ref<const std::string&>().empty() || version->get_ref<const std::string&>().size() > 64) {
    return std::unexpected(std::string("发行清单缺少有效 product/version"));
  }
  manifest.version = version->get<std::string>();

  auto client = parse_file_entry(*payload, "");
  if (!client) return std::unexpected(client.error());
  manifest.client = std::move(*client);

  // The launcher may be absent, but once the key exists it must be a complete, valid entry; even
  // null is refused.
  if (const json* launcher = member(*payload, "launcher"); launcher != nullptr) {
    if (!launcher->is_object()) return std::unexpected(std::string("launcher 字段格式无效"));
    auto entry = parse_file_entry(*launcher, "launcher.");
    if (!entry) return std::unexpected(entry.error());
    manifest.launcher = std::move(*entry);
  }

  return manifest;
}

std::expected<std::string, std::string> verify_release(const std::vector<std::string>& args,
                                                       std::string_view public_key_hex) {
  // args keeps the program name at 0 and the mode at 1, so the manifest path is at 2 and the file
  // at 3.
  if (args.size() < 4)
    return std::unexpected(std::string("用法: --verify-release <manifest.json> <file> [--launcher]"));

  auto bytes = platform::read_whole_regular_file(platform::path_from_text(args[2]));
  if (!bytes) return std::unexpected("无法读取发行清单: " + bytes.error().text);
  auto parsed = parse_release_manifest(*bytes, public_key_hex);
  if (!parsed) return std::unexpected(parsed.error());
  const ReleaseManifest& manifest = *parsed;

  const bool launcher_mode = std::ranges::find(args, "--launcher") != args.end();
  if (launcher_mode && !manifest.launcher) return std::unexpected(std::string("发行清单未声明 launcher"));
  const ReleaseFileEntry& expected = launcher_mode ? *manifest.launcher : manifest.client;

  // Only the last component is compared, ignoring ASCII case: "out/Kelo.JAR" matches "kelo.jar". A
  // path without a usable name gives an empty string, which cannot match because entry names are
  // never empty.
  const std::string actual = last_component(args[3]);
  if (!equal_ignoring_ascii_case(actual, expected.filename)) {
    return std::unexpected(std::string(launcher_mode ? "登录器文件名不匹配：期望 " : "客户端文件名不匹配：期望 ") +
                           expected.filename + "，实际 " + actual);
  }
  if (auto ok = verify_file(platform::path_from_text(args[3]), expected.size, expected.sha256); !ok)
    return std::unexpected(ok.error());
  return std::string(launcher_mode ? "LAUNCHER OK " : "CLIENT OK ") + expected.filename + " (" + manifest.version + ")";
}

// The command line comes in here and gets the built-in server key; the other form lets a caller
// supply its own.
std::expected<std::string, std::string> verify_release(const std::vector<std::string>& args) {
  return verify_release(args, builtin_trust().server_public_key);
}

}  // namespace kelo
