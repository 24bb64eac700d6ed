// What the files of the HTTPS front share: the running server's state, one
// connection, a signed answer ready to send, and the steps each file offers
// the others (admission.cpp takes connections in, routes.cpp reads and
// answers requests, file_stream.cpp sends files, answers.cpp writes answers,
// admin_listener.cpp serves /metrics; tls_stream.hpp is the TLS on each
// connection's socket). Internal to server/front.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "front/access_log.hpp"
#include "front/http_server.hpp"
#include "front/tls_context.hpp"
#include "front/tls_stream.hpp"
#include "front/work_pool.hpp"
#include "metrics/metrics.hpp"
#include "node.hpp"
#include "platform/console.hpp"
#include "storage/deadline.hpp"

namespace kelo::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

inline constexpr auto nothrow = net::as_tuple(net::use_awaitable);

struct ServedFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string sha256;
  std::int64_t modified_at = 0;  // 0: no Last-Modified
  std::string content_type;
  bool private_copy = false;  // ticketed: never cached by intermediaries
};

// Where a connection comes from, as a cap counts it: its source (an IPv4
// address, an IPv6 /64) or its network (an IPv4 /24, an IPv6 /56), as bytes;
// an IPv4 address mapped into IPv6 is that IPv4 address. A source that is no
// numeric address keeps its text (address_places).
struct PlaceKey {
  enum class Kind : std::uint8_t { None, V4, V6, Text };
  Kind kind = Kind::None;
  std::array<std::uint8_t, 16> bytes{};
  std::string text;
  [[nodiscard]] bool empty() const { return kind == Kind::None; }
  bool operator==(const PlaceKey&) const = default;
};
struct PlaceKeyHash {
  std::size_t operator()(const PlaceKey& key) const noexcept;
};

// One connection as the slot registry sees it. `raw` and `tls` (the stream
// before and after the TLS state is made) are set and read on the
// connection's own thread only; the rest is guarded by the registry's mutex.
struct Tenant : std::enable_shared_from_this<Tenant> {
  PlaceKey address_key;  // the per-address cap's key; empty until the address is known
  PlaceKey network_key;  // the /24 (IPv4) or /56 (IPv6) it belongs to
  bool busy = false;     // between a complete request head and its answer
  // Its place went to a newer connection: set under the counts' lock, and
  // read without it by the connection's own thread.
  std::atomic<bool> evicted = false;
  std::list<Tenant*>::iterator idle_at;
  bool idle_listed = false;
  net::any_io_executor executor;
  beast::tcp_stream* raw = nullptr;
  TlsStream* tls = nullptr;
  bool waiting_next = false;  // kept alive after an answer, waiting for the next request (own thread)
};

// Open connections in all, per source address and per network, and the idle
// ones (not serving a request) from the longest idle on: at a shared cap the
// longest idle gives its place to a new connection.
struct ConnectionCounts {
  std::mutex mutex;
  std::unordered_map<PlaceKey, std::size_t, PlaceKeyHash> per_address;
  std::unordered_map<PlaceKey, std::size_t, PlaceKeyHash> per_network;
  std::size_t total = 0;
  std::list<Tenant*> idle;
};

// One connection's place in the counts, given back when it ends (or when it
// is evicted, which closes it).
class Slot {
 public:
  Slot() = default;
  Slot(ConnectionCounts* counts, std::shared_ptr<Tenant> tenant) : counts_(counts), tenant_(std::move(tenant)) {}
  Slot(Slot&& other) noexcept = default;
  Slot& operator=(Slot&&) = delete;
  Slot(const Slot&) = delete;
  ~Slot();

  // Counts the connection for its source address and network. false when
  // the address holds `per_address` already, or the network `per_network`
  // and none of the network's connections is idle to give its place.
  [[nodiscard]] bool bind_address(const std::string& address, std::size_t per_address, std::size_t per_network);
  // Called on the connection's own thread once its stream exists; false when the
  // connection was evicted before.
  [[nodiscard]] bool attach(beast::tcp_stream& stream);
  [[nodiscard]] bool attach(TlsStream& stream);
  // Busy while a request is served; idle connections are the ones evicted.
  void set_busy(bool busy);
  // A request served at once, without the connection ever waiting busy: it
  // becomes the most recently idle.
  void touch();
  // Between an answer and the next request (on the connection's own thread):
  // what a stopping server closes.
  void waiting_next(bool waiting);

 private:
  ConnectionCounts* counts_ = nullptr;
  std::shared_ptr<Tenant> tenant_;
};

// A place for a new connection within `cap`; at the cap the longest idle
// connection is evicted for it. Nothing when all are busy.
[[nodiscard]] std::optional<Slot> admit(ConnectionCounts& counts, std::size_t cap,
                                        const net::any_io_executor& executor);

// A signed answer ready to send.
struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<http::field, std::string>> headers;
};

// An answer written out whole (head and body) once, for the connections
// that stay open and for the ones that close after it.
struct WrittenAnswer {
  int status = 200;
  std::shared_ptr<const std::string> keep_alive;
  std::shared_ptr<const std::string> closing;
};

// The signed health answer, served from memory and looked at again at most
// once a second.
struct HealthCache {
  std::mutex mutex;
  Reply reply;
  WrittenAnswer written;
  std::chrono::steady_clock::time_point checked;
  bool refreshing = false;
  // Read without the lock by requests answered at once, which serve a copy of
  // their own thread's: which answer is current (a number no other answer in
  // the process has), and until when it is served without a look.
  std::atomic<std::uint64_t> version{0};
  std::atomic<std::chrono::steady_clock::rep> fresh_until{0};
};
// A look at the releases that ended at `now`: the answer is signed anew only
// when it changed.
void take_health(HealthCache& cache, Reply fresh, const Ed25519KeyPair& key, std::string_view server,
                 std::chrono::steady_clock::time_point now);

// The launcher versions this node knows, under which the launchers asking for
// tickets are counted (any other as "other", so the label stays bounded):
// those published, this build's own and the oldest the node serves. Looked up
// again at most every KNOWN_LAUNCHERS_FOR, on the storage pool.
inline constexpr std::chrono::seconds KNOWN_LAUNCHERS_FOR{30};
struct KnownLaunchers {
  std::mutex mutex;
  std::vector<std::string> versions;
  std::optional<std::chrono::steady_clock::time_point> looked_at;
};

// The load balancers that checked GET /ready lately (through a trusted
// proxy's connection, as HAProxy's checks with check-send-proxy come), and
// how many not-ready answers each got since the stop began: the port stays
// open until every one that checked within RECENT before the stop has seen
// the node not ready twice. Other looks at /ready (a start script, `check`,
// a monitor) are nothing to wait for.
struct ReadyChecks {
  static constexpr std::size_t KEPT = 16;
  static constexpr int NOT_READY_ANSWERS = 2;
  static constexpr std::chrono::seconds RECENT{30};
  struct Checker {
    std::string address;
    std::chrono::steady_clock::time_point first;  // a source first seen once the stop began is not waited for
    std::chrono::steady_clock::time_point last;
    int not_ready = 0;
  };
  std::mutex mutex;
  std::vector<Checker> checkers;
};

struct RunningServer::State {
  ServeOptions options;
  FrontLimits limits;
  std::unique_ptr<Node> node;
  std::vector<std::pair<std::string, ServedFile>> fonts;  // server path, file
  std::vector<net::ip::address> trusted_proxies;
  std::unique_ptr<AccessLog> log;
  std::unordered_map<int, std::string> refusal_bodies;  // the front's own refusals, signed once
  std::string busy_body;
  std::string ready_body;
  std::string unavailable_body;
  std::string server_header;  // this build and its storage schema (build_info.hpp)
  HealthCache health;
  KnownLaunchers known_launchers;
  ConnectionCounts counts;
  // Set once a stop begins: /ready answers not ready, every answer closes
  // its connection, and connections waiting for a next request are closed.
  std::atomic<bool> draining{false};
  ReadyChecks ready_checks;
  // The stop's steps, on the thread that drives it (RunningServer::drained).
  std::chrono::steady_clock::time_point drain_began;
  std::chrono::steady_clock::time_point hand_over_ends;
  std::chrono::steady_clock::time_point checks_let_go{};  // when the last checker saw two not-ready answers
  bool port_closed = false;
  std::atomic<int> admin_open{0};          // connections of the admin listener
  std::unique_ptr<WorkPool> hashing;       // login, sign-up
  std::unique_ptr<WorkPool> storage_work;  // the other service calls
  std::unique_ptr<WorkPool> fills;         // cache fills, which may take long
  std::vector<ThreadTls> tls;              // one per I/O thread
  // Destroyed before everything above, taking the connections with it. One
  // context per I/O thread: a connection lives on one thread from accept to
  // close, so its steps need no lock and never wait for another thread.
  std::vector<std::unique_ptr<net::io_context>> io;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> io_running;
  // One listening socket per I/O thread, all on the one port: the system
  // hands each new connection to one of them, and it lives on that thread.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::unique_ptr<std::atomic<std::uint64_t>>> accepted;  // per I/O thread
  std::unique_ptr<tcp::acceptor> admin_acceptor;
  std::vector<std::thread> threads;
  int port = 0;
  int admin_port = -1;
  bool stopped = false;
};

using State = RunningServer::State;

// Counts one GET /ready of a load balancer at `address`, answered ready or not.
void note_ready_check(State& s, const std::string& address, bool ready);

// What one request was, for the log and the counters.
struct RequestRecord {
  std::string method = "-";
  std::string path = "-";
  std::string_view route = "other";
  std::string launcher = "-";  // the version a ticket request sent, as logged
  // When its head was complete: its duration runs from here.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  bool head_only = false;  // a HEAD: answered as a GET would be, without the body
};

struct Connection {
  State& s;
  TlsStream stream;
  std::string address;
  Slot slot;
  beast::flat_buffer buffer;
  // An answer that closes the connection went out whole. Where the client
  // may still send (see end_connection), what it sends is taken and dropped
  // for a moment before the connection closes, so that the answer is read
  // rather than lost to a reset.
  bool linger = false;
  // The last request was read whole and asked for the connection to close
  // (Connection: close, or HTTP/1.0 without keep-alive): after it the client
  // sends nothing but its own close_notify, once it has read the answer.
  bool client_closes = false;
  bool via_proxy = false;  // began with a trusted proxy's PROXY header
};

// answers.cpp
[[nodiscard]] std::string envelope_text(const Payload& payload, const Ed25519KeyPair& key);
[[nodiscard]] Answer signed_answer(const State& s, const Reply& reply);
[[nodiscard]] std::string status_message(int status);
[[nodiscard]] Answer front_refusal(const State& s, int status);
[[nodiscard]] Answer busy_refusal(const State& s);
// Why a job on a pool gave no result.
enum class PoolFailure {
  Full,   // its queue (or the source's share of it) was full: the job never ran
  Threw,  // the job ended with an exception
};
// The answer to a request whose job gave no result: the signed rate refusal
// when the pool was full, a signed internal error when the job threw.
[[nodiscard]] Answer pool_refusal(const State& s, PoolFailure failure);
// While the node's database does not answer (signed once at start).
[[nodiscard]] Answer unavailable_refusal(const State& s);
// Counts an answer as it goes out.
void record(Connection& conn, const RequestRecord& request, int status);
// Once its last byte (of `bytes` in all) was handed to the socket, or the
// sending failed: its duration, and its line in the access log.
void record_sent(Connection& conn, const RequestRecord& request, int status, std::uint64_t bytes);
// `server`: the Server header's value (State::server_header).
[[nodiscard]] WrittenAnswer written_answer(const Answer& answer, std::string_view server);
// Writes what the socket takes now of `text` from `written` on (which it
// advances): would_block when the rest has to wait for room.
beast::error_code write_at_once(Connection& conn, const std::string& text, std::size_t& written);
// Arguments of the coroutines below are references to the caller's named
// objects: the caller awaits at once, so they outlive the call.
// The rest of `text` from `written` on (which it advances), waiting for room
// as long as the write deadline allows; whether the connection stays open.
net::awaitable<bool> finish_written(Connection& conn, const std::string& text, std::size_t& written, bool keep_alive);
net::awaitable<bool> send_answer(Connection& conn, const RequestRecord& request, Answer& answer, bool keep_alive);
net::awaitable<bool> send_written(Connection& conn, const RequestRecord& request, const WrittenAnswer& answer,
                                  bool keep_alive);
net::awaitable<bool> send_refusal(Connection& conn, const RequestRecord& request, int status, bool keep_alive);
net::awaitable<bool> send_reply(Connection& conn, const RequestRecord& request, const Reply& reply, bool keep_alive);
// Whether the connection stays open after an answer whose write ended with
// `ec`; an answer that closes it leaves it to linger.
bool answered(Connection& conn, const beast::error_code& ec, bool keep_alive);
// Ends a connection: close_notify (unless the stream ended badly), then,
// after an answer that closed it while the client may still send (it did
// not ask to close, or more of its bytes came behind the request), no more
// sending while what it sends is taken and dropped for a moment, then the
// close.
net::awaitable<void> end_connection(Connection& conn);

// file_stream.cpp
net::awaitable<bool> send_file(Connection& conn, const RequestRecord& request,
                               const http::request<http::string_body>& req, const ServedFile& served, bool keep_alive);

// routes.cpp: reads and answers one request; false when the connection is to be closed.
net::awaitable<bool> serve_request(Connection& conn, bool last);
// What /ready answers (and the metrics show): whether the node takes requests.
[[nodiscard]] bool node_ready(const State& s);
// The name a ticket request's launcher version is counted under: the version
// when the node knows it, else metrics::OTHER_LAUNCHER. Runs on the storage
// pool (it may look at the published launchers).
[[nodiscard]] std::string launcher_label(State& s, std::string_view version);

// A request taken and answered without waiting, when it can be; what is left.
struct AtOnce {
  enum class Outcome {
    Nothing,   // no byte of a request arrived (a record that carried none)
    NotDone,   // serve_request reads and answers it (what arrived is in the connection's buffer)
    Answered,  // and the connection stays open
    Close,     // answered or failed; the connection closes
    Writing,   // `text` is the answer, of which `written` bytes are out; the rest waits for room
  } outcome = Outcome::Nothing;
  std::shared_ptr<const std::string> text{};
  std::size_t written = 0;
  bool keep_alive = false;
  // Writing: the request, recorded as sent once the rest is out.
  RequestRecord request{};
  int status = 0;
};
[[nodiscard]] AtOnce serve_at_once(Connection& conn, bool last);

// admission.cpp
[[nodiscard]] net::ip::address plain_address(const net::ip::address& address);
// `tls`: the TLS context of the acceptor's I/O thread.
net::awaitable<void> accept_loop(State& s, tcp::acceptor& acceptor, std::atomic<std::uint64_t>& accepted, SSL_CTX* tls,
                                 OSSL_LIB_CTX* library);

// admin_listener.cpp
net::awaitable<void> admin_loop(State& s);

// How long a request may wait for storage, counted from the moment its work
// is queued; then it is refused (signed) rather than left waiting.
inline constexpr std::chrono::milliseconds REQUEST_DEADLINE{8000};

template <class T>
using PoolResult = std::expected<T, PoolFailure>;

// Runs a job and keeps what it gives, or Threw (logged) when it throws.
template <class T, class Job>
PoolResult<T> run_caught(Job& job, std::optional<std::chrono::steady_clock::time_point> deadline) {
  PoolResult<T> result(std::unexpect, PoolFailure::Threw);
  try {
    const StorageDeadline storage_deadline(deadline);
    result.emplace(job());
  } catch (const std::exception& e) {
    platform::write_stderr(std::string("kelo-server: request failed: ") + e.what() + "\n");
  } catch (...) {
    platform::write_stderr("kelo-server: request failed\n");
  }
  return result;
}

// Runs `job` on the pool and resumes on `executor` (the connection's own)
// with its result; Full when the pool's queue is full (or, for a job of a
// named source, when the source's share is), Threw when the job threw. Not a
// coroutine itself: its caller names the job and the awaitable before
// awaiting them.
template <class T, class Job>
net::awaitable<PoolResult<T>> on_pool(WorkPool& pool, const net::any_io_executor& executor, Job job,
                                      std::string source = {}) {
  return net::async_initiate<decltype(net::use_awaitable), void(PoolResult<T>)>(
      [&pool, executor, job = std::move(job), source = std::move(source)](auto handler) mutable {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto refuse = [executor, shared] {
          metrics::count_refusal("pool_full");
          net::post(executor,
                    [shared]() mutable { std::move (*shared)(PoolResult<T>(std::unexpect, PoolFailure::Full)); });
        };
        const auto deadline = std::chrono::steady_clock::now() + REQUEST_DEADLINE;
        auto run = [executor, shared, job, deadline]() mutable {
          PoolResult<T> result = run_caught<T>(job, deadline);
          net::post(executor,
                    [shared, result = std::move(result)]() mutable { std::move (*shared)(std::move(result)); });
        };
        if (!pool.try_submit(std::move(run), refuse, source)) refuse();
      },
      net::use_awaitable);
}

// A slot of the pool for `source` (WorkPool::try_reserve), once it is the
// source's turn; Full as on_pool.
inline net::awaitable<PoolResult<WorkPool::Slot>> pool_slot(WorkPool& pool, const net::any_io_executor& executor,
                                                            std::string source) {
  using Result = PoolResult<WorkPool::Slot>;
  return net::async_initiate<decltype(net::use_awaitable), void(Result)>(
      [&pool, executor, source = std::move(source)](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto refuse = [executor, shared] {
          metrics::count_refusal("pool_full");
          net::post(executor, [shared]() mutable { std::move (*shared)(Result(std::unexpect, PoolFailure::Full)); });
        };
        auto granted = [executor, shared](WorkPool::Slot slot) {
          net::post(executor,
                    [shared, slot = std::move(slot)]() mutable { std::move (*shared)(Result(std::move(slot))); });
        };
        if (!pool.try_reserve(granted, refuse, source)) refuse();
      },
      net::use_awaitable);
}

}  // namespace kelo::server
