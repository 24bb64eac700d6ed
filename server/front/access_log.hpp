// The access log: one line per request, to standard error (journald reads it
// there) or to a file that is rotated when it reaches its size cap, or
// reopened when an outside rotation moved it away. A request
// path is shown decoded but with every control, non-ASCII or backslash byte
// written as \xNN and cut to a bounded length, so a path can neither forge a
// line nor grow the log faster than the requests themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/file.hpp"

namespace kelo::server {

inline constexpr std::size_t LOGGED_PATH_BYTES = 256;

// A Unix time as UTC ISO 8601 ("2026-12-14T03:04:05Z"), as log lines and
// operator listings show times.
[[nodiscard]] std::string utc_iso8601(std::int64_t unix_seconds);

// The path of a request target as it goes into the log (no query).
[[nodiscard]] std::string loggable_path(std::string_view target);

inline constexpr std::size_t LOGGED_LAUNCHER_BYTES = 32;

// A value a client sent (the launcher version of a ticket request) as it goes
// into the log: escaped as a path is, cut at LOGGED_LAUNCHER_BYTES, "-" when
// empty.
[[nodiscard]] std::string loggable_value(std::string_view value);

// One line of the access log, its fields separated by single spaces, none of
// them empty or holding a space:
//   TIME ADDRESS METHOD PATH STATUS BYTES SECONDS LAUNCHER
// TIME is UTC ISO 8601; METHOD and PATH are "-" for a request refused before
// its head was read; BYTES counts the answer's head and body handed to the
// socket (less than announced when the client went away); SECONDS runs from
// the complete request head to the last byte, with six decimals; LAUNCHER is
// the version a ticket request sent, "-" for every other request.
[[nodiscard]] std::string access_line(std::string_view time, std::string_view address, std::string_view method,
                                      std::string_view path, int status, std::uint64_t bytes,
                                      std::chrono::nanoseconds took, std::string_view launcher);

class AccessLog {
 public:
  // Standard error.
  AccessLog() = default;
  // A file, rotated to FILE.1 .. FILE.<kept> when it grows past max_bytes.
  [[nodiscard]] static std::expected<std::unique_ptr<AccessLog>, std::string> open(std::filesystem::path path,
                                                                                   std::uint64_t max_bytes,
                                                                                   std::size_t kept);
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;
  ~AccessLog();

  // Writes one line (a newline is added). Failures to write are reported on
  // standard error once and then ignored: the log must not stop the server.
  void write(std::string_view line);
  // Goes on in a new file of the log's name (after logrotate or an operator
  // moved the old one away); the old file stays in use when that fails.
  // Nothing for standard error.
  [[nodiscard]] std::expected<void, std::string> reopen_file();

 private:
  [[nodiscard]] std::expected<void, std::string> reopen();
  void rotate();

  std::mutex mutex_;
  std::filesystem::path path_;
  std::uint64_t max_bytes_ = 0;
  std::size_t kept_ = 0;
  platform::File file_;
  std::uint64_t size_ = 0;
  bool reported_ = false;
};

}  // namespace kelo::server
