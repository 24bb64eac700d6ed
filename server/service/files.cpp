/*
 * Streams files through SHA-256 and puts new files on disk so that a half-written one is not taken
 * for a finished one. Hashing and copying read 1 MiB at a time until a read gives zero bytes, so
 * memory use stays the same whatever the file's size. Failures come back as text built from the
 * platform's error.
 */
#include "service/files.hpp"

#include <vector>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace kelo::server {

namespace {
constexpr std::size_t COPY_BUFFER = 1 << 20;
}

std::expected<FileDigest, std::string> hash_file(const std::filesystem::path& path) {
  auto file = platform::File::open(path, platform::OpenMode::Read);
  if (!file) return std::unexpected("cannot open " + platform::path_text(path) + ": " + file.error().text);
  std::vector<std::uint8_t> buffer(COPY_BUFFER);
  Sha256 sha;
  FileDigest digest;
  for (;;) {
    auto n = file->read(buffer);
    if (!n) return std::unexpected("cannot read " + platform::path_text(path) + ": " + n.error().text);
    if (*n == 0) break;
    sha.update(std::span<const std::uint8_t>(buffer.data(), *n));
    digest.size += *n;
  }
  digest.sha256 = sha.finish_hex();
  return digest;
}

// The hash covers the very bytes handed to the write, so the source is read only once. On failure
// a partly written `to` stays behind and is the caller's to remove, as the launcher code does by
// dropping its staging folder.
std::expected<FileDigest, std::string> copy_and_hash(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) {
  auto in = platform::File::open(from, platform::OpenMode::Read);
  if (!in) return std::unexpected("cannot open " + platform::path_text(from) + ": " + in.error().text);
  auto out = platform::File::open(to, platform::OpenMode::CreateNew);
  if (!out) return std::unexpected("cannot create " + platform::path_text(to) + ": " + out.error().text);
  std::vector<std::uint8_t> buffer(COPY_BUFFER);
  Sha256 sha;
  FileDigest digest;
  for (;;) {
    auto n = in->read(buffer);
    if (!n) return std::unexpected("cannot read " + platform::path_text(from) + ": " + n.error().text);
    if (*n == 0) break;
    const std::span<const std::uint8_t> piece(buffer.data(), *n);
    if (auto w = out->write_all(piece); !w) {
      return std::unexpected("cannot write " + platform::path_text(to) + ": " + w.error().text);
    }
    sha.update(piece);
    digest.size += *n;
  }
  // Flushed before the digest is returned, so a caller that then renames the copy into place
  // publishes bytes already sent to the device.
  if (auto f = out->flush_to_device(); !f) {
    return std::unexpected("cannot write " + platform::path_text(to) + ": " + f.error().text);
  }
  digest.sha256 = sha.finish_hex();
  return digest;
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  // Four random bytes make eight hex digits, as in "name.tmp-1a2b3c4d". CreateNew turns a clash
  // with an existing name into an error instead of an overwrite.
  auto suffix = random_hex(4);
  if (!suffix) return std::unexpected(suffix.error());
  std::filesystem::path temp = path;
  temp += ".tmp-" + *suffix;
  auto file = platform::File::open(temp, platform::OpenMode::CreateNew);
  if (!file) return std::unexpected("cannot create " + platform::path_text(temp) + ": " + file.error().text);
  auto written = file->write_all({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
  // `written` carries the first failure past the later steps, while the close happens either way
  // and before the rename. A failure leaves `path` with its old content.
  if (written) written = file->flush_to_device();
  file->close();
  if (written) written = platform::rename_replace(temp, path);
  if (!written) {
    (void)platform::remove_file(temp);
    return std::unexpected("cannot write " + platform::path_text(path) + ": " + written.error().text);
  }
  return {};
}

std::expected<std::string, std::string> random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> buffer(bytes);
  if (auto r = platform::system_random(buffer); !r) {
    return std::unexpected("the system random source failed: " + r.error().text);
  }
  std::string text = to_hex(buffer);
  std::ranges::fill(buffer, 0);
  return text;
}

}  // namespace kelo::server
