#include "front/http_server.hpp"

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/canonical.hpp"
#include "core/ed25519.hpp"
#include "core/text.hpp"
#include "front/access_log.hpp"
#include "front/proxy_protocol.hpp"
#include "front/work_pool.hpp"
#include "metrics/metrics.hpp"
#include "platform/platform.hpp"
#include "protocol/contract.hpp"
#include "service/data_dir.hpp"
#include "service/file_cache.hpp"
#include "service/files.hpp"
#include "service/form.hpp"
#include "service/readiness.hpp"
#include "service/service.hpp"
#include "service/signing_key.hpp"
#include "service/tls_cert.hpp"
#include "storage/deadline.hpp"
#include "storage/open_storage.hpp"

namespace kelo::server {

namespace c = contract;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;

namespace {

constexpr auto nothrow = net::as_tuple(net::use_awaitable);
constexpr const char* MSG_BUSY = "请求过于频繁，请稍后再试";
// How long a refused client may go on sending before its connection is closed
// (so that the refusal is read rather than lost to a reset).
constexpr std::chrono::milliseconds LINGER_TIME{1000};
constexpr std::size_t LINGER_BYTES = 64 * 1024;
// How long a cached health answer is served before the releases are looked at again.
constexpr std::chrono::milliseconds HEALTH_RECHECK{1000};
// How long a request may wait for storage, counted from the moment its work
// is queued; then it is refused (signed) rather than left waiting.
constexpr std::chrono::milliseconds REQUEST_DEADLINE{8000};
constexpr const char* MSG_UNAVAILABLE = "服务暂不可用，请稍后再试";
// The readiness route a load balancer checks (outside the API).
constexpr std::string_view READY_PATH = "/ready";

struct ServedFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string sha256;
  std::int64_t modified_at = 0;  // 0: no Last-Modified
  std::string content_type;
  bool private_copy = false;  // ticketed: never cached by intermediaries
};

// Open connections in all and per source address.
struct ConnectionCounts {
  std::mutex mutex;
  std::unordered_map<std::string, std::size_t> per_address;
  std::size_t total = 0;
};

// One connection's place in the counts, given back when it ends.
class Slot {
 public:
  Slot() = default;
  explicit Slot(ConnectionCounts* counts) : counts_(counts) {}
  Slot(Slot&& other) noexcept : counts_(std::exchange(other.counts_, nullptr)), address_(std::move(other.address_)) {}
  Slot& operator=(Slot&&) = delete;
  Slot(const Slot&) = delete;
  ~Slot() {
    if (counts_ == nullptr) return;
    const std::lock_guard lock(counts_->mutex);
    --counts_->total;
    if (!address_.empty()) {
      auto it = counts_->per_address.find(address_);
      if (it != counts_->per_address.end() && --it->second == 0) counts_->per_address.erase(it);
    }
    metrics::add_open_connections(-1);
  }

  // Counts the connection for `address`; false when that address holds `cap` already.
  [[nodiscard]] bool bind_address(const std::string& address, std::size_t cap) {
    const std::lock_guard lock(counts_->mutex);
    std::size_t& held = counts_->per_address[address];
    if (held >= cap) {
      if (held == 0) counts_->per_address.erase(address);
      return false;
    }
    ++held;
    address_ = address;
    return true;
  }

 private:
  ConnectionCounts* counts_ = nullptr;
  std::string address_;
};

std::optional<Slot> admit(ConnectionCounts& counts, std::size_t cap) {
  const std::lock_guard lock(counts.mutex);
  if (counts.total >= cap) return std::nullopt;
  ++counts.total;
  metrics::add_open_connections(1);
  return Slot(&counts);
}

// A signed answer ready to send.
struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<http::field, std::string>> headers;
};

struct HealthCache {
  std::mutex mutex;
  Reply reply;
  std::string body;
  std::chrono::steady_clock::time_point checked;
  bool refreshing = false;
};

}  // namespace

struct RunningServer::State {
  ServeOptions options;
  FrontLimits limits;
  DataDir dir;
  Profile profile;
  Ed25519KeyPair key;
  std::string tls_key_pem;  // from the checks until the TLS context holds the key (wiped then)
  std::unique_ptr<Storage> storage;
  std::unique_ptr<Service> service;
  std::unique_ptr<FileCache> files;
  std::unique_ptr<Readiness> readiness;  // stops before the storage goes
  std::string ready_body;
  std::string unavailable_body;
  std::vector<std::pair<std::string, ServedFile>> fonts;  // server path, file
  std::vector<net::ip::address> trusted_proxies;
  std::unique_ptr<AccessLog> log;
  std::unordered_map<int, std::string> refusal_bodies;  // the front's own refusals, signed once
  std::string busy_body;
  HealthCache health;
  ConnectionCounts counts;
  std::unique_ptr<WorkPool> hashing;       // login, sign-up
  std::unique_ptr<WorkPool> storage_work;  // the other service calls
  std::unique_ptr<WorkPool> fills;         // cache fills, which may take long
  std::unique_ptr<ssl::context> tls;
  // Destroyed before everything above, taking the connections with it.
  std::unique_ptr<net::io_context> io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<tcp::acceptor> admin_acceptor;
  std::vector<std::thread> threads;
  int port = 0;
  int admin_port = -1;
  bool stopped = false;

  ~State() { std::ranges::fill(key.secret_key, 0); }
};

namespace {

using State = RunningServer::State;

std::string envelope_text(const Payload& payload, const Ed25519KeyPair& key) {
  nlohmann::json data = nlohmann::json::object();
  for (const auto& [name, value] : payload) data[name] = value;
  const auto sig = ed25519_sign(key, canonical_message(data));
  const nlohmann::json envelope = {{std::string(c::ENVELOPE_DATA), data}, {std::string(c::ENVELOPE_SIG), to_hex(sig)}};
  return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Answer signed_answer(const State& s, const Reply& reply) {
  Answer answer{reply.status, envelope_text(reply.data, s.key), {}};
  if (reply.status == 429)
    answer.headers.emplace_back(http::field::retry_after, std::to_string(retry_after_seconds(reply)));
  return answer;
}

std::string status_message(int status) {
  switch (status) {
    case 400: return "请求格式无效";
    case 404: return "接口不存在";
    case 405: return "请求方法不支持";
    case 413: return "请求过大";
    case 414: return "请求地址过长";
    case 415: return "请求格式无效";
    case 416: return "请求的下载范围无效";
    case 431: return "请求头过大";
    default: break;
  }
  if (status >= 500) return "服务器内部错误，请稍后再试";
  return "请求无效 (HTTP " + std::to_string(status) + ")";
}

Answer front_refusal(const State& s, int status) {
  auto it = s.refusal_bodies.find(status);
  if (it != s.refusal_bodies.end()) return Answer{status, it->second, {}};
  return signed_answer(s, refusal(status, status_message(status)));
}

Answer busy_refusal(const State& s) { return Answer{429, s.busy_body, {{http::field::retry_after, "1"}}}; }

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
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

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
    return {ByteRange::Kind::Part, size - std::min(*suffix, size), size - 1};
  }
  auto first = parse_decimal(from);
  if (!first) return whole;
  std::uint64_t last = size - 1;
  if (!to.empty()) {
    auto end = parse_decimal(to);
    if (!end || *end < *first) return whole;
    last = std::min(*end, size - 1);
  }
  if (*first >= size) return {ByteRange::Kind::Unsatisfiable};
  return {ByteRange::Kind::Part, *first, last};
}

int select_http11(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in, unsigned int in_len,
                  void*) {
  static constexpr unsigned char HTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_len, HTTP11, sizeof HTTP11, in, in_len) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// UTC, ISO 8601, for the access log.
std::string log_time() {
  using namespace std::chrono;
  return utc_iso8601(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

// Runs `job` on the pool and resumes on `executor` (the connection's own)
// with its result; nothing when the pool's queue is full. Not a coroutine
// itself: its caller names the job and the awaitable before awaiting them.
template <class T, class Job>
net::awaitable<std::optional<T>> on_pool(WorkPool& pool, const net::any_io_executor& executor, Job job) {
  return net::async_initiate<decltype(net::use_awaitable), void(std::optional<T>)>(
      [&pool, executor, job = std::move(job)](auto handler) mutable {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        const auto deadline = std::chrono::steady_clock::now() + REQUEST_DEADLINE;
        const bool queued = pool.try_submit([executor, shared, job, deadline]() mutable {
          std::optional<T> result;
          try {
            const StorageDeadline storage_deadline(deadline);
            result.emplace(job());
          } catch (const std::exception& e) {
            platform::write_stderr(std::string("kelo-server: request failed: ") + e.what() + "\n");
          }
          net::post(executor,
                    [shared, result = std::move(result)]() mutable { std::move (*shared)(std::move(result)); });
        });
        if (!queued) {
          metrics::count_refusal("pool_full");
          net::post(executor, [shared]() mutable { std::move (*shared)(std::optional<T>()); });
        }
      },
      net::use_awaitable);
}

// What one request was, for the log and the counters.
struct RequestRecord {
  std::string method = "-";
  std::string path = "-";
  std::string_view route = "other";
};

struct Connection {
  State& s;
  Stream stream;
  std::string address;
  Slot slot;
  beast::flat_buffer buffer;

  [[nodiscard]] beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream); }
};

void record(Connection& conn, const RequestRecord& request, int status) {
  metrics::count_request(request.route, status);
  if (!conn.s.options.access_log) return;
  conn.s.log->write(log_time() + " " + conn.address + " " + request.method + " " + request.path + " " +
                    std::to_string(status));
}

// Arguments of the coroutines below are references to the caller's named
// objects: the caller awaits at once, so they outlive the call.
net::awaitable<bool> send_answer(Connection& conn, const RequestRecord& request, Answer& answer, bool keep_alive) {
  record(conn, request, answer.status);
  http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  bool has_cache_control = false;
  for (const auto& [field, value] : answer.headers) {
    has_cache_control = has_cache_control || field == http::field::cache_control;
    res.set(field, value);
  }
  if (!has_cache_control) res.set(http::field::cache_control, "no-store");
  res.keep_alive(keep_alive);
  res.body() = std::move(answer.body);
  res.prepare_payload();
  conn.tcp().expires_after(conn.s.limits.write_timeout);
  auto [ec, n] = co_await http::async_write(conn.stream, res, nothrow);
  co_return !ec && keep_alive;
}

net::awaitable<bool> send_refusal(Connection& conn, const RequestRecord& request, int status, bool keep_alive) {
  Answer answer = front_refusal(conn.s, status);
  co_return co_await send_answer(conn, request, answer, keep_alive);
}

net::awaitable<bool> send_reply(Connection& conn, const RequestRecord& request, const Reply& reply, bool keep_alive) {
  Answer answer = signed_answer(conn.s, reply);
  co_return co_await send_answer(conn, request, answer, keep_alive);
}

// After a refusal sent before the request was read to its end: stop sending,
// take (and drop) what the client still sends for a moment, then close.
net::awaitable<void> linger_close(Connection& conn) {
  beast::error_code ignored;
  conn.tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
  conn.tcp().expires_after(LINGER_TIME);
  std::array<char, 4096> sink{};
  std::size_t drained = 0;
  while (drained < LINGER_BYTES) {
    auto [ec, n] = co_await conn.tcp().async_read_some(net::buffer(sink), nothrow);
    if (ec) break;
    drained += n;
  }
  conn.tcp().close();
}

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
  const auto range_header = req.find(http::field::range);
  const ByteRange range = range_header != req.end() ? parse_range(std::string_view(range_header->value()), served.size)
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
  res.set(http::field::content_type, served.content_type);
  for (auto& [field, value] : headers) res.set(field, value);
  if (status == 206) {
    res.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                            "/" + std::to_string(served.size));
  }
  res.content_length(length);
  res.keep_alive(keep_alive);
  record(conn, request, status);
  http::response_serializer<http::empty_body> serializer{res};
  conn.tcp().expires_after(s.limits.progress_timeout);
  auto [head_error, head_bytes] = co_await http::async_write_header(conn.stream, serializer, nothrow);
  if (head_error) co_return false;
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(DOWNLOAD_PIECE, length)));
  std::uint64_t sent = 0;
  while (sent < length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - sent));
    auto n = opened->read_at(range.first + sent, std::span<std::uint8_t>(piece.data(), want));
    if (!n || *n == 0) co_return false;  // the file shrank: end the connection
    // Every piece must leave within the progress deadline: a reader that
    // stops is dropped instead of holding its connection open.
    conn.tcp().expires_after(s.limits.progress_timeout);
    auto [ec, written] = co_await net::async_write(conn.stream, net::buffer(piece.data(), *n), nothrow);
    metrics::add_bytes_served(written);
    if (ec) {
      if (ec == beast::error::timeout) metrics::count_refusal("slow_reader");
      co_return false;
    }
    sent += written;
  }
  co_return keep_alive;
}

bool is_api_path(std::string_view api) {
  return api == c::PATH_HEALTH || api == c::PATH_LOGIN || api == c::PATH_REGISTER || api == c::PATH_DOWNLOAD_PREPARE ||
         api == c::PATH_DOWNLOAD;
}

std::string_view route_name(std::string_view api) {
  if (api == c::PATH_HEALTH) return "health";
  if (api == c::PATH_LOGIN) return "login";
  if (api == c::PATH_REGISTER) return "register";
  if (api == c::PATH_DOWNLOAD_PREPARE) return "download_prepare";
  if (api == c::PATH_DOWNLOAD) return "download";
  return "other";
}

// The health answer is signed once and served from memory; at most once a
// second (and only when the pool has room) the releases are looked at again,
// and the answer is signed anew only when they changed.
net::awaitable<Answer> health_answer(State& s) {
  HealthCache& cache = s.health;
  {
    const std::lock_guard lock(cache.mutex);
    if (cache.refreshing || std::chrono::steady_clock::now() - cache.checked < HEALTH_RECHECK) {
      co_return Answer{cache.reply.status, cache.body, {}};
    }
    cache.refreshing = true;
  }
  auto job = [&s] { return handle_health(*s.service); };
  const net::any_io_executor executor = co_await net::this_coro::executor;
  auto pending = on_pool<Reply>(*s.storage_work, executor, std::move(job));
  std::optional<Reply> fresh = co_await std::move(pending);
  const std::lock_guard lock(cache.mutex);
  cache.refreshing = false;
  if (fresh) {
    cache.checked = std::chrono::steady_clock::now();
    if (fresh->status != cache.reply.status || fresh->data != cache.reply.data) {
      cache.reply = std::move(*fresh);
      cache.body = envelope_text(cache.reply.data, s.key);
    }
  }
  co_return Answer{cache.reply.status, cache.body, {}};
}

// A service call on the pool, its answer signed there too; the pool's
// refusal when it is full.
template <class Call>
net::awaitable<std::optional<Answer>> service_answer(State& s, WorkPool& pool, const net::any_io_executor& executor,
                                                     Call call) {
  return on_pool<Answer>(pool, executor, [&s, call = std::move(call)] { return signed_answer(s, call()); });
}

net::awaitable<bool> handle_post(Connection& conn, RequestRecord& request, const http::request<http::string_body>& req,
                                 std::string_view api, bool keep_alive) {
  State& s = conn.s;
  if (!is_api_path(api)) co_return co_await send_refusal(conn, request, 404, keep_alive);
  if (api == c::PATH_DOWNLOAD) co_return co_await send_refusal(conn, request, 405, keep_alive);
  if (!req.body().empty()) {
    const std::string_view type = req[http::field::content_type];
    const std::string_view media = trim_unicode_space(type.substr(0, type.find(';')));
    if (!equal_ignoring_ascii_case(media, c::FORM_CONTENT_TYPE)) {
      co_return co_await send_refusal(conn, request, 415, keep_alive);
    }
  }
  auto form = parse_form_strict(req.body());
  if (!form) co_return co_await send_refusal(conn, request, 400, keep_alive);
  if (api == c::PATH_HEALTH) {
    Answer health = co_await health_answer(s);
    co_return co_await send_answer(conn, request, health, keep_alive);
  }
  if (!s.readiness->ready()) {
    Answer unavailable{503, s.unavailable_body, {{http::field::retry_after, "5"}}};
    co_return co_await send_answer(conn, request, unavailable, keep_alive);
  }
  const Caller caller{conn.address};
  Service& service = *s.service;
  const net::any_io_executor executor = conn.stream.get_executor();
  net::awaitable<std::optional<Answer>> pending;
  if (api == c::PATH_REGISTER) {
    pending = service_answer(s, *s.hashing, executor,
                             [&service, form = *form, caller] { return handle_register(service, form, caller); });
  } else if (api == c::PATH_LOGIN) {
    pending = service_answer(s, *s.hashing, executor,
                             [&service, form = *form, caller] { return handle_login(service, form, caller); });
  } else {
    pending = service_answer(s, *s.storage_work, executor, [&service, form = *form, caller] {
      return handle_download_prepare(service, form, caller);
    });
  }
  std::optional<Answer> answer = co_await std::move(pending);
  if (!answer) answer = busy_refusal(s);
  co_return co_await send_answer(conn, request, *answer, keep_alive);
}

net::awaitable<bool> handle_get(Connection& conn, RequestRecord& request, const http::request<http::string_body>& req,
                                std::string_view path, std::string_view api, bool keep_alive) {
  State& s = conn.s;
  for (const auto& [server_path, file] : s.fonts) {
    if (path == server_path) {
      request.route = "font";
      co_return co_await send_file(conn, request, req, file, keep_alive);
    }
  }
  if (path == READY_PATH) {
    request.route = "ready";
    const bool ready = s.readiness->ready();
    Answer answer{ready ? 200 : 503, ready ? s.ready_body : s.unavailable_body, {}};
    co_return co_await send_answer(conn, request, answer, keep_alive);
  }
  if (api != c::PATH_DOWNLOAD) {
    co_return co_await send_refusal(conn, request, is_api_path(api) ? 405 : 404, keep_alive);
  }
  if (!s.readiness->ready()) {
    Answer unavailable{503, s.unavailable_body, {{http::field::retry_after, "5"}}};
    co_return co_await send_answer(conn, request, unavailable, keep_alive);
  }
  // The query is read as strictly as a form: exactly one member, `dl`.
  const std::string_view target = req.target();
  const std::size_t question = target.find('?');
  auto query = parse_form_strict(question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
  if (!query || query->size() != 1 || !query->contains(c::QUERY_DOWNLOAD_TICKET)) {
    const Reply bad_ticket = refusal(400, "下载票据格式无效，请重新登录");
    co_return co_await send_reply(conn, request, bad_ticket, keep_alive);
  }
  // The ticket is looked at, the file made ready (a cache fill, on a pool of
  // its own), and only then is one of the ticket's uses spent.
  using Checked = std::expected<DownloadGrant, Answer>;
  Service& service = *s.service;
  const std::string ticket = form_value(*query, c::QUERY_DOWNLOAD_TICKET);
  auto peek = [&s, &service, ticket]() -> Checked {
    auto grant = peek_download_ticket(service, ticket);
    if (!grant) return std::unexpected(signed_answer(s, grant.error()));
    return *grant;
  };
  auto peeking = on_pool<Checked>(*s.storage_work, conn.stream.get_executor(), std::move(peek));
  std::optional<Checked> peeked = co_await std::move(peeking);
  if (!peeked) {
    Answer busy = busy_refusal(s);
    co_return co_await send_answer(conn, request, busy, keep_alive);
  }
  if (!*peeked) co_return co_await send_answer(conn, request, peeked->error(), keep_alive);
  // The local copy: in the data directory, or this server's cache of the
  // database's contents.
  using LocalFile = std::expected<std::filesystem::path, std::string>;
  auto find_local = [&s, f = (*peeked)->file] { return s.files->local_file(f); };
  auto finding = on_pool<LocalFile>(*s.fills, conn.stream.get_executor(), std::move(find_local));
  std::optional<LocalFile> local = co_await std::move(finding);
  if (!local) {
    Answer busy = busy_refusal(s);
    co_return co_await send_answer(conn, request, busy, keep_alive);
  }
  if (!*local) {
    Answer failed = signed_answer(s, internal_error(local->error()));
    co_return co_await send_answer(conn, request, failed, keep_alive);
  }
  auto spend = [&s, &service, ticket, caller = Caller{conn.address}]() -> Checked {
    auto grant = check_download_ticket(service, ticket, caller);
    if (!grant) return std::unexpected(signed_answer(s, grant.error()));
    return *grant;
  };
  auto spending = on_pool<Checked>(*s.storage_work, conn.stream.get_executor(), std::move(spend));
  std::optional<Checked> checked = co_await std::move(spending);
  if (!checked) {
    Answer busy = busy_refusal(s);
    co_return co_await send_answer(conn, request, busy, keep_alive);
  }
  if (!*checked) co_return co_await send_answer(conn, request, checked->error(), keep_alive);
  const ReleaseFile& f = (*checked)->file;
  if (f.sha256 != (*peeked)->file.sha256) {
    Answer failed = signed_answer(s, internal_error("release " + f.filename + " changed during a download"));
    co_return co_await send_answer(conn, request, failed, keep_alive);
  }
  const ServedFile served{**local,
                          f.size,
                          f.sha256,
                          f.modified_at,
                          f.kind == FileKind::Client ? "application/java-archive" : "application/octet-stream",
                          true};
  co_return co_await send_file(conn, request, req, served, keep_alive);
}

bool is_http_parse_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Refuses a request that broke the rules of the head or the body, and closes.
net::awaitable<bool> refuse_and_close(Connection& conn, const RequestRecord& request, int status,
                                      std::string_view kind) {
  metrics::count_refusal(kind);
  co_await send_refusal(conn, request, status, false);
  co_await linger_close(conn);
  co_return false;
}

// Reads and answers one request; false when the connection is to be closed.
net::awaitable<bool> serve_request(Connection& conn, bool last) {
  State& s = conn.s;
  const FrontLimits& limits = s.limits;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
  parser.body_limit(MAX_REQUEST_BODY);
  RequestRecord request;
  auto [head_error, head_bytes] = co_await http::async_read_header(conn.stream, conn.buffer, parser, nothrow);
  if (head_error) {
    if (head_error == http::error::header_limit)
      co_return co_await refuse_and_close(conn, request, 431, "head_too_large");
    if (head_error == http::error::body_limit)
      co_return co_await refuse_and_close(conn, request, 413, "body_too_large");
    if (is_http_parse_error(head_error)) co_return co_await refuse_and_close(conn, request, 400, "bad_request");
    if (head_error == beast::error::timeout) metrics::count_refusal("head_timeout");
    co_return false;
  }
  auto& req = parser.get();
  request.method = std::string(req.method_string());
  request.path = loggable_path(req.target());
  const std::string_view target = req.target();
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string& base = s.profile.base_url.path;
  const std::string_view api = path.starts_with(base) ? path.substr(base.size()) : std::string_view();
  request.route = route_name(api);

  if (static_cast<std::size_t>(std::distance(req.begin(), req.end())) > limits.max_header_fields) {
    co_return co_await refuse_and_close(conn, request, 431, "too_many_fields");
  }
  // One way to frame a body only: a single Content-Length holding a single
  // number, or chunked alone.
  const auto lengths = req.count(http::field::content_length);
  const bool has_transfer_encoding = req.count(http::field::transfer_encoding) > 0;
  if (lengths > 1 || (lengths == 1 && req[http::field::content_length].find(',') != std::string_view::npos) ||
      (has_transfer_encoding && (lengths > 0 || !parser.chunked()))) {
    co_return co_await refuse_and_close(conn, request, 400, "bad_framing");
  }
  if (!parser.is_done()) {
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      conn.tcp().expires_after(limits.write_timeout);
      auto [ec, n] = co_await http::async_write(conn.stream, go_on, nothrow);
      if (ec) co_return false;
    }
    conn.tcp().expires_after(limits.body_timeout);
    auto [body_error, body_bytes] = co_await http::async_read(conn.stream, conn.buffer, parser, nothrow);
    if (body_error) {
      if (body_error == http::error::body_limit)
        co_return co_await refuse_and_close(conn, request, 413, "body_too_large");
      if (is_http_parse_error(body_error)) co_return co_await refuse_and_close(conn, request, 400, "bad_request");
      if (body_error == beast::error::timeout) metrics::count_refusal("body_timeout");
      co_return false;
    }
  }
  const bool keep_alive = req.keep_alive() && !last;
  if (req.method() == http::verb::post) co_return co_await handle_post(conn, request, req, api, keep_alive);
  if (req.method() == http::verb::get) co_return co_await handle_get(conn, request, req, path, api, keep_alive);
  const bool known = is_api_path(api) || std::ranges::any_of(s.fonts, [&](const auto& f) { return f.first == path; });
  co_return co_await send_refusal(conn, request, known ? 405 : 404, keep_alive);
}

// The header a trusted proxy puts first; the address it vouches for becomes
// the caller's (LOCAL: the proxy's own checks keep the proxy's address).
net::awaitable<bool> read_proxy_header(Connection& conn) {
  std::array<std::uint8_t, PROXY_FIXED_BYTES> fixed{};
  auto [ec, n] = co_await net::async_read(conn.tcp(), net::buffer(fixed), nothrow);
  if (ec) co_return false;
  auto length = proxy_header_length(fixed);
  if (!length) co_return false;
  std::vector<std::uint8_t> rest(*length);
  auto [rest_error, rest_bytes] = co_await net::async_read(conn.tcp(), net::buffer(rest), nothrow);
  if (rest_error) co_return false;
  auto address = proxy_source_address(fixed, rest);
  if (!address) co_return false;
  if (!address->empty()) conn.address = std::move(*address);
  co_return true;
}

net::awaitable<void> session(State& s, tcp::socket socket, Slot slot, std::string address, bool via_proxy) {
  Connection conn{s, Stream(std::move(socket), *s.tls), std::move(address), std::move(slot),
                  beast::flat_buffer(s.limits.max_head_bytes + MAX_REQUEST_BODY + 4096)};
  const FrontLimits& limits = s.limits;
  // One deadline for the PROXY header, the handshake and the first request head.
  conn.tcp().expires_after(limits.head_timeout);
  if (via_proxy && !co_await read_proxy_header(conn)) {
    metrics::count_refusal("proxy_header");
    co_return;
  }
  if (!conn.slot.bind_address(conn.address, limits.connections_per_address)) {
    metrics::count_refusal("connections_per_address");
    co_return;
  }
  auto [handshake_error] = co_await conn.stream.async_handshake(ssl::stream_base::server, nothrow);
  if (handshake_error) {
    metrics::count_refusal(handshake_error == beast::error::timeout ? "head_timeout" : "tls_handshake");
    co_return;
  }
  for (std::size_t served = 0; served < limits.requests_per_connection; ++served) {
    if (served > 0) {
      if (conn.buffer.size() == 0) {
        conn.tcp().expires_after(limits.idle_timeout);
        auto [ec, n] = co_await conn.stream.async_read_some(conn.buffer.prepare(2048), nothrow);
        if (ec) co_return;
        conn.buffer.commit(n);
      }
      conn.tcp().expires_after(limits.head_timeout);
    }
    if (!co_await serve_request(conn, served + 1 == limits.requests_per_connection)) co_return;
  }
}

net::ip::address plain_address(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address;
}

net::awaitable<void> accept_loop(State& s, std::size_t total_cap) {
  for (;;) {
    const auto strand = net::make_strand(*s.io);
    auto [ec, socket] = co_await s.acceptor->async_accept(strand, nothrow);
    if (ec) {
      if (!s.acceptor->is_open() || ec == net::error::operation_aborted) co_return;
      // Out of file descriptors or a connection that died in the queue: wait a moment.
      const net::any_io_executor executor = co_await net::this_coro::executor;
      net::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(nothrow);
      continue;
    }
    beast::error_code peer_error;
    const auto peer = plain_address(socket.remote_endpoint(peer_error).address());
    if (peer_error) continue;
    // Refused at once, never queued: the client sees its connection closed.
    auto slot = admit(s.counts, total_cap);
    if (!slot) {
      metrics::count_refusal("connections_total");
      continue;
    }
    const bool via_proxy = std::ranges::find(s.trusted_proxies, peer) != s.trusted_proxies.end();
    socket.set_option(tcp::no_delay(true), peer_error);
    auto executor = socket.get_executor();
    std::string address = peer.to_string();
    net::co_spawn(executor, session(s, std::move(socket), std::move(*slot), std::move(address), via_proxy),
                  [](const std::exception_ptr& error) {
                    if (!error) return;
                    try {
                      std::rethrow_exception(error);
                    } catch (const std::exception& e) {
                      platform::write_stderr(std::string("kelo-server: connection failed: ") + e.what() + "\n");
                    } catch (...) {
                    }
                  });
  }
}

// The admin listener: plain HTTP, one request per connection, GET /metrics.
net::awaitable<void> admin_session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(std::chrono::seconds(5));
  beast::flat_buffer buffer(8192);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(4096);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, nothrow);
  if (ec) co_return;
  const auto& req = parser.get();
  const bool metrics_page = req.method() == http::verb::get && req.target() == "/metrics";
  http::response<http::string_body> res{metrics_page ? http::status::ok : http::status::not_found, 11};
  res.set(http::field::content_type, metrics_page ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain");
  res.body() = metrics_page ? metrics::prometheus_text() : std::string("not found\n");
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(stream, res, nothrow);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

net::awaitable<void> admin_loop(State& s) {
  for (;;) {
    const auto strand = net::make_strand(*s.io);
    auto [ec, socket] = co_await s.admin_acceptor->async_accept(strand, nothrow);
    if (ec) {
      if (!s.admin_acceptor->is_open() || ec == net::error::operation_aborted) co_return;
      const net::any_io_executor executor = co_await net::this_coro::executor;
      net::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(nothrow);
      continue;
    }
    auto executor = socket.get_executor();
    net::co_spawn(executor, admin_session(std::move(socket)), net::detached);
  }
}

// A key file's text, read only when the open file is private to its owner.
std::expected<std::string, std::string> read_private_key(const std::filesystem::path& path) {
  auto text = platform::read_owner_only_file(path);
  if (!text) return std::unexpected("cannot read " + platform::path_text(path) + ": " + text.error().text);
  if (!*text) return std::unexpected(platform::path_text(path) + " must be readable by its owner only (chmod 600)");
  return std::move(**text);
}

// Checks that the keys, certificate and fonts are the ones profile.json
// promises, so launchers built from it can trust what this server sends.
std::expected<void, std::string> check_data_dir(RunningServer::State& state) {
  auto profile = load_profile(state.dir);
  if (!profile) return std::unexpected(profile.error());
  state.profile = std::move(*profile);
  auto key_text = read_private_key(state.dir.signing_key());
  if (!key_text) return std::unexpected(key_text.error());
  auto tls_key = read_private_key(state.dir.tls_key());
  if (!tls_key) {
    std::ranges::fill(*key_text, '\0');
    return std::unexpected(tls_key.error());
  }
  state.tls_key_pem = std::move(*tls_key);
  auto key = signing_key_from_text(*key_text, platform::path_text(state.dir.signing_key()));
  if (!key) return std::unexpected(key.error());
  state.key = *key;
  std::ranges::fill(key->secret_key, 0);
  if (to_hex(state.key.public_key) != state.profile.server_public_key) {
    return std::unexpected("signing.key does not belong to server_public_key in " +
                           platform::path_text(state.dir.profile()));
  }
  auto pem = platform::read_whole_file(state.dir.tls_certificate());
  if (!pem) {
    return std::unexpected("cannot read " + platform::path_text(state.dir.tls_certificate()) + ": " + pem.error().text);
  }
  auto fingerprint = certificate_fingerprint(*pem);
  if (!fingerprint)
    return std::unexpected(platform::path_text(state.dir.tls_certificate()) + ": " + fingerprint.error());
  if (*fingerprint != state.profile.pinned_cert_sha256) {
    return std::unexpected("tls.crt is not the certificate pinned by pinned_cert_sha256 in " +
                           platform::path_text(state.dir.profile()));
  }
  return {};
}

// The TLS context with the certificate and the key read by check_data_dir.
std::expected<std::unique_ptr<ssl::context>, std::string> tls_context(const DataDir& dir, const std::string& key_pem) {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = tls->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return std::unexpected(std::string("TLS 1.3 is not available"));
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle and half-open connections keep no read or write buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  const std::string cert = dir.tls_certificate().string();
  const std::string key = dir.tls_key().string();
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
    return std::unexpected("cannot load the certificate " + cert);
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!pkey || SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected("cannot load the TLS key " + key + " (or it does not match the certificate)");
  }
  SSL_CTX_set_alpn_select_cb(ctx, select_http11, nullptr);
  return tls;
}

std::expected<std::unique_ptr<tcp::acceptor>, std::string> listen_on(net::io_context& io, const std::string& host,
                                                                     int port) {
  const std::string where =
      port == 0 ? "cannot listen on " + host : "cannot listen on " + host + " port " + std::to_string(port);
  beast::error_code ec;
  tcp::resolver resolver(io);
  auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) return std::unexpected(where + " (not an address of this machine)");
  const tcp::endpoint endpoint = found.begin()->endpoint();
  auto acceptor = std::make_unique<tcp::acceptor>(io);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(where + " (in use, or not an address of this machine)");
  return acceptor;
}

// Room for the connection cap within the process's file limit (raised to its
// hard ceiling), leaving some for the database, the log and the files served.
std::size_t connection_ceiling(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  const auto room = limit.rlim_cur > 256 ? static_cast<std::size_t>(limit.rlim_cur - 256) / 2 : 16;
  return std::min(wanted, room);
}

}  // namespace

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

RunningServer::RunningServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

RunningServer::~RunningServer() { stop(); }

int RunningServer::port() const { return state_->port; }

int RunningServer::admin_port() const { return state_->admin_port; }

void RunningServer::stop() {
  State& s = *state_;
  if (s.stopped) return;
  s.stopped = true;
  s.io->stop();
  for (auto& thread : s.threads) {
    if (thread.joinable()) thread.join();
  }
  s.hashing->stop();
  s.storage_work->stop();
  s.fills->stop();
  beast::error_code ignored;
  s.acceptor->close(ignored);
  if (s.admin_acceptor) s.admin_acceptor->close(ignored);
}

std::expected<std::unique_ptr<RunningServer>, std::string> RunningServer::start(const ServeOptions& options) {
  platform::create_private_files();
  auto state = std::make_unique<State>();
  State& s = *state;
  s.options = options;
  s.limits = options.limits;
  s.dir = DataDir{options.data_dir};
  // The TLS key's text lives only until start returns.
  struct WipeKey {
    std::string& text;
    ~WipeKey() { OPENSSL_cleanse(text.data(), text.size()); }
  } wipe_tls_key{s.tls_key_pem};
  if (auto checked = check_data_dir(s); !checked) return std::unexpected(checked.error());
  if (auto made = platform::create_directories(s.dir.releases()); !made) {
    return std::unexpected("cannot create " + platform::path_text(s.dir.releases()) + ": " + made.error().text);
  }
  for (const std::string& text : options.trusted_proxies) {
    beast::error_code ec;
    const auto address = net::ip::make_address(text, ec);
    if (ec) return std::unexpected("trusted proxy \"" + text + "\" is not an IP address");
    s.trusted_proxies.push_back(plain_address(address));
  }
  if (options.log_file.empty()) {
    s.log = std::make_unique<AccessLog>();
  } else {
    auto log = AccessLog::open(options.log_file, options.log_file_bytes, options.log_files_kept);
    if (!log) return std::unexpected(log.error());
    s.log = std::move(*log);
  }
  auto storage = open_chosen_storage(s.dir.database(), options.database,
                                     DatabaseWait{options.database_wait, std::chrono::seconds(30)});
  if (!storage) return std::unexpected(storage.error());
  s.storage = std::move(*storage);
  s.files = std::make_unique<FileCache>(s.dir, *s.storage, options.cache_max);
  const std::int64_t started_at =
      options.clock
          ? options.clock()
          : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  auto fonts = local_font_files(s.dir, s.profile, *s.storage, *s.files, started_at);
  if (!fonts) return std::unexpected(fonts.error());
  if (s.storage->keeps_file_contents()) {
    auto tidying = s.files->start_tidying(referenced_digests(*s.storage, s.profile), options.cache_tidy_every);
    if (!tidying) return std::unexpected(tidying.error());
  }
  for (std::size_t i = 0; i < c::FONT_PATHS.size(); ++i) {
    const FontEntry& font = s.profile.fonts[i];
    s.fonts.emplace_back(std::string(c::FONT_PATHS[i].server_path),
                         ServedFile{(*fonts)[i], font.size, font.sha256, 0, "font/ttf", false});
  }
  s.service = std::make_unique<Service>(
      *s.storage, ServiceOptions{options.server_name, options.token_ttl, options.ticket_ttl, options.clock});
  s.service->limits = options.service_limits;
  for (const int status : {400, 404, 405, 413, 415, 416, 431}) {
    s.refusal_bodies[status] = envelope_text(refusal(status, status_message(status)).data, s.key);
  }
  s.busy_body = envelope_text(refusal(429, MSG_BUSY).data, s.key);
  s.unavailable_body = envelope_text(refusal(503, MSG_UNAVAILABLE).data, s.key);
  s.ready_body =
      envelope_text(Payload{{std::string(c::MEMBER_OK), "true"}, {std::string(c::MEMBER_MSG), "ready"}}, s.key);
  s.readiness = std::make_unique<Readiness>(*s.storage);
  s.health.reply = handle_health(*s.service);
  s.health.body = envelope_text(s.health.reply.data, s.key);
  s.health.checked = std::chrono::steady_clock::now();

  auto tls = tls_context(s.dir, s.tls_key_pem);
  if (!tls) return std::unexpected(tls.error());
  s.tls = std::move(*tls);
  s.io = std::make_unique<net::io_context>(static_cast<int>(std::max<std::size_t>(s.limits.io_threads, 1)));
  const int port = options.listen_port >= 0 ? options.listen_port : s.profile.base_url.port;
  auto acceptor = listen_on(*s.io, options.listen_host, port);
  if (!acceptor) return std::unexpected(acceptor.error());
  s.acceptor = std::move(*acceptor);
  s.port = s.acceptor->local_endpoint().port();
  if (options.admin_port >= 0) {
    auto admin = listen_on(*s.io, options.admin_host, options.admin_port);
    if (!admin) return std::unexpected("admin listener: " + admin.error());
    s.admin_acceptor = std::move(*admin);
    s.admin_port = s.admin_acceptor->local_endpoint().port();
  }
  s.hashing = std::make_unique<WorkPool>(s.limits.pool_threads, s.limits.pool_queue, true);
  s.storage_work = std::make_unique<WorkPool>(s.limits.storage_threads, s.limits.storage_queue, false);
  s.fills = std::make_unique<WorkPool>(2, 32, false);
  net::co_spawn(*s.io, accept_loop(s, connection_ceiling(s.limits.connections_total)), net::detached);
  if (s.admin_acceptor) net::co_spawn(*s.io, admin_loop(s), net::detached);
  for (std::size_t i = 0; i < std::max<std::size_t>(s.limits.io_threads, 1); ++i) {
    s.threads.emplace_back([&s] {
      for (;;) {
        try {
          s.io->run();
          return;
        } catch (const std::exception& e) {
          platform::write_stderr(std::string("kelo-server: ") + e.what() + "\n");
        }
      }
    });
  }
  return std::unique_ptr<RunningServer>(new RunningServer(std::move(state)));
}

}  // namespace kelo::server
