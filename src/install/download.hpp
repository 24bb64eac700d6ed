// Resumable verified download of one file named by a download ticket. The body
// is streamed into <destination>.partial and into the digest at once; a small
// record, <destination>.partial.meta, lets the next attempt resume with a Range
// request while the server still serves the same file. The file is accepted only
// at exactly the declared size and SHA-256 and is handed back open, beside its
// destination, for the install transaction to move into place. Everything is
// a name in the opened folder of the destination, reached through its handle.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "core/progress.hpp"
#include "core/sha256.hpp"
#include "install/staged_file.hpp"
#include "platform/error.hpp"
#include "platform/file.hpp"
#include "platform/folder.hpp"

namespace kelo {

// The verified <destination>.partial, open, deleted when released unless the
// install transaction persisted it.
using DownloadedFile = StagedFile;

// The resume record of one partial file.
struct PartialMeta {
  std::string url;  // identity URL (download_url); only the part before "?" is compared
  std::uint64_t size = 0;
  std::string sha256;  // as the caller passed it
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};

// The record's exact on-disk text: two-space indentation, members url, size,
// sha256, etag, last_modified (absent validators left out), no final newline.
[[nodiscard]] std::expected<std::string, std::string> serialize_partial_meta(const PartialMeta& meta);
// nullopt for anything but an object with string url, non-negative integer size
// and string sha256 (etag and last_modified missing, null or strings), and for
// any duplicated member.
[[nodiscard]] std::optional<PartialMeta> parse_partial_meta(std::string_view text);

// nullopt also when the record is not a regular file of this user that nobody
// else may write (a link, a pipe, a file planted by someone else).
[[nodiscard]] std::optional<PartialMeta> load_partial_meta(const platform::SafeFolder& folder,
                                                           const std::filesystem::path& name);
// Writes a new temporary file <name>.XXXXXX.tmp (fresh random name, created
// exclusively) and renames it onto the record's name; the temporary file is
// removed when anything fails.
[[nodiscard]] std::expected<void, std::string> save_partial_meta(const platform::SafeFolder& folder,
                                                                 const std::filesystem::path& name,
                                                                 const PartialMeta& meta);
[[nodiscard]] bool partial_meta_matches(const PartialMeta& meta, std::string_view url, std::uint64_t size,
                                        std::string_view sha256);
// Deletes the partial file, then the record; errors are ignored.
void remove_partial(const platform::SafeFolder& folder, const std::filesystem::path& partial_name,
                    const std::filesystem::path& meta_name);

// A SHA-256 state over a whole file and the number of bytes fed into it.
struct FileHash {
  Sha256 digest;
  std::uint64_t length = 0;
};

// Streams an open file through a buffer of `chunk` bytes into a fresh digest,
// from its current position to its end.
[[nodiscard]] platform::OsResult<FileHash> hash_open_file(platform::File& file, std::size_t chunk);

// Hashes the whole open partial file from its start; the position ends at its end.
[[nodiscard]] std::expected<FileHash, std::string> hash_partial_file(platform::File& file);
// Wraps the open partial file `name` in the folder as the downloaded file.
[[nodiscard]] std::expected<DownloadedFile, std::string> take_over_partial(platform::File file,
                                                                           const platform::SafeFolder& folder,
                                                                           const std::filesystem::path& name);

// Downloads (or resumes) the file of `ticket` into <name>.partial in the
// folder and returns it once its size and digest match; the partial file and
// the record are made, resumed and removed through the folder's handle.
// `url` is download_url(ticket); `label` starts the progress texts, which run
// from 5 to 95. Failures on this machine are local, those of the transfer
// (and a file that does not match its digest) network failures, and a bad
// declaration the server's.
[[nodiscard]] std::expected<DownloadedFile, Failure> download_verified_file(
    ApiClient& client, std::string_view ticket, const platform::SafeFolder& folder, const std::filesystem::path& name,
    std::uint64_t size, std::string_view sha256, std::string_view url, std::string_view label,
    const ProgressSink& progress);

// The same for a file served without a ticket at `url` (request_file), which
// is also its identity in the resume record.
[[nodiscard]] std::expected<DownloadedFile, Failure> download_verified_url(
    ApiClient& client, const std::string& url, const platform::SafeFolder& folder, const std::filesystem::path& name,
    std::uint64_t size, std::string_view sha256, std::string_view label, const ProgressSink& progress);

}  // namespace kelo
