/*
 * Formats access log lines and appends them to standard error or to a size-capped file.
 * access_line escapes nothing, so client text has to pass through loggable_path or loggable_value
 * first; write then takes the finished line and rotates beforehand if it would pass the cap.
 * mutex_ guards file_, size_ and reported_: write and reopen_file lock it, while reopen and rotate
 * rely on their caller holding it, except in open, where the object is not shared yet.
 */
#include "front/access_log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>
#include <system_error>

#include "platform/console.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"

namespace kelo::server {
namespace {

// Returns -1 for a character that is no hex digit, which loggable_path uses to tell a real escape
// from a stray percent sign.
int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Only visible ASCII stays as it is: a space or a "%" would make the line (or
// the field) read as something it is not.
void append_loggable(std::string& out, unsigned char byte) {
  static constexpr char HEX[] = "0123456789abcdef";
  // Escaping the backslash too keeps a client's literal "\x0a" apart from an escaped newline: it
  // comes out as "\x5cx0a".
  if (byte <= 0x20 || byte >= 0x7f || byte == '\\' || byte == '%') {
    out += "\\x";
    out += HEX[byte >> 4];
    out += HEX[byte & 15];
  } else {
    out += static_cast<char>(byte);
  }
}

}  // namespace

std::string utc_iso8601(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds{unix_seconds}};
  // floor rounds down before 1970 as well, so the time of day is never negative: -1 gives
  // 1969-12-31T23:59:59Z.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return text;
}

std::string loggable_path(std::string_view target) {
  target = target.substr(0, target.find('?'));  // a download's query carries its ticket
  std::string out;
  for (std::size_t i = 0; i < target.size(); ++i) {
    // Checked before each byte, so an escape is never split: 255 characters can still grow to 259,
    // and "..." makes 262 at most.
    if (out.size() >= LOGGED_PATH_BYTES) {
      out += "...";
      break;
    }
    auto byte = static_cast<unsigned char>(target[i]);
    // Decodes once only: "%41" becomes "A", "%2541" becomes "\x2541". A percent sign without two
    // hex digits after it is kept and escaped as "\x25".
    if (byte == '%' && i + 2 < target.size() && hex_value(target[i + 1]) >= 0 && hex_value(target[i + 2]) >= 0) {
      byte = static_cast<unsigned char>(hex_value(target[i + 1]) * 16 + hex_value(target[i + 2]));
      i += 2;
    }
    append_loggable(out, byte);
  }
  return out;
}

std::string loggable_value(std::string_view value) {
  if (value.empty()) return "-";
  std::string out;
  for (const char ch : value) {
    if (out.size() >= LOGGED_LAUNCHER_BYTES) {
      out += "...";
      break;
    }
    append_loggable(out, static_cast<unsigned char>(ch));
  }
  return out;
}

std::string access_line(std::string_view time, std::string_view address, std::string_view method, std::string_view path,
                        int status, std::uint64_t bytes, std::chrono::nanoseconds took, std::string_view launcher) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  char seconds[32];
  // The remainder is padded to six digits, so 1500 microseconds read "0.001500"; a negative
  // duration counts as zero.
  std::snprintf(seconds, sizeof seconds, "%lld.%06lld",
                static_cast<long long>(std::max<std::int64_t>(micros, 0) / 1000000),
                static_cast<long long>(std::max<std::int64_t>(micros, 0) % 1000000));
  std::string line;
  for (const std::string_view field : {time, address, method, path}) {
    line += field;
    line += ' ';
  }
  line += std::to_string(status) + " " + std::to_string(bytes) + " " + seconds + " ";
  line += launcher;
  return line;
}

std::expected<std::unique_ptr<AccessLog>, std::string> AccessLog::open(std::filesystem::path path,
                                                                       std::uint64_t max_bytes, std::size_t kept) {
  auto log = std::make_unique<AccessLog>();
  log->path_ = std::move(path);
  log->max_bytes_ = max_bytes;
  log->kept_ = kept;
  if (auto opened = log->reopen(); !opened) return std::unexpected(opened.error());
  return log;
}

AccessLog::~AccessLog() = default;

std::expected<void, std::string> AccessLog::reopen_file() {
  if (path_.empty()) return {};
  const std::lock_guard lock(mutex_);
  auto opened = reopen();
  // A file that can be written again gets its failures reported anew.
  if (opened) reported_ = false;
  return opened;
}

std::expected<void, std::string> AccessLog::reopen() {
  // No link followed, no pipe or device: what is opened is checked on the
  // handle that is then written.
  auto opened = platform::File::open_regular(path_, platform::OpenMode::Append);
  if (!opened) {
    if (opened.error().not_regular) {
      return std::unexpected("the log " + platform::path_text(path_) + " is not a regular file");
    }
    return std::unexpected("cannot open the log " + platform::path_text(path_) + ": " + opened.error().text);
  }
  // Starting from the file's present size makes the cap hold across restarts. file_ is replaced
  // only after both steps succeed, so a failure leaves the old handle in use.
  auto info = opened->info();
  if (!info) return std::unexpected("cannot open the log " + platform::path_text(path_) + ": " + info.error().text);
  file_ = std::move(*opened);
  size_ = info->size;
  return {};
}

void AccessLog::rotate() {
  // Goes from the oldest name down, so no file is overwritten before it has moved: with kept_ 2,
  // FILE.1 becomes FILE.2, then FILE becomes FILE.1. A missing source is normal while fewer files
  // exist.
  for (std::size_t i = kept_; i >= 1; --i) {
    const std::filesystem::path from =
        i == 1 ? path_ : std::filesystem::path(path_.string() + "." + std::to_string(i - 1));
    const std::filesystem::path to = path_.string() + "." + std::to_string(i);
    auto renamed = platform::rename_replace(from, to);
    if (!renamed && !renamed.error().not_found && !reported_) {
      platform::write_stderr("kelo-server: cannot rotate the log " + platform::path_text(from) + ": " +
                             renamed.error().text + "\n");
      reported_ = true;
    }
  }
  // With nothing kept the loop does not run, so the file is emptied in place.
  if (kept_ == 0) (void)file_.set_length(0);
  if (auto opened = reopen(); !opened) {
    // With the file closed, write drops its lines until reopen_file succeeds.
    file_.close();
    if (!reported_) platform::write_stderr("kelo-server: " + opened.error() + "\n");
    reported_ = true;
  }
}

void AccessLog::write(std::string_view line) {
  std::string text(line);
  text += '\n';
  if (path_.empty()) {
    platform::write_stderr(text);
    return;
  }
  const std::lock_guard lock(mutex_);
  // With a cap of 100 and 90 bytes written, 10 more fit and 11 rotate. An empty file is never
  // rotated, so a line longer than the cap is still written.
  if (file_.is_open() && size_ + text.size() > max_bytes_ && size_ > 0) rotate();
  if (!file_.is_open()) return;
  auto written = file_.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!written) {
    if (!reported_) platform::write_stderr("kelo-server: cannot write the log: " + written.error().text + "\n");
    reported_ = true;
    return;
  }
  size_ += text.size();
}

}  // namespace kelo::server
