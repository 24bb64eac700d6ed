// File helpers of the server: streaming copies that hash as they go, and
// whole small files written under a temporary name and renamed into place.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include "platform/fs.hpp"

namespace kelo::server {

struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex
};

// Streams a file through SHA-256.
[[nodiscard]] std::expected<FileDigest, std::string> hash_file(const std::filesystem::path& path);

// Copies `from` to the new file `to` (which must not exist), flushed to the
// device, and returns the digest of what was written.
[[nodiscard]] std::expected<FileDigest, std::string> copy_and_hash(const std::filesystem::path& from,
                                                                   const std::filesystem::path& to);

// Writes a small file: a temporary name in the same folder, flushed, then
// renamed onto `path`. New files are private when the process creates private
// files (platform::create_private_files).
[[nodiscard]] std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                                     std::string_view content);

// Random bytes as lower-case hex (2 characters per byte), from the system CSPRNG.
[[nodiscard]] std::expected<std::string, std::string> random_hex(std::size_t bytes);

}  // namespace kelo::server
