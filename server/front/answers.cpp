// Signed answers and how they are written: the envelope, the front's own
// refusals, the access log line of each request, and the end of a
// connection (close_notify, and the lingering close after an answer that
// closes it).
#include <array>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/canonical.hpp"
#include "core/ed25519.hpp"
#include "core/text.hpp"
#include "front/front.hpp"
#include "protocol/contract.hpp"
#include "protocol/refusals.hpp"

namespace kelo::server {

namespace c = contract;

namespace {

// How long a refused client may go on sending before its connection is closed
// (so that the refusal is read rather than lost to a reset).
constexpr std::chrono::milliseconds LINGER_TIME{1000};
constexpr std::size_t LINGER_BYTES = 64 * 1024;
// How long the close_notify may wait for room in the socket.
constexpr std::chrono::milliseconds CLOSE_NOTIFY_TIME{1000};

}  // namespace

// The signature is made over the canonical text of data, not over the JSON written here. Invalid
// UTF-8 is replaced in this dump, where the library's default handler would throw.
std::string envelope_text(const Payload& payload, const Ed25519KeyPair& key) {
  nlohmann::json data = nlohmann::json::object();
  for (const auto& [name, value] : payload) data[name] = value;
  const auto sig = ed25519_sign(key, canonical_message(data));
  const nlohmann::json envelope = {{std::string(c::ENVELOPE_DATA), data}, {std::string(c::ENVELOPE_SIG), to_hex(sig)}};
  return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Signs anew on each call. A 429 also tells the client in Retry-After how many seconds to wait.
Answer signed_answer(const State& s, const Reply& reply) {
  Answer answer{reply.status, envelope_text(reply.data, s.node->key), {}};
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
  // All server errors share one text; any other unlisted status shows its number, so 418 ends in
  // "(HTTP 418)".
  if (status >= 500) return std::string(refusals::INTERNAL);
  return "请求无效 (HTTP " + std::to_string(status) + ")";
}

// A status with a prepared body is answered without signing again; the others are signed on the
// spot.
Answer front_refusal(const State& s, int status) {
  auto it = s.refusal_bodies.find(status);
  if (it != s.refusal_bodies.end()) return Answer{status, it->second, {}};
  return signed_answer(s, refusal(status, status_message(status)));
}

// Uses a body already held in the state, so turning a client away under load costs no signature.
Answer busy_refusal(const State& s) { return Answer{429, s.busy_body, {{http::field::retry_after, "1"}}}; }

Answer pool_refusal(const State& s, PoolFailure failure) {
  return failure == PoolFailure::Full ? busy_refusal(s) : front_refusal(s, 500);
}

Answer unavailable_refusal(const State& s) {
  return Answer{503, s.unavailable_body, {{http::field::retry_after, "5"}}};
}

namespace {

// UTC, ISO 8601, for the access log.
std::string log_time() {
  using namespace std::chrono;
  return utc_iso8601(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}
}  // namespace

void record(Connection& /*conn*/, const RequestRecord& request, int status) {
  metrics::count_request(request.route, status);
}

void record_sent(Connection& conn, const RequestRecord& request, int status, std::uint64_t bytes) {
  const auto took = std::chrono::steady_clock::now() - request.started;
  metrics::observe_request(request.route, took);
  if (!conn.s.options.access_log) return;
  conn.s.log->write(
      access_line(log_time(), conn.address, request.method, request.path, status, bytes, took, request.launcher));
}

namespace {

http::response<http::string_body> response_of(Answer& answer, bool keep_alive, std::string_view server) {
  http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
  res.set(http::field::server, server);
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
  return res;
}

std::shared_ptr<const std::string> written(Answer answer, bool keep_alive, std::string_view server) {
  std::ostringstream text;
  text << response_of(answer, keep_alive, server);
  return std::make_shared<const std::string>(std::move(text).str());
}

}  // namespace

WrittenAnswer written_answer(const Answer& answer, std::string_view server) {
  return WrittenAnswer{answer.status, written(answer, true, server), written(answer, false, server)};
}

bool answered(Connection& conn, const beast::error_code& ec, bool keep_alive) {
  if (ec) return false;
  // A client that sends on after an answer that closes must read that answer
  // before it sees the connection end.
  if (!keep_alive) conn.linger = true;
  return keep_alive;
}

// Writes until all is sent or an error comes, and leaves the progress in written. If the socket
// takes 600 of 1000 bytes and then would block, written is 600 and finish_written sends the
// remaining 400.
beast::error_code write_at_once(Connection& conn, const std::string& text, std::size_t& written) {
  beast::error_code ec;
  while (written < text.size() && !ec) written += conn.stream.write_now(net::buffer(text) + written, ec);
  return ec;
}

net::awaitable<bool> finish_written(Connection& conn, const std::string& text, std::size_t& written, bool keep_alive) {
  conn.stream.expires_after(conn.s.limits.write_timeout);
  auto [ec, n] = co_await net::async_write(conn.stream, net::buffer(text) + written, nothrow);
  written += n;
  co_return answered(conn, ec, keep_alive);
}

namespace {

// Writes a whole answer, at once while the socket takes it (most answers fit)
// and the rest as room comes; recorded as sent before the connection's next
// step, so that a node that stops right after an answer still logs it.
net::awaitable<bool> send_text(Connection& conn, const RequestRecord& request, int status, const std::string& text,
                               bool keep_alive) {
  std::size_t written = 0;
  const beast::error_code ec = write_at_once(conn, text, written);
  if (ec == net::error::would_block) {
    const bool open = co_await finish_written(conn, text, written, keep_alive);
    record_sent(conn, request, status, written);
    co_return open;
  }
  record_sent(conn, request, status, written);
  co_return answered(conn, ec, keep_alive);
}

// The head of a written answer, for a HEAD: what a GET gets, Content-Length
// included, without the body.
std::shared_ptr<const std::string> head_of(const std::string& text) {
  return std::make_shared<const std::string>(text.substr(0, text.find("\r\n\r\n") + 4));
}

}  // namespace

net::awaitable<bool> send_answer(Connection& conn, const RequestRecord& request, Answer& answer, bool keep_alive) {
  keep_alive = keep_alive && !conn.s.draining.load();
  const int status = answer.status;
  record(conn, request, status);
  std::shared_ptr<const std::string> text = written(std::move(answer), keep_alive, conn.s.server_header);
  if (request.head_only) text = head_of(*text);
  co_return co_await send_text(conn, request, status, *text, keep_alive);
}

net::awaitable<bool> send_written(Connection& conn, const RequestRecord& request, const WrittenAnswer& answer,
                                  bool keep_alive) {
  keep_alive = keep_alive && !conn.s.draining.load();
  record(conn, request, answer.status);
  std::shared_ptr<const std::string> text = keep_alive ? answer.keep_alive : answer.closing;
  if (request.head_only) text = head_of(*text);
  co_return co_await send_text(conn, request, answer.status, *text, keep_alive);
}

// The answer lives in this coroutine's frame, which lasts until send_answer, holding it by
// reference, is done.
net::awaitable<bool> send_refusal(Connection& conn, const RequestRecord& request, int status, bool keep_alive) {
  Answer answer = front_refusal(conn.s, status);
  co_return co_await send_answer(conn, request, answer, keep_alive);
}

net::awaitable<bool> send_reply(Connection& conn, const RequestRecord& request, const Reply& reply, bool keep_alive) {
  Answer answer = signed_answer(conn.s, reply);
  co_return co_await send_answer(conn, request, answer, keep_alive);
}

net::awaitable<void> end_connection(Connection& conn) {
  if (!conn.stream.is_open()) co_return;
  // The close_notify mostly fits in the socket at once: it goes out without
  // a round through the I/O thread's queue.
  beast::error_code notify_error;
  conn.stream.shutdown_now(notify_error);
  if (notify_error == net::error::would_block) {
    conn.stream.expires_after(CLOSE_NOTIFY_TIME);
    (void)co_await conn.stream.async_shutdown(nothrow);
  }
  // A client that asked to close, and whose bytes were all taken, sends no
  // more before it has read the answer: the close alone ends the connection
  // (with a FIN, as the socket holds nothing unread). Any other may still be
  // sending, and bytes left unread when the socket closes would turn the FIN
  // into a reset that can cost the client the answer. The socket is asked
  // (one ioctl) rather than judged by its last read: an answer that took
  // long to send, such as a download, leaves the client all that time to
  // send more behind its request.
  const bool may_send_more = !conn.client_closes || conn.buffer.size() != 0 || conn.stream.has_unread();
  if (conn.linger && may_send_more && conn.stream.is_open()) {
    beast::error_code ignored;
    conn.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    conn.stream.expires_after(LINGER_TIME);
    std::array<char, 4096> sink{};
    std::size_t drained = 0;
    while (drained < LINGER_BYTES) {
      auto [ec, n] = co_await conn.stream.async_read_raw(net::buffer(sink), nothrow);
      if (ec) break;
      drained += n;
    }
  }
  conn.stream.close();
}

}  // namespace kelo::server
