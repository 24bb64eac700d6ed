// Downloads and font files streamed from disk in pieces, with Range, ETag
// and Last-Modified; a reader that stops reading is dropped.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "core/text.hpp"
#include "front/front.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"

namespace kelo::server {

namespace {

// What one download sends at once, before it lets the I/O thread's other
// connections have their turn.
constexpr std::uint64_t DOWNLOAD_TURN = 1024 * 1024;

// Takes digits only: an empty text, a sign, a space or a value past 64 bits, such as
// 18446744073709551616, gives nullopt, which parse_range treats as a form to ignore.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char ch) { return ch >= '0' && ch <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One byte range of a Range header. Several ranges, other units or a form we
// do not read are ignored (the whole file is sent); a range that starts past
// the end cannot be served.
struct ByteRange {
  enum class Kind { Whole, Part, Unsatisfiable } kind = Kind::Whole;
  // Both ends are inclusive offsets, so 0 to 499 is 500 bytes.
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// `size` must not be 0, or size - 1 would wrap around; send_file turns empty files away before it
// calls this.
ByteRange parse_range(std::string_view header, std::uint64_t size) {
  ByteRange whole{ByteRange::Kind::Whole, 0, size - 1};
  header = trim_unicode_space(header);
  if (header.size() < 6 || !equal_ignoring_ascii_case(header.substr(0, 6), "bytes=")) return whole;
  const std::string_view range_text = trim_unicode_space(header.substr(6));
  const std::size_t dash = range_text.find('-');
  if (dash == std::string_view::npos || range_text.find(',') != std::string_view::npos) return whole;
  const std::string_view from = range_text.substr(0, dash);
  const std::string_view to = range_text.substr(dash + 1);
  if (from.empty()) {  // the last N bytes
    auto suffix = parse_decimal(to);
    if (!suffix) return whole;
    if (*suffix == 0) return {ByteRange::Kind::Unsatisfiable};
    // For a file of 2000 bytes, "bytes=-500" gives 1500 to 1999. A suffix longer than the file is
    // cut to its size: "bytes=-9000" gives 0 to 1999, still sent as a part with 206.
    return {ByteRange::Kind::Part, size - std::min(*suffix, size), size - 1};
  }
  auto first = parse_decimal(from);
  if (!first) return whole;
  std::uint64_t last = size - 1;
  if (!to.empty()) {
    auto end = parse_decimal(to);
    // A reversed range such as 500-100 is ignored, not refused, and this is settled before the
    // start is held against the size: 5000-4000 on a file of 2000 bytes sends the whole file.
    if (!end || *end < *first) return whole;
    last = std::min(*end, size - 1);
  }
  // Must stay ahead of the Part below: with 2000 bytes, 2000-2100 has its end cut to 1999, below
  // its start, and send_file's length would come out as 0.
  if (*first >= size) return {ByteRange::Kind::Unsatisfiable};
  return {ByteRange::Kind::Part, *first, last};
}
// If-Range: an entity tag compared strongly with ours (a weak one never
// matches), or a date equal to the file's Last-Modified.
bool still_current(std::string_view validator, const ServedFile& served) {
  validator = trim_unicode_space(validator);
  if (validator.starts_with('"') || validator.starts_with("W/")) return validator == "\"" + served.sha256 + "\"";
  // The date is compared as text, not parsed, so the same moment in another date format does not
  // match and the whole file goes out.
  return served.modified_at > 0 && validator == http_date(served.modified_at);
}

}  // namespace

net::awaitable<bool> send_file(Connection& conn, const RequestRecord& request,
                               const http::request<http::string_body>& req, const ServedFile& served, bool keep_alive) {
  State& s = conn.s;
  auto opened = platform::File::open(served.path, platform::OpenMode::Read);
  if (!opened) {
    const Reply failed = internal_error("cannot open " + platform::path_text(served.path) + ": " + opened.error().text);
    co_return co_await send_reply(conn, request, failed, keep_alive);
  }
  auto info = opened->info();
  if (!info || info->size != served.size || served.size == 0) {
    const Reply failed =
        internal_error(platform::path_text(served.path) + " no longer has the size it was published with");
    co_return co_await send_reply(conn, request, failed, keep_alive);
  }
  // A Range counts only while an If-Range beside it still names this file.
  const auto range_header = req.find(http::field::range);
  const auto if_range = req.find(http::field::if_range);
  const bool current = if_range == req.end() || still_current(std::string_view(if_range->value()), served);
  const ByteRange range = range_header != req.end() && current
                              ? parse_range(std::string_view(range_header->value()), served.size)
                              : ByteRange{ByteRange::Kind::Whole, 0, served.size - 1};
  std::vector<std::pair<http::field, std::string>> headers{{http::field::accept_ranges, "bytes"},
                                                           {http::field::etag, "\"" + served.sha256 + "\""}};
  if (served.modified_at > 0) headers.emplace_back(http::field::last_modified, http_date(served.modified_at));
  if (served.private_copy) headers.emplace_back(http::field::cache_control, "private, no-store");
  if (range.kind == ByteRange::Kind::Unsatisfiable) {
    Answer answer = front_refusal(s, 416);
    answer.headers = std::move(headers);
    answer.headers.emplace_back(http::field::content_range, "bytes */" + std::to_string(served.size));
    co_return co_await send_answer(conn, request, answer, keep_alive);
  }
  const int status = range.kind == ByteRange::Kind::Part ? 206 : 200;
  const std::uint64_t length = range.last - range.first + 1;
  http::response<http::empty_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::server, s.server_header);
  res.set(http::field::content_type, served.content_type);
  for (auto& [field, value] : headers) res.set(field, value);
  if (status == 206) {
    res.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                            "/" + std::to_string(served.size));
  }
  res.content_length(length);
  keep_alive = keep_alive && !s.draining.load();
  res.keep_alive(keep_alive);
  record(conn, request, status);
  http::response_serializer<http::empty_body> serializer{res};
  conn.stream.expires_after(s.limits.progress_timeout);
  auto [head_error, head_bytes] = co_await http::async_write_header(conn.stream, serializer, nothrow);
  // The log shows what went out, also of a download that ended early.
  std::uint64_t sent = 0;
  const std::uint64_t head_sent = head_bytes;
  const auto logged = [&conn, &request, status, head_sent, &sent] {
    record_sent(conn, request, status, head_sent + sent);
  };
  if (head_error || request.head_only) {
    logged();
    co_return answered(conn, head_error, keep_alive);
  }
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(DOWNLOAD_PIECE, length)));
  // Pieces go out at once while the socket takes them, up to DOWNLOAD_TURN
  // bytes; then the connection waits its turn behind the thread's others.
  // A reader kept busy this way sleeps (and is woken) once a turn, not once
  // a record.
  std::uint64_t this_turn = 0;
  while (sent < length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - sent));
    auto n = opened->read_at(range.first + sent, std::span<std::uint8_t>(piece.data(), want));
    if (!n || *n == 0) {  // the file shrank: end the connection
      logged();
      co_return false;
    }
    // Every piece must leave within the progress deadline: a reader that
    // stops is dropped instead of holding its connection open.
    conn.stream.expires_after(s.limits.progress_timeout);
    beast::error_code ec;
    std::size_t written = 0;
    if (this_turn < DOWNLOAD_TURN) {
      written = conn.stream.write_now(net::buffer(piece.data(), *n), ec);
      if (ec == net::error::would_block) ec = {};
      this_turn += written;
    }
    if (!ec && written < *n) {
      auto [waited, rest] =
          co_await net::async_write(conn.stream, net::buffer(piece.data() + written, *n - written), nothrow);
      ec = waited;
      written += rest;
      this_turn = 0;
    }
    metrics::add_bytes_served(written);
    sent += written;
    if (ec) {
      if (ec == beast::error::timeout) metrics::count_refusal("slow_reader");
      logged();
      co_return false;
    }
  }
  logged();
  co_return answered(conn, {}, keep_alive);
}
std::string http_date(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds{unix_seconds}};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const weekday wd{day};
  const hh_mm_ss hms{t - day};
  static constexpr std::array<const char*, 7> DAYS{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> MONTHS{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", DAYS[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), MONTHS[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return text;
}

}  // namespace kelo::server
