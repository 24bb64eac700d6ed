// The account server under attack, on loopback: each attacker connects from a
// loopback address of its own (127.0.0.2 and up) while the legitimate client
// stays on 127.0.0.1. Slow heads, idle and surplus connections, downloads that
// are never read, header bombs, absurd or ambiguous body lengths, ranges on API
// answers, forged log lines, PROXY headers from strangers and a full hashing
// queue must each end in a bounded, signed refusal or a closed connection,
// while health keeps answering. The client here reads strictly: HEAD answers,
// absolute targets, interim answers and TLS's close_notify are checked as a
// strict HTTP/1.1 client over TLS would see them. Deadlines are shortened so each test ends
// quickly; every wait is bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "postgres_fixture.hpp"
#include "protocol/contract.hpp"
#include "server_fixture.hpp"
#include "support/server_test_hooks.hpp"
#include "test_hooks.hpp"

namespace kelo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* PASSWORD = "correct horse";
constexpr const char* HEALTH = "/authapi/api/health";
constexpr const char* MSG_LOCKED = "登录失败次数过多，账号已锁定，请 15 分钟后再试";

// A TCP connection from a chosen loopback source address.
class Socket {
 public:
  Socket(const std::string& source, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    timeval wait{20, 0};  // no read or write blocks a test for longer
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  bool send_raw(std::string_view bytes) const {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // True when the server closed (or reset) the connection within `wait`;
  // whatever it sent before is read and dropped.
  [[nodiscard]] bool closed_within(std::chrono::milliseconds wait) const {
    const auto end = std::chrono::steady_clock::now() + wait;
    char sink[16384];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) > 0) {
        const ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
        continue;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
    }
  }

 private:
  int fd_ = -1;
};

struct RawResponse {
  int status = 0;
  std::string head;
  std::string body;
};

// TLS 1.3 over a Socket, with OpenSSL directly, so that the bytes sent are
// exactly the test's.
class TlsConnection {
 public:
  TlsConnection(const std::string& source, int port, std::string_view before_tls = {}) : socket_(source, port) {
    if (!socket_.connected()) return;
    if (!before_tls.empty() && !socket_.send_raw(before_tls)) return;
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_3_VERSION);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), socket_.fd());
    handshake_ok_ = SSL_connect(ssl_.get()) == 1;
    ERR_clear_error();
  }

  [[nodiscard]] bool ready() const { return handshake_ok_; }
  [[nodiscard]] const Socket& socket() const { return socket_; }

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const int n = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One response (head and a body of Content-Length bytes, or the head alone
  // for a HEAD); nothing when the connection ends first, or when what comes
  // is not a response head. Bytes after it are kept for the next response.
  // With `pause`, the reader stops for that long after every MiB it took.
  std::optional<RawResponse> read_response(bool head_only = false, std::chrono::milliseconds pause = {}) {
    char chunk[16384];
    std::size_t unpaused = 0;
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    for (int reads = 0; reads < 100000; ++reads) {
      if (head_end == std::string::npos) {
        if (pending_.size() >= 9 && !pending_.starts_with("HTTP/1.1 ")) return std::nullopt;
        head_end = pending_.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          const std::string lower = ascii_lower_copy(pending_.substr(0, head_end));
          const auto at = lower.find("\r\ncontent-length:");
          if (at != std::string::npos && !head_only) length = std::stoull(lower.substr(at + 17));
        }
      }
      if (head_end != std::string::npos && pending_.size() >= head_end + 4 + length) {
        RawResponse response;
        response.head = pending_.substr(0, head_end);
        response.status = std::stoi(response.head.substr(9, 3));
        response.body = pending_.substr(head_end + 4, length);
        pending_.erase(0, head_end + 4 + length);
        return response;
      }
      const int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
      if (n <= 0) {
        ERR_clear_error();
        return std::nullopt;
      }
      pending_.append(chunk, static_cast<std::size_t>(n));
      unpaused += static_cast<std::size_t>(n);
      if (pause.count() > 0 && unpaused >= (1U << 20)) {
        std::this_thread::sleep_for(pause);
        unpaused = 0;
      }
    }
    return std::nullopt;
  }

  // Sends a TLS key update (asking for the server's own, or not).
  bool update_keys(bool ask_back) {
    const bool sent =
        SSL_key_update(ssl_.get(), ask_back ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) == 1 &&
        SSL_do_handshake(ssl_.get()) == 1;
    ERR_clear_error();
    return sent;
  }

  enum class End { CloseNotify, WithoutCloseNotify, StillOpen, Data };
  // What the server does next within `wait`: ends the connection (with TLS's
  // close_notify or without), sends data, or nothing. Records that carry no
  // data (session tickets, key updates) are read and passed over.
  End end_within(std::chrono::milliseconds wait) {
    SSL_clear_mode(ssl_.get(), SSL_MODE_AUTO_RETRY);
    const auto until = std::chrono::steady_clock::now() + wait;
    char chunk[16384];
    for (int reads = 0; reads < 100000; ++reads) {
      if (SSL_pending(ssl_.get()) == 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{socket_.fd(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return End::StillOpen;
      }
      const int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
      if (n > 0) return End::Data;
      const int error = SSL_get_error(ssl_.get(), n);
      ERR_clear_error();
      if (error == SSL_ERROR_WANT_READ) continue;  // a record that carried no data
      return error == SSL_ERROR_ZERO_RETURN ? End::CloseNotify : End::WithoutCloseNotify;
    }
    return End::StillOpen;
  }

 private:
  static std::string ascii_lower_copy(std::string text) {
    for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
  }

  struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  Socket socket_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool handshake_ok_ = false;
  std::string pending_;  // read beyond the last response
};

std::string health_request(const std::string& extra_headers = "") {
  return std::string("POST ") + HEALTH + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n";
}

std::int64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return 0;
}

// PROXY protocol v2 header: TCP over IPv4 from `source`, or LOCAL.
std::string proxy_header(const std::optional<std::string>& source) {
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  if (!source) return header + std::string("\x20\x00\x00\x00", 4);
  header += std::string("\x21\x11\x00\x0c", 4);
  in_addr from{};
  in_addr to{};
  ::inet_pton(AF_INET, source->c_str(), &from);
  ::inet_pton(AF_INET, "127.0.0.1", &to);
  header.append(reinterpret_cast<const char*>(&from), 4);
  header.append(reinterpret_cast<const char*>(&to), 4);
  header += std::string("\x9c\x40\x01\xbb", 4);  // ports 40000 and 443
  return header;
}

// PROXY protocol v2 header: TCP over IPv6 from `source`.
std::string proxy_header_v6(const std::string& source) {
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  header += std::string("\x21\x21\x00\x24", 4);
  in6_addr from{};
  in6_addr to{};
  ::inet_pton(AF_INET6, source.c_str(), &from);
  ::inet_pton(AF_INET6, "::1", &to);
  header.append(reinterpret_cast<const char*>(&from), 16);
  header.append(reinterpret_cast<const char*>(&to), 16);
  header += std::string("\x9c\x40\x01\xbb", 4);
  return header;
}

class ServerAttack : public ServerTest {
 public:
  // Writes to connections the server closed must fail, not end the test.
  ServerAttack() { std::signal(SIGPIPE, SIG_IGN); }
  // Health from the legitimate client, signed and current.
  void expect_health(const std::string& versions = "1.21.11,1.21.1") const {
    const ApiAnswer answer = post("/api/health", "");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer["ok"], "true");
    EXPECT_EQ(answer["versions"], versions);
  }
  std::string metrics_text() const {
    httplib::Client admin("127.0.0.1", running->admin_port());
    admin.set_read_timeout(10);
    auto result = admin.Get("/metrics");
    return result && result->status == 200 ? result->body : std::string();
  }
};

// The rest of the test suite hashes at the smallest cost; this suite runs
// at the production cost, and an account signed up here is stored with it.
TEST_F(ServerAttack, PasswordsAreStoredAtTheProductionCost) {
  start();
  const ApiAnswer signed_up = register_account("costly", "costly-password");
  ASSERT_EQ(signed_up.status, 200) << signed_up["msg"];
  auto storage = open_storage();
  auto account = storage->find_account("costly");
  ASSERT_TRUE(account && *account) << (account ? "no account" : account.error());
  EXPECT_TRUE((*account)->password_hash.starts_with("$argon2id$v=19$m=65536,t=2,p=1$")) << (*account)->password_hash;
}

TEST_F(ServerAttack, SlowHeadsAreCutAtTheDeadlineWhileOthersAreServed) {
  publish_demo_releases();
  server::ServeOptions options;
  options.limits.head_timeout = 2s;
  start(options);
  constexpr int SLOW = 24;
  std::vector<std::unique_ptr<TlsConnection>> slow;
  for (int i = 0; i < SLOW; ++i) {
    slow.push_back(std::make_unique<TlsConnection>("127.0.0." + std::to_string(2 + i % 4), running->port()));
    ASSERT_TRUE(slow.back()->ready());
    ASSERT_TRUE(slow.back()->write(std::string("POST ") + HEALTH + " HTTP/1.1\r\n"));
  }
  // One header line per connection every 300 ms: the head never completes.
  std::vector<bool> cut(SLOW, false);
  int still_open = SLOW;
  for (int round = 0; round < 50 && still_open > 0; ++round) {
    if (round == 2) expect_health();
    for (int i = 0; i < SLOW; ++i) {
      if (!cut[i] &&
          (!slow[i]->write("X-Slow-" + std::to_string(round) + ": 1\r\n") || slow[i]->socket().closed_within(0ms))) {
        cut[i] = true;
        --still_open;
      }
    }
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(still_open, 0) << "slow heads still open after 15 s (the deadline is 2 s)";
  expect_health();
}

struct CapRow {
  const char* name;
  std::size_t per_address;
  std::size_t total;
};

TEST_F(ServerAttack, SurplusConnectionsAreClosedAtOnceAndIdleOnesAtTheDeadline) {
  publish_demo_releases();
  const CapRow rows[] = {{"per address", 8, 4096}, {"in all", 64, 8}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server::ServeOptions options;
    options.limits.connections_per_address = row.per_address;
    options.limits.connections_total = row.total;
    options.limits.head_timeout = 6s;
    start(options);
    // Twenty connections that never begin TLS.
    std::vector<std::unique_ptr<Socket>> idle;
    for (int i = 0; i < 20; ++i) {
      idle.push_back(std::make_unique<Socket>("127.0.0.6", running->port()));
      ASSERT_TRUE(idle.back()->connected());
    }
    int refused = 0;
    for (const auto& socket : idle) refused += socket->closed_within(300ms) ? 1 : 0;
    EXPECT_EQ(refused, 12);
    if (row.total > 20) expect_health();  // the cap per address leaves room for others
    // The held ones end at the head deadline, and the legitimate client gets in.
    int ended = 0;
    for (const auto& socket : idle) ended += socket->closed_within(10s) ? 1 : 0;
    EXPECT_EQ(ended, 20);
    expect_health();
    stop();
  }
}

struct CeilingRow {
  const char* name;
  bool tls;  // keep-alive connections between health requests; else silent TCP
};

TEST_F(ServerAttack, AtTheCeilingANewConnectionTakesTheLongestIdlePlace) {
  publish_demo_releases();
  const CeilingRow rows[] = {{"keep-alive between requests", true}, {"silent TCP", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server::ServeOptions options;
    options.limits.connections_per_address = 4;
    options.limits.connections_total = 16;
    options.limits.idle_timeout = 30s;
    options.limits.head_timeout = 30s;
    start(options);
    // Four addresses fill every slot, each connection asking for health now
    // and then (or never beginning TLS), so no deadline ends them.
    std::vector<std::unique_ptr<TlsConnection>> keepers;
    std::vector<std::unique_ptr<Socket>> silent;
    for (int i = 0; i < 16; ++i) {
      const std::string source = "127.0.0." + std::to_string(2 + i / 4);
      if (row.tls) {
        keepers.push_back(std::make_unique<TlsConnection>(source, running->port()));
        ASSERT_TRUE(keepers.back()->ready());
        ASSERT_TRUE(keepers.back()->write(health_request()));
        ASSERT_TRUE(keepers.back()->read_response());
      } else {
        silent.push_back(std::make_unique<Socket>(source, running->port()));
        ASSERT_TRUE(silent.back()->connected());
      }
      std::this_thread::sleep_for(10ms);  // an order of idleness
    }
    // The first connection asks again: it is the latest idle now, and the
    // next oldest go first.
    if (row.tls) {
      ASSERT_TRUE(keepers[0]->write(health_request()));
      ASSERT_TRUE(keepers[0]->read_response());
    }
    const int first_evicted = row.tls ? 1 : 0;
    // The legitimate client keeps two connections open and is then served
    // once more; each of its connections took the place of the longest idle
    // one, oldest first.
    std::vector<std::unique_ptr<TlsConnection>> kept;
    for (int i = 0; i < 2; ++i) {
      kept.push_back(std::make_unique<TlsConnection>("127.0.0.1", running->port()));
      ASSERT_TRUE(kept.back()->ready());
      ASSERT_TRUE(kept.back()->write(health_request()));
      ASSERT_TRUE(kept.back()->read_response());
    }
    expect_health();
    for (int i = 0; i < 16; ++i) {
      const Socket& socket = row.tls ? keepers[i]->socket() : *silent[i];
      const bool evicted = i >= first_evicted && i < first_evicted + 3;
      if (row.tls && evicted) {
        // Closed as every close the server chooses is: with close_notify.
        EXPECT_EQ(keepers[i]->end_within(2000ms), TlsConnection::End::CloseNotify) << "connection " << i;
        continue;
      }
      EXPECT_EQ(socket.closed_within(evicted ? 2000ms : 0ms), evicted) << "connection " << i;
    }
    // A busy connection keeps its place: the one still held answers.
    if (row.tls) {
      ASSERT_TRUE(keepers[15]->write(health_request()));
      EXPECT_TRUE(keepers[15]->read_response());
    }
    stop();
  }
}

TEST_F(ServerAttack, RequestsSentAheadOfTheirAnswersAreAnsweredInOrderUntilTheConnectionsLast) {
  publish_demo_releases();
  start();
  // A client that sends all the requests a connection may carry, one by one
  // and some together, before it reads any answer; every tenth is refused.
  TlsConnection conn("127.0.0.2", running->port());
  ASSERT_TRUE(conn.ready());
  const std::string wrong_method = std::string("GET ") + HEALTH + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const int total = static_cast<int>(server::FrontLimits{}.requests_per_connection);
  std::vector<int> expected;
  std::string together;
  for (int i = 0; i < total; ++i) {
    const bool wrong = i % 10 == 4;
    expected.push_back(wrong ? 405 : 200);
    const std::string request = wrong ? wrong_method : health_request();
    if (i < 40 || i >= 60) {
      ASSERT_TRUE(conn.write(request)) << "request " << i;
      continue;
    }
    together += request;
    if (i == 59) {
      ASSERT_TRUE(conn.write(together));
    }
  }
  for (int i = 0; i < total; ++i) {
    auto response = conn.read_response();
    ASSERT_TRUE(response) << "answer " << i;
    ASSERT_EQ(response->status, expected[i]) << "answer " << i;
    EXPECT_EQ(response->head.find("Connection: close") != std::string::npos, i + 1 == total) << "answer " << i;
    if (response->status == 200) {
      EXPECT_EQ(parse_answer(200, response->body)["ok"], "true");
    }
  }
  EXPECT_TRUE(conn.socket().closed_within(5s));
}

TEST_F(ServerAttack, ARequestThatArrivesWhileTheLastIsWorkedOnIsAnswered) {
  publish_demo_releases();
  server::ServeOptions options;
  options.limits.idle_timeout = 30s;  // a lost wake-up shows as no answer, not as a late one
  start(options);
  ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
  const std::string login_body = form({{"username", "steve"}, {"password", PASSWORD}});
  const std::string login =
      "POST /authapi/api/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(login_body.size()) + "\r\n\r\n" + login_body;
  TlsConnection conn("127.0.0.2", running->port());
  ASSERT_TRUE(conn.ready());
  // After a health answer given at once, a login; the next request comes
  // while the password is hashed, when the server reads nothing.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(conn.write(health_request()));
    auto health = conn.read_response();
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    ASSERT_TRUE(conn.write(login));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(conn.write(health_request()));
    auto logged_in = conn.read_response();
    ASSERT_TRUE(logged_in);
    EXPECT_EQ(logged_in->status, 200);
    auto next = conn.read_response();
    ASSERT_TRUE(next) << "the request sent during the login was never read";
    EXPECT_EQ(next->status, 200);
  }
}

TEST_F(ServerAttack, ANetworkHoldsItsShareOfConnectionsOnly) {
  publish_demo_releases();
  server::ServeOptions options;
  options.limits.connections_per_address = 4;
  options.limits.connections_per_network = 8;
  options.limits.head_timeout = 30s;
  start(options);
  // Two addresses of 127.0.0.0/24 fill the network's share.
  std::vector<std::unique_ptr<Socket>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<Socket>(i < 4 ? "127.0.0.2" : "127.0.0.3", running->port()));
    ASSERT_TRUE(held.back()->connected());
    std::this_thread::sleep_for(10ms);
  }
  // Another network is not touched by the share of this one.
  TlsConnection elsewhere("127.0.1.2", running->port());
  ASSERT_TRUE(elsewhere.ready());
  ASSERT_TRUE(elsewhere.write(health_request()));
  ASSERT_TRUE(elsewhere.read_response());
  for (const auto& socket : held) EXPECT_FALSE(socket->closed_within(0ms));
  // A third address of the full network takes its longest idle place.
  TlsConnection neighbour("127.0.0.4", running->port());
  ASSERT_TRUE(neighbour.ready());
  ASSERT_TRUE(neighbour.write(health_request()));
  ASSERT_TRUE(neighbour.read_response());
  EXPECT_TRUE(held[0]->closed_within(2000ms));
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(held[i]->closed_within(0ms)) << i;
}

TEST_F(ServerAttack, SilentConnectionsCostASocketNotABuffer) {
  publish_demo_releases();
  server::ServeOptions options;
  options.limits.head_timeout = 30s;
  start(options);
  expect_health();
  const std::int64_t before = resident_kib();
  // A thousand TCP connections from sixteen addresses in four networks that
  // never send a byte: each holds a socket until the head deadline.
  std::vector<std::unique_ptr<Socket>> silent;
  for (int i = 0; i < 1000; ++i) {
    silent.push_back(std::make_unique<Socket>(
        "127.0." + std::to_string(1 + i % 4) + "." + std::to_string(2 + (i / 4) % 4), running->port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  expect_health();
  for (const auto& socket : silent) EXPECT_FALSE(socket->closed_within(0ms));
  EXPECT_LT(resident_kib() - before, 24 * 1024) << "a thousand silent connections took more than 24 MiB";
}

struct SixRow {
  const char* vouched;
  bool admitted;
};

TEST_F(ServerAttack, TheCapPerAddressCountsAnIpv6SubscribersWholeNetwork) {
  publish_demo_releases();
  server::ServeOptions options;
  options.trusted_proxies = {"127.0.0.40"};
  options.limits.connections_per_address = 2;
  start(options);
  const SixRow rows[] = {
      {"2001:db8:0:1::1", true},
      {"2001:db8:0:1::2", true},
      {"2001:db8:0:1:ffff::3", false},  // the same /64: its cap is reached
      {"2001:db8:0:2::1", true},        // the next /64
  };
  std::vector<std::unique_ptr<TlsConnection>> held;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.vouched);
    held.push_back(std::make_unique<TlsConnection>("127.0.0.40", running->port(), proxy_header_v6(row.vouched)));
    EXPECT_EQ(held.back()->ready(), row.admitted);
  }
}

TEST_F(ServerAttack, DownloadsThatAreNeverReadAreDropped) {
  publish({"1.22", "kelo-big-1.22.jar", make_bytes(24 << 20, 7), std::nullopt});
  server::ServeOptions options;
  options.limits.progress_timeout = 1s;
  options.admin_port = 0;
  start(options);
  ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
  constexpr int READERS = 4;
  std::vector<std::unique_ptr<TlsConnection>> readers;
  for (int i = 0; i < READERS; ++i) {
    const std::string token = login_token("steve", PASSWORD);
    const std::string dl = prepare(token, "1.22")["dl"];
    ASSERT_EQ(dl.size(), 64U);
    readers.push_back(std::make_unique<TlsConnection>("127.0.0.8", running->port()));
    ASSERT_TRUE(readers.back()->ready());
    ASSERT_TRUE(readers.back()->write("GET /authapi/api/download?dl=" + dl + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  expect_health("1.22");
  std::this_thread::sleep_for(3s);  // well past the progress deadline
  expect_health("1.22");
  for (auto& reader : readers) {
    // Reading now finds the buffered part of the file and then the end.
    std::size_t received = 0;
    char chunk[65536];
    for (int i = 0; i < 4096; ++i) {
      const ssize_t n = ::recv(reader->socket().fd(), chunk, sizeof chunk, 0);
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
    EXPECT_LT(received, std::size_t{24} << 20);
  }
  EXPECT_NE(metrics_text().find("kelo_refusals_total{kind=\"slow_reader\"}"), std::string::npos);
}

TEST_F(ServerAttack, ReadersThatPauseGetEveryByteOfTheirRange) {
  // Readers that stop now and then fill their sockets while the server sends
  // a burst: its writes stop in the middle of a piece and of a record, and go
  // on from there when the reader takes more. All share one I/O thread, so
  // each waits its turn behind the others.
  const std::string jar = make_bytes(24 << 20, 9);
  publish({"1.22", "kelo-big-1.22.jar", jar, std::nullopt});
  server::ServeOptions options;
  options.limits.io_threads = 1;
  options.admin_port = 0;
  start(options);
  ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
  const std::size_t firsts[] = {0, 1, (5 << 20) + 12345, jar.size() - (3 << 20) - 1};
  std::vector<std::unique_ptr<TlsConnection>> readers;
  for (std::size_t i = 0; i < std::size(firsts); ++i) {
    const std::string dl = prepare(login_token("steve", PASSWORD), "1.22")["dl"];
    ASSERT_EQ(dl.size(), 64U);
    readers.push_back(std::make_unique<TlsConnection>("127.0.0." + std::to_string(20 + i), running->port()));
    ASSERT_TRUE(readers.back()->ready());
    const std::string range = firsts[i] == 0 ? "" : "Range: bytes=" + std::to_string(firsts[i]) + "-\r\n";
    ASSERT_TRUE(
        readers.back()->write("GET /authapi/api/download?dl=" + dl + " HTTP/1.1\r\nHost: x\r\n" + range + "\r\n"));
  }
  std::vector<std::optional<RawResponse>> answers(readers.size());
  {
    std::vector<std::jthread> reading;
    for (std::size_t i = 0; i < readers.size(); ++i) {
      reading.emplace_back(
          [&, i] { answers[i] = readers[i]->read_response(false, std::chrono::milliseconds(20 * i)); });
    }
  }
  for (std::size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE(firsts[i]);
    ASSERT_TRUE(answers[i]);
    EXPECT_EQ(answers[i]->status, firsts[i] == 0 ? 200 : 206);
    EXPECT_EQ(answers[i]->body.size(), jar.size() - firsts[i]);
    EXPECT_TRUE(answers[i]->body == std::string_view(jar).substr(firsts[i]));
  }
  expect_health("1.22");
}

struct HeadRow {
  const char* name;
  std::string request;
  int status;
};

TEST_F(ServerAttack, OversizedHeadsAndAmbiguousBodiesAreRefusedAtOnce) {
  publish_demo_releases();
  server::ServeOptions options;
  options.admin_port = 0;
  start(options);
  std::string thousand_fields;
  for (int i = 0; i < 1000; ++i) thousand_fields += "X-" + std::to_string(i) + ": b\r\n";
  std::string seventy_fields;
  for (int i = 0; i < 70; ++i) seventy_fields += "X-" + std::to_string(i) + ": b\r\n";
  const std::string login = "POST /authapi/api/login HTTP/1.1\r\nHost: x\r\n";
  const std::string form_type = "Content-Type: application/x-www-form-urlencoded\r\n";
  const HeadRow rows[] = {
      {"a thousand fields", health_request(thousand_fields), 431},
      {"seventy small fields", health_request(seventy_fields), 431},
      {"one huge field", health_request("X-Big: " + std::string(9000, 'a') + "\r\n"), 431},
      {"huge path", "GET /files/" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
      {"length of 10^18", login + form_type + "Content-Length: 1000000000000000000\r\n\r\n", 413},
      {"length over the API cap", login + form_type + "Content-Length: 8193\r\n\r\n", 413},
      {"two equal lengths", login + form_type + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nx=1&y", 400},
      {"two different lengths", login + form_type + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nx=1&y=", 400},
      {"a list of lengths", login + form_type + "Content-Length: 5, 5\r\n\r\nx=1&y", 400},
      {"chunked and a length", login + form_type + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       400},
      {"a length and gzip", login + form_type + "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\nx=1&y", 400},
      {"not HTTP", "HELLO\r\n\r\n", 400},
      {"no Host", std::string("POST ") + HEALTH + " HTTP/1.1\r\n" + form_type + "Content-Length: 0\r\n\r\n", 400},
      {"two Hosts", health_request("Host: 127.0.0.2\r\n"), 400},
      {"a folded field", health_request("X-Folded: a\r\n b\r\n"), 400},
      {"identity, then chunked", login + form_type + "Transfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked twice", login + form_type + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      // Refused at once: a server waiting for a CRLF CRLF would answer at the deadline.
      {"bare LF line ends", "GET /ready HTTP/1.1\nHost: x\n\n", 400},
      {"a bare LF among CRLFs", "GET /ready HTTP/1.1\r\nHost: x\nX-A: b\r\n\r\n", 400},
      {"an absolute target with user information", "GET https://user@127.0.0.1/ready HTTP/1.1\r\nHost: x\r\n\r\n", 400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TlsConnection conn("127.0.0.9", running->port());
    ASSERT_TRUE(conn.ready());
    ASSERT_TRUE(conn.write(row.request));
    auto response = conn.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, row.status);
    const ApiAnswer answer = parse_answer(response->status, response->body);
    EXPECT_EQ(answer["ok"], "false");
    EXPECT_NE(response->head.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(conn.socket().closed_within(5s));
  }
  // Sixteen bombs of a megabyte of header fields at once leave the memory
  // where it was.
  const std::int64_t before = resident_kib();
  std::string bomb = "POST /authapi/api/health HTTP/1.1\r\n";
  while (bomb.size() < (1 << 20)) bomb += "X-a: b\r\n";
  std::vector<std::thread> bombers;
  for (int i = 0; i < 16; ++i) {
    bombers.emplace_back([&, i] {
      TlsConnection conn("127.0.0." + std::to_string(10 + i), running->port());
      if (conn.ready()) (void)conn.write(bomb);
      (void)conn.socket().closed_within(5s);
    });
  }
  for (auto& bomber : bombers) bomber.join();
  EXPECT_LT(resident_kib() - before, 64 * 1024) << "resident memory grew by more than 64 MiB";
  expect_health();
  const std::string metrics = metrics_text();
  for (const char* kind : {"head_too_large", "too_many_fields", "body_too_large", "bad_framing", "bad_request"}) {
    EXPECT_NE(metrics.find("kelo_refusals_total{kind=\"" + std::string(kind) + "\"}"), std::string::npos) << kind;
  }
}

TEST_F(ServerAttack, RangeAppliesToFilesOnlyAndEveryApiRefusalIsSigned) {
  publish_demo_releases();
  start();
  ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
  auto cli = client();
  const httplib::Headers ranged{{"Range", "bytes=0-20,21-40"}};
  const std::string form_type = "application/x-www-form-urlencoded";
  auto health = cli->Post(HEALTH, ranged, "", form_type);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_FALSE(health->has_header("Content-Range"));
  EXPECT_EQ(read_answer(health)["ok"], "true");
  auto login = cli->Post("/authapi/api/login", {{"Range", "bytes=5-"}},
                         form({{"username", "steve"}, {"password", PASSWORD}}), form_type);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
  EXPECT_EQ(read_answer(login)["token"].size(), 64U);
  for (const char* path : {"/authapi/api/nothing", "/authapi/api/download"}) {
    SCOPED_TRACE(path);
    auto refused = cli->Post(path, {{"Range", "bytes=99999-"}}, "", form_type);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->status, 416);
    EXPECT_EQ(read_answer(refused)["ok"], "false");
  }
  // On a file a range past the end is a signed 416.
  auto font = cli->Get(std::string(contract::FONT_PATHS[0].server_path).c_str(), {{"Range", "bytes=999999999-"}});
  ASSERT_TRUE(font);
  EXPECT_EQ(font->status, 416);
  EXPECT_EQ(read_answer(font)["msg"], "请求的下载范围无效");
}

struct MethodRow {
  const char* what;
  std::string request;
  int status;
  std::string allow;  // empty: no Allow field
};

TEST_F(ServerAttack, AWrongMethodIsToldTheRightOneAndAStaleRangeGetsTheWholeFile) {
  publish_demo_releases();
  start();
  const std::string font = std::string(contract::FONT_PATHS[0].server_path);
  const std::string etag = "\"" + profile.fonts[0].sha256 + "\"";
  const std::string ranged = "GET " + font + " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\n";
  const std::string port = std::to_string(running->port());
  const std::string own = "https://127.0.0.1:" + port;
  const MethodRow rows[] = {
      {"GET of an API path", std::string("GET ") + HEALTH + " HTTP/1.1\r\nHost: x\r\n\r\n", 405, "POST"},
      {"POST of the download path", "POST /authapi/api/download HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405,
       "GET, HEAD"},
      {"DELETE of a font", "DELETE " + font + " HTTP/1.1\r\nHost: x\r\n\r\n", 405, "GET, HEAD"},
      {"PUT of an API path", std::string("PUT ") + HEALTH + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405,
       "POST"},
      {"a range alone", ranged + "\r\n", 206, ""},
      {"a range with our tag", ranged + "If-Range: " + etag + "\r\n\r\n", 206, ""},
      {"a range with another tag", ranged + "If-Range: \"0000\"\r\n\r\n", 200, ""},
      {"a range with our tag, weak", ranged + "If-Range: W/" + etag + "\r\n\r\n", 200, ""},
      {"a range with a date the file lacks", ranged + "If-Range: Sat, 01 Jan 2000 00:00:00 GMT\r\n\r\n", 200, ""},
      // An absolute target names the origin; the Host field is not looked at.
      {"absolute, this node", "GET " + own + font + " HTTP/1.1\r\nHost: elsewhere\r\n\r\n", 200, ""},
      {"absolute, this node in capitals", "GET HTTPS://127.0.0.1:" + port + font + " HTTP/1.1\r\nHost: x\r\n\r\n", 200,
       ""},
      {"absolute, a range", "GET " + own + font + " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\n\r\n", 206, ""},
      {"absolute, an API path", "GET " + own + HEALTH + " HTTP/1.1\r\nHost: x\r\n\r\n", 405, "POST"},
      {"absolute, another host", "GET https://example.com" + font + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 421, ""},
      {"absolute, another port", "GET https://127.0.0.1:1" + font + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 421, ""},
      {"absolute, plain HTTP", "GET http://127.0.0.1:" + port + font + " HTTP/1.1\r\nHost: x\r\n\r\n", 421, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TlsConnection conn("127.0.0.31", running->port());
    ASSERT_TRUE(conn.ready());
    ASSERT_TRUE(conn.write(row.request));
    auto response = conn.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, row.status);
    const auto at = response->head.find("\r\nAllow: ");
    if (row.allow.empty()) {
      EXPECT_EQ(at, std::string::npos);
    } else {
      ASSERT_NE(at, std::string::npos) << response->head;
      EXPECT_EQ(response->head.substr(at + 9, response->head.find("\r\n", at + 2) - at - 9), row.allow);
    }
    if (row.status == 200) {
      EXPECT_EQ(response->body.size(), profile.fonts[0].size);
    }
  }
}

struct HeadOfRow {
  const char* name;
  std::string path;
  int status;
};

TEST_F(ServerAttack, HeadIsAnsweredAsGetWithoutABodyAndTheConnectionGoesOn) {
  publish_demo_releases();
  const server::Launcher l =
      publish_launcher(std::string(contract::PLATFORM_LINUX), "1.2.6", launcher_bytes("1.2.6", 70'000, 3));
  server::ServeOptions options;
  options.service_limits.ticket_uses = 1;  // a HEAD that spent it would leave the GET none
  start(options);
  ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
  const std::string dl = prepare(login_token("steve", PASSWORD), "1.21.11")["dl"];
  ASSERT_EQ(dl.size(), 64U);
  const HeadOfRow rows[] = {
      {"readiness", "/ready", 200},
      {"a font", std::string(contract::FONT_PATHS[0].server_path), 200},
      {"a launcher file", "/files/launcher/" + l.sha256 + "/kelo", 200},
      {"a download", "/authapi/api/download?dl=" + dl, 200},
      {"an API path", HEALTH, 405},
      {"no such path", "/authapi/api/nothing", 404},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TlsConnection conn("127.0.0.34", running->port());
    ASSERT_TRUE(conn.ready());
    const std::string rest = " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(conn.write("HEAD " + row.path + rest));
    auto head = conn.read_response(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, row.status);
    // The next answers on the same connection start where the head ended.
    ASSERT_TRUE(conn.write("GET " + row.path + rest));
    auto got = conn.read_response();
    ASSERT_TRUE(got) << "the answer to HEAD was followed by something other than the next answer";
    EXPECT_EQ(got->head, head->head);
    EXPECT_FALSE(got->body.empty());
    ASSERT_TRUE(conn.write(health_request()));
    auto health = conn.read_response();
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
  }
}

struct CloseRow {
  const char* name;
  std::string sent;  // after the handshake
  int status;        // of the answer it gets; 0: none
};

TEST_F(ServerAttack, EveryCloseTheServerChoosesEndsWithCloseNotify) {
  publish_demo_releases();
  server::ServeOptions options;
  options.limits.idle_timeout = 1s;
  options.limits.head_timeout = 2s;
  start(options);
  const std::string closing = health_request("Connection: close\r\n");
  const CloseRow rows[] = {
      {"an answer that closes", closing, 200},
      // The rest is taken and dropped while the answer is read.
      {"an answer that closes, more sent behind it", closing + health_request() + std::string(30'000, 'x'), 200},
      {"a refusal", health_request("X-Folded: a\r\n b\r\n"), 400},
      {"a refusal, more sent behind it", health_request("X-Folded: a\r\n b\r\n") + std::string(30'000, 'x'), 400},
      {"the idle deadline", health_request(), 200},
      {"the head deadline", std::string("POST ") + HEALTH + " HTTP/1.1\r\n", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TlsConnection conn("127.0.0.35", running->port());
    ASSERT_TRUE(conn.ready());
    ASSERT_TRUE(conn.write(row.sent));
    if (row.status != 0) {
      auto response = conn.read_response();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, row.status);
    }
    EXPECT_EQ(conn.end_within(10s), TlsConnection::End::CloseNotify);
  }
}

struct SendsOnRow {
  const char* name;
  std::string request;               // DOWNLOAD stands for a download of the jar
  std::vector<int> statuses;         // of the answers, the last of which closes
  bool sends_once_answered = false;  // the client sends on only once the answer began
};

// A client that sends on behind a request the server answers with a close
// reads only once the server is done. Bytes of its left unread when the
// server's socket closes turn the close into a reset, which throws away what
// of the answer is still on its way: the end of a download larger than the
// sockets hold.
TEST_F(ServerAttack, AClientThatSendsOnBehindAClosingAnswerStillReadsItWhole) {
  const std::string jar = make_bytes(8 << 20, 5);
  publish({"1.22", "kelo-big-1.22.jar", jar, std::nullopt});
  server::ServeOptions options;
  options.limits.requests_per_connection = 2;
  options.admin_port = 0;
  start(options);
  ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
  const std::string login = "POST /authapi/api/login HTTP/1.1\r\nHost: x\r\n";
  const std::string form_type = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string download = "GET /authapi/api/download?dl=DOWNLOAD HTTP/1.1\r\nHost: x\r\n";
  const SendsOnRow rows[] = {
      {"a body over the cap behind its head", login + form_type + "Content-Length: 70000\r\n\r\n", {413}},
      {"a request behind one that asks to close", health_request("Connection: close\r\n") + health_request(), {200}},
      {"a download that asks to close", download + "Connection: close\r\n\r\n", {200}},
      // The server's last read came back short long before it closes.
      {"a download that asks to close, more sent once it began", download + "Connection: close\r\n\r\n", {200}, true},
      {"a download that is the connection's last", health_request() + download + "\r\n", {200, 200}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string request = row.request;
    if (const auto at = request.find("DOWNLOAD"); at != std::string::npos) {
      const std::string dl = prepare(login_token("steve", PASSWORD), "1.22")["dl"];
      ASSERT_EQ(dl.size(), 64U);
      request.replace(at, 8, dl);
    }
    TlsConnection conn("127.0.0.36", running->port());
    ASSERT_TRUE(conn.ready());
    ASSERT_TRUE(conn.write(request));
    // More than one read of the server's takes, and less than the server
    // drains before it closes (its TLS records included): most of it is
    // still in its socket when the answer goes out.
    const std::string more(48 * 1024, 'x');
    if (!row.sends_once_answered) {
      ASSERT_TRUE(conn.write(more));
    }
    pollfd answer{conn.socket().fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&answer, 1, 10'000), 1);
    if (row.sends_once_answered) {
      ASSERT_TRUE(conn.write(more));
    }
    std::this_thread::sleep_for(300ms);  // a small answer is out whole by now, a download fills the sockets
    for (std::size_t i = 0; i < row.statuses.size(); ++i) {
      auto response = conn.read_response();
      ASSERT_TRUE(response) << "answer " << i;
      EXPECT_EQ(response->status, row.statuses[i]);
      EXPECT_EQ(response->head.find("Connection: close") != std::string::npos, i + 1 == row.statuses.size());
      if (row.request.starts_with("GET") || i == 1) {
        EXPECT_TRUE(response->body == jar) << response->body.size() << " of " << jar.size() << " bytes";
      }
    }
    EXPECT_EQ(conn.end_within(10s), TlsConnection::End::CloseNotify);
  }
}

TEST_F(ServerAttack, KeyUpdatesDoNotKeepAnIdleConnectionOpen) {
  publish_demo_releases();
  server::ServeOptions options;
  options.limits.idle_timeout = 1s;
  options.limits.head_timeout = 30s;
  start(options);
  TlsConnection conn("127.0.0.36", running->port());
  ASSERT_TRUE(conn.ready());
  ASSERT_TRUE(conn.write(health_request()));
  ASSERT_TRUE(conn.read_response());
  // A key update every quarter of a second, half of them asking for the
  // server's own: records, never a request.
  TlsConnection::End end = TlsConnection::End::StillOpen;
  for (int i = 0; i < 40 && end == TlsConnection::End::StillOpen; ++i) {
    if (!conn.update_keys(i % 2 == 0)) {
      end = conn.end_within(1000ms);
      break;
    }
    end = conn.end_within(250ms);
  }
  EXPECT_EQ(end, TlsConnection::End::CloseNotify) << "not ended within ten seconds (the idle deadline is one)";
  expect_health();
}

struct ExpectRow {
  const char* version;
  bool goes_on;  // a 100 (Continue) comes before the body is sent
};

TEST_F(ServerAttack, OnlyHttp11ClientsAreToldToContinue) {
  publish_demo_releases();
  start();
  const std::string body = form({{"username", "nobody"}, {"password", "guess"}});
  const ExpectRow rows[] = {{"HTTP/1.1", true}, {"HTTP/1.0", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.version);
    TlsConnection conn("127.0.0.37", running->port());
    ASSERT_TRUE(conn.ready());
    ASSERT_TRUE(conn.write(std::string("POST /authapi/api/login ") + row.version +
                           "\r\nHost: x\r\nExpect: 100-continue\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n"));
    if (row.goes_on) {
      auto go_on = conn.read_response();
      ASSERT_TRUE(go_on);
      EXPECT_EQ(go_on->status, 100);
    } else {
      EXPECT_EQ(conn.end_within(1000ms), TlsConnection::End::StillOpen) << "an HTTP/1.0 client was sent something";
    }
    ASSERT_TRUE(conn.write(body));
    auto answer = conn.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401);
    EXPECT_EQ(parse_answer(answer->status, answer->body)["ok"], "false");
  }
}

TEST_F(ServerAttack, AJobThatThrowsIsAnsweredWithASignedInternalError) {
  publish_demo_releases();
  // The launcher route's job hook (server/test_hooks.hpp), for this test only.
  struct ThrowingJobs {
    ThrowingJobs() { server::set_launcher_job_hook(&throw_from_job); }
    ~ThrowingJobs() { server::set_launcher_job_hook(nullptr); }
  } throwing;
  start();
  const ApiAnswer failed = launcher(std::string(contract::PLATFORM_LINUX));
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.signature_ok);
  EXPECT_EQ(failed["ok"], "false");
  EXPECT_EQ(failed["msg"], "服务器内部错误，请稍后再试");
  expect_health();
  stop();
}

TEST_F(ServerAttack, TheMetricsListenerHoldsAFewConnectionsOnly) {
  publish_demo_releases();
  server::ServeOptions options;
  options.admin_port = 0;
  start(options);
  std::vector<std::unique_ptr<Socket>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<Socket>("127.0.0.32", running->admin_port()));
    ASSERT_TRUE(held.back()->connected());
  }
  Socket surplus("127.0.0.33", running->admin_port());
  EXPECT_TRUE(surplus.closed_within(1000ms));
  for (const auto& socket : held) EXPECT_FALSE(socket->closed_within(0ms));
  held.clear();
  std::string metrics;
  for (int i = 0; i < 50 && metrics.empty(); ++i) {
    metrics = metrics_text();
    if (metrics.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(metrics.find("kelo_refusals_total{kind=\"admin_connections\"}"), std::string::npos);
}

TEST_F(ServerAttack, TheAccessLogCannotBeForgedOrFloodedByPaths) {
  publish_demo_releases();
  server::ServeOptions options;
  options.log_file = temp / "access.log";
  options.log_file_bytes = 4096;
  options.log_files_kept = 2;
  start(options);
  const std::string forged =
      "/files/x%0a2026-01-01T00:00:00Z%20127.0.0.99%20POST%20/authapi/api/login%20200%1b[31m%2541";
  const std::string long_path = "/files/" + std::string(6000, 'a');
  for (const std::string& path : {forged, long_path}) {
    TlsConnection conn("127.0.0.30", running->port());
    ASSERT_TRUE(conn.ready());
    ASSERT_TRUE(conn.write("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto response = conn.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(parse_answer(response->status, response->body).status, 404);
  }
  stop();
  const std::string log = read_file(temp / "access.log");
  std::vector<std::string> lines;
  for (std::size_t at = 0, next = 0; at < log.size(); at = next + 1) {
    next = log.find('\n', at);
    ASSERT_NE(next, std::string::npos);
    lines.push_back(log.substr(at, next - at));
  }
  ASSERT_EQ(lines.size(), 2U) << log;
  EXPECT_NE(lines[0].find(" 127.0.0.30 GET /files/x\\x0a2026-01-01T00:00:00Z\\x20127.0.0.99\\x20POST"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("\\x1b[31m\\x2541 404"), std::string::npos) << lines[0];
  // Eight fields: time, address, method, path, status, bytes, seconds,
  // launcher; no space or "%" inside the path.
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), ' '), 7) << lines[0];
  EXPECT_EQ(lines[0].find('%'), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("/files/aaaa"), std::string::npos);
  EXPECT_NE(lines[1].find("... 404"), std::string::npos);
  EXPECT_LT(lines[1].size(), 400U);
  for (const char ch : log) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << static_cast<int>(ch);

  // The file is rotated at its size cap and only the newest copies are kept.
  start(options);
  for (int i = 0; i < 200; ++i) expect_health();
  stop();
  EXPECT_TRUE(std::filesystem::exists(temp / "access.log.1"));
  EXPECT_TRUE(std::filesystem::exists(temp / "access.log.2"));
  EXPECT_FALSE(std::filesystem::exists(temp / "access.log.3"));
  for (const char* name : {"access.log", "access.log.1", "access.log.2"}) {
    EXPECT_LE(std::filesystem::file_size(temp / name), 4096U) << name;
  }
}

struct ProxyRow {
  const char* name;
  std::string source;
  std::optional<std::string> header;  // nothing: no PROXY header at all
  bool served;
  std::string logged_address;
};

TEST_F(ServerAttack, ProxyHeadersCountOnlyFromTrustedProxies) {
  publish_demo_releases();
  server::ServeOptions options;
  options.trusted_proxies = {"127.0.0.40"};
  options.limits.connections_per_address = 2;
  options.log_file = temp / "access.log";
  start(options);
  const ProxyRow rows[] = {
      {"trusted, vouching", "127.0.0.40", proxy_header("203.0.113.9"), true, "203.0.113.9"},
      {"trusted, its own check", "127.0.0.40", proxy_header(std::nullopt), true, "127.0.0.40"},
      {"trusted, no header", "127.0.0.40", std::nullopt, false, ""},
      {"stranger with a header", "127.0.0.41", proxy_header("203.0.113.10"), false, ""},
      {"garbage instead of a header", "127.0.0.40", std::string(16, 'x'), false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TlsConnection conn(row.source, running->port(), row.header.value_or(std::string()));
    if (!row.served) {
      EXPECT_FALSE(conn.ready() && conn.write(health_request()) && conn.read_response());
      continue;
    }
    ASSERT_TRUE(conn.ready());
    ASSERT_TRUE(conn.write(health_request()));
    auto response = conn.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(parse_answer(response->status, response->body)["ok"], "true");
  }
  // The cap per address counts the vouched address, not the proxy's.
  std::vector<std::unique_ptr<TlsConnection>> held;
  for (const char* vouched : {"198.51.100.1", "198.51.100.1", "198.51.100.1", "198.51.100.2"}) {
    held.push_back(std::make_unique<TlsConnection>("127.0.0.40", running->port(), proxy_header(std::string(vouched))));
  }
  EXPECT_TRUE(held[0]->ready());
  EXPECT_TRUE(held[1]->ready());
  EXPECT_FALSE(held[2]->ready());
  EXPECT_TRUE(held[3]->ready());
  held.clear();
  stop();
  const std::string log = read_file(temp / "access.log");
  for (const auto& row : rows) {
    if (row.served) {
      EXPECT_NE(log.find(" " + row.logged_address + " POST " + HEALTH + " 200"), std::string::npos) << log;
    }
  }
  EXPECT_EQ(log.find("203.0.113.10"), std::string::npos);
}

TEST_F(ServerAttack, AFullHashingQueueAnswersAtOnceWithASignedRateRefusal) {
  publish_demo_releases();
  server::ServeOptions options;
  options.limits.pool_threads = 1;
  options.limits.pool_queue = 1;
  options.admin_port = 0;
  start(options);
  ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
  constexpr int LOGINS = 24;
  std::vector<ApiAnswer> answers(LOGINS);
  std::vector<std::thread> threads;
  for (int i = 0; i < LOGINS; ++i) {
    threads.emplace_back([&, i] { answers[i] = login("steve", i % 2 == 0 ? PASSWORD : "wrong password"); });
  }
  expect_health();  // answered from memory, never queued
  for (auto& thread : threads) thread.join();
  int busy = 0;
  for (const auto& answer : answers) {
    EXPECT_TRUE(answer.signature_ok);
    if (answer.status == 429 && answer["msg"] == "请求过于频繁，请稍后再试") ++busy;
  }
  EXPECT_GT(busy, 0);
  const std::string metrics = metrics_text();
  for (const char* family :
       {"kelo_requests_total{route=\"login\",status=\"429\"}", "kelo_refusals_total{kind=\"pool_full\"}",
        "kelo_lockouts_total ", "kelo_hash_queue_depth ", "kelo_bytes_served_total ",
        "kelo_requests_total{route=\"health\",status=\"200\"}"}) {
    EXPECT_NE(metrics.find(family), std::string::npos) << family << "\n" << metrics;
  }
  httplib::Client admin("127.0.0.1", running->admin_port());
  auto other = admin.Get("/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

// A login that waits for the database holds no hashing thread: with one
// thread, while another session holds steve's account row (his login's
// attempt waits for it), a banned player's login, which needs only reads,
// is hashed and answered; steve's follows once the row is let go.
TEST_F(ServerAttack, ALoginWaitingForTheDatabaseLeavesTheHashingThreadToOthers) {
  TestDatabase db;
  ASSERT_TRUE(db.ok()) << db.error();
  database = db.uri();
  publish_demo_releases();
  server::ServeOptions options;
  options.database = db.uri();
  options.limits.pool_threads = 1;
  start(options);
  ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
  ASSERT_EQ(register_account("griefer", PASSWORD)["ok"], "true");
  ASSERT_EQ(open_storage()->set_banned("griefer", true), true);
  ASSERT_EQ(login("steve", PASSWORD)["ok"], "true");

  std::unique_ptr<PGconn, decltype(&PQfinish)> holder(PQconnectdb(db.uri().c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK) << PQerrorMessage(holder.get());
  const auto exec = [&](const char* sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(holder.get(), sql), &PQclear);
    const auto status = PQresultStatus(result.get());
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  };
  ASSERT_TRUE(exec("BEGIN"));
  ASSERT_TRUE(exec("SELECT id FROM accounts WHERE name = 'steve' FOR UPDATE"));
  std::atomic<bool> steve_answered{false};
  ApiAnswer steve;
  std::thread waiting([&] {
    steve = login_from("127.0.0.20", "steve", PASSWORD);
    steve_answered = true;
  });
  // Until steve's attempt waits for the row.
  const auto waits_for_the_row = [&] {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(
        PQexec(holder.get(), "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"), &PQclear);
    return PQresultStatus(result.get()) == PGRES_TUPLES_OK && std::string(PQgetvalue(result.get(), 0, 0)) != "0";
  };
  for (int i = 0; i < 200 && !waits_for_the_row(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(waits_for_the_row());
  const ApiAnswer banned = login_from("127.0.0.21", "griefer", PASSWORD);
  EXPECT_FALSE(steve_answered.load()) << "steve's login was answered before the row was let go";
  EXPECT_EQ(banned.status, 403) << banned["msg"];
  EXPECT_TRUE(banned.signature_ok);
  ASSERT_TRUE(exec("COMMIT"));
  waiting.join();
  EXPECT_EQ(steve.status, 200) << steve["msg"];
  EXPECT_EQ(steve["ok"], "true");
}

TEST_F(ServerAttack, ALoginFloodFromManyAddressesLeavesRealLoginsTheirTurn) {
  // Every flooding address stays inside its own allowance; together they ask
  // for more than the queue holds and the one hashing thread can do.
  struct Flood {
    const char* name;
    int addresses;
    std::size_t queue;
    std::chrono::milliseconds flood_every;  // a flooder's next login, counted from its last request
    std::chrono::milliseconds person_every;
  };
  const Flood floods[] = {
      // Refused at once when the queue is full, so each asks four times a second.
      {"sixteen addresses asking four times a second", 16, 8, 250ms, 1s},
      // Slowed down by the queue they fill: each waits for its answer before
      // asking again, so each asks less often than the person does.
      {"thirty-two addresses waiting for every answer", 32, 24, 1s, 3s},
  };
  publish_demo_releases();
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.name);
    const std::string person = std::string("steve") + std::to_string(&flood - floods);
    const std::string flooder = std::string("mallory") + std::to_string(&flood - floods);
    server::ServeOptions options;
    options.limits.pool_threads = 1;
    options.limits.pool_queue = flood.queue;
    start(options);
    // Signed up from elsewhere: the legitimate address has asked for nothing yet.
    for (const std::string& name : {person, flooder}) {
      auto cli = client_from("127.0.0.250");
      const ApiAnswer made =
          read_answer(cli->Post("/authapi/api/register", form({{"username", name}, {"password", PASSWORD}}),
                                "application/x-www-form-urlencoded"));
      ASSERT_EQ(made["ok"], "true");
    }
    std::atomic<bool> done{false};
    std::atomic<int> flood_logins{0};  // hashed and answered
    std::vector<std::jthread> flooders;
    for (int i = 0; i < flood.addresses; ++i) {
      flooders.emplace_back([&, i] {
        const std::string source = "127.0.1." + std::to_string(2 + i);
        for (int n = 0; n < 120 && !done; ++n) {
          const auto next = std::chrono::steady_clock::now() + flood.flood_every;
          if (login_from(source, flooder, PASSWORD)["ok"] == "true") ++flood_logins;
          std::this_thread::sleep_until(next);
        }
      });
    }
    std::this_thread::sleep_for(4s);
    // The real user logs in as a person does, now and then. Its login is
    // hashed next: only a flood login already being hashed or answered when
    // it connects, and one hashed while it connects, may be answered before
    // it (a queue served in turn answers the whole queue first).
    for (int i = 0; i < 4; ++i) {
      const int flood_before = flood_logins;
      const ApiAnswer answer = login(person, PASSWORD);
      const int flood_between = flood_logins - flood_before;
      EXPECT_EQ(answer["ok"], "true") << i << ": " << answer.status << " " << answer["msg"];
      EXPECT_LE(flood_between, 3) << i;
      std::this_thread::sleep_for(flood.person_every);
    }
    done = true;
    flooders.clear();
    stop();
  }
}

TEST_F(ServerAttack, RefusedSignUpsDoNotSpendTheAllowanceOfEveryone) {
  publish_demo_releases();
  server::ServeOptions options;
  options.service_limits.register_everywhere = {4, 1.0 / 3600};
  start(options);
  ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
  // Twelve addresses ask for a taken name, a few times each.
  for (int i = 0; i < 12; ++i) {
    auto cli = client_from("127.0.0." + std::to_string(2 + i));
    for (int n = 0; n < 2; ++n) {
      const ApiAnswer taken =
          read_answer(cli->Post("/authapi/api/register", form({{"username", "steve"}, {"password", "secret"}}),
                                "application/x-www-form-urlencoded"));
      EXPECT_EQ(taken.status, 409);
    }
  }
  // Real sign-ups still find the allowance there, up to its size.
  for (const char* name : {"alex", "sam", "kim"}) EXPECT_EQ(register_account(name, PASSWORD)["ok"], "true") << name;
  EXPECT_EQ(register_account("lee", PASSWORD).status, 429);
}

struct NameRow {
  const char* name;
  const char* source;
};

TEST_F(ServerAttack, TheLockOutDoesNotTellWhichNamesExist) {
  publish_demo_releases();
  start();
  ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
  const NameRow rows[] = {{"steve", "127.0.0.61"}, {"nosuchname", "127.0.0.62"}};
  std::vector<std::vector<std::pair<int, std::string>>> seen;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::pair<int, std::string>> answers;
    for (int i = 0; i < 7; ++i) {
      const ApiAnswer answer = login_from(row.source, row.name, i == 6 ? PASSWORD : "guess");
      EXPECT_TRUE(answer.signature_ok);
      answers.emplace_back(answer.status, answer["msg"]);
    }
    // Four refusals, the lock-out at the fifth failure, and locked even with
    // the right password.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(answers[i].first, i < 4 ? 401 : 429) << i;
    seen.push_back(std::move(answers));
  }
  EXPECT_EQ(seen[0], seen[1]);
}

// Spread over more addresses than the per-address lock catches, guesses reach
// the account-wide ceiling; a name without an account reaches it alike.
TEST_F(ServerAttack, TheAccountCeilingDoesNotTellWhichNamesExist) {
  publish_demo_releases();
  server::ServeOptions options;
  options.service_limits.login.max_account_failures = 6;
  start(options);
  ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
  const NameRow rows[] = {{"steve", "127.0.0.1"}, {"nosuchname", "127.0.0.2"}};
  std::vector<std::vector<std::pair<int, std::string>>> seen;
  int address = 100;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::pair<int, std::string>> answers;
    // Two guesses from each address, far below its own lock of five.
    for (int i = 0; i < 8; ++i) {
      const ApiAnswer answer = login_from("127.0.0." + std::to_string(address + i / 2), row.name, "guess");
      EXPECT_TRUE(answer.signature_ok);
      answers.emplace_back(answer.status, answer["msg"]);
    }
    address += 4;
    // A stranger with the right password is locked out as well.
    const ApiAnswer stranger = login_from("127.0.0." + std::to_string(address++), row.name, PASSWORD);
    answers.emplace_back(stranger.status, stranger["msg"]);
    for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].first, i < 5 ? 401 : 429) << i;
    seen.push_back(std::move(answers));
  }
  EXPECT_EQ(seen[0], seen[1]);
}

TEST_F(ServerAttack, GuessesAroundTheTurnOfAWindowStillReachTheAccountCeiling) {
  publish_demo_releases();
  server::ServeOptions options;
  options.service_limits.login.max_account_failures = 10;
  start(options);
  ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
  // Each guess from an address of its own: no address reaches its own lock.
  int address = 70;
  const auto guess = [&] { return login_from("127.0.0." + std::to_string(address++), "steve", "guess"); };
  (void)guess();
  advance_clock(890);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(guess().status, 401) << i;
  advance_clock(20);
  // Nine more just after the turn: the ceiling of ten is reached among them.
  int locked = 0;
  for (int i = 0; i < 9; ++i) locked += guess()["msg"] == MSG_LOCKED ? 1 : 0;
  EXPECT_GT(locked, 0);
  const ApiAnswer stranger = login_from("127.0.0.99", "steve", PASSWORD);
  EXPECT_EQ(stranger.status, 429);
  EXPECT_EQ(stranger["msg"], MSG_LOCKED);
}

}  // namespace
}  // namespace kelo::test
