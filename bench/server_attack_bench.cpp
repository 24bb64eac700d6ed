// The driver of bench/server-attack-bench.sh: a legitimate client's /api/health
// latency (a fresh TLS connection each time, from 127.0.0.1) while one attack
// at a time runs from other loopback addresses: slow request heads, idle TCP
// connections, downloads that are never read, a login flood. Attackers
// reconnect whenever the server drops them.
// Then the fair-share rows: many addresses each inside its own limits
// (keep-alive connections at the cap, silent TCP connections, login floods),
// with a legitimate login's success and latency and the server's memory.
// usage: kelo-server-attack-bench <port> <tickets file> [samples] [server pid]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int g_port = 0;
SSL_CTX* g_ctx = nullptr;

int connect_from(const std::string& source, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(g_port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Tls {
  int fd = -1;
  SSL* ssl = nullptr;
  Tls() = default;
  Tls(const Tls&) = delete;
  Tls& operator=(const Tls&) = delete;
  ~Tls() { reset(); }
  void reset() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    ssl = nullptr;
    fd = -1;
  }
  bool open(const std::string& source, int receive_buffer = 0) {
    reset();
    fd = connect_from(source, receive_buffer);
    if (fd < 0) return false;
    ssl = SSL_new(g_ctx);
    SSL_set_fd(ssl, fd);
    const bool ok = SSL_connect(ssl) == 1;
    ERR_clear_error();
    if (!ok) reset();
    return ok;
  }
  bool write(const std::string& bytes) {
    if (ssl == nullptr) return false;
    const bool ok = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    ERR_clear_error();
    return ok;
  }
  // Reads one response with a Content-Length body; the status or 0.
  int read_response() {
    std::string data;
    char chunk[16384];
    for (int i = 0; i < 1000; ++i) {
      const auto head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = data.substr(0, head_end);
        std::transform(head.begin(), head.end(), head.begin(),
                       [](char ch) { return static_cast<char>(std::tolower(ch)); });
        const auto at = head.find("content-length:");
        const std::size_t length = at == std::string::npos ? 0 : std::stoull(head.substr(at + 15));
        if (data.size() >= head_end + 4 + length) return std::stoi(data.substr(9, 3));
      }
      const int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) {
        ERR_clear_error();
        return 0;
      }
      data.append(chunk, static_cast<std::size_t>(n));
    }
    return 0;
  }
};

const std::string HEALTH =
    "POST /authapi/api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";

std::string address(int index) { return "127.0.0." + std::to_string(index); }
// An address of a /24 of its own (127.0.1.2 and up), so that only the caps
// per address and in all hold the attack back.
std::string spread_address(int index) { return "127.0." + std::to_string(1 + index) + ".2"; }

std::atomic<bool> g_attacking{false};

// 200 TLS connections, each sending a header line every 3 s.
void slow_headers() {
  constexpr int N = 200;
  std::vector<Tls> conns(N);
  std::vector<Clock::time_point> next(N, Clock::now());
  while (g_attacking) {
    for (int i = 0; i < N && g_attacking; ++i) {
      if (Clock::now() < next[i]) continue;
      if (conns[i].ssl == nullptr || !conns[i].write("X-Slow: " + std::to_string(i) + "\r\n")) {
        if (conns[i].open(address(2 + i % 10))) (void)conns[i].write("POST /authapi/api/health HTTP/1.1\r\n");
      }
      next[i] = Clock::now() + 3s;
    }
    std::this_thread::sleep_for(50ms);
  }
}

// 300 TCP connections that never begin TLS.
void idle_tcp() {
  constexpr int N = 300;
  std::vector<int> fds(N, -1);
  while (g_attacking) {
    for (int i = 0; i < N && g_attacking; ++i) {
      if (fds[i] >= 0) {
        pollfd p{fds[i], POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
          ::close(fds[i]);
          fds[i] = -1;
        }
      }
      if (fds[i] < 0) fds[i] = connect_from(address(12 + i % 10));
    }
    std::this_thread::sleep_for(100ms);
  }
  for (const int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

std::vector<std::string> g_tickets;

// 64 downloads that are never read (a tiny receive window, nothing read).
void unread_downloads() {
  constexpr int N = 64;
  std::vector<Tls> conns(N);
  std::size_t ticket = 0;
  while (g_attacking) {
    for (int i = 0; i < N && g_attacking; ++i) {
      bool dropped = conns[i].ssl == nullptr;
      if (!dropped) {
        pollfd p{conns[i].fd, POLLRDHUP, 0};
        dropped = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
      }
      if (dropped && !g_tickets.empty() && conns[i].open(address(22 + i % 4), 4096)) {
        (void)conns[i].write("GET /authapi/api/download?dl=" + g_tickets[ticket++ % g_tickets.size()] +
                             " HTTP/1.1\r\nHost: x\r\n\r\n");
      }
    }
    std::this_thread::sleep_for(200ms);
  }
}

// 100 connections sending logins for unknown names as fast as answered.
void login_flood() {
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t) {
    threads.emplace_back([t] {
      std::vector<Tls> conns(10);
      int counter = 0;
      while (g_attacking) {
        for (auto& conn : conns) {
          if (conn.ssl == nullptr) (void)conn.open(address(26 + t));
          ++counter;
          const std::string body = "username=nobody" + std::to_string(t) + "x" + std::to_string(counter) +
                                   "&password=guess-" + std::to_string(counter);
          if (!conn.write("POST /authapi/api/login HTTP/1.1\r\nHost: x\r\nContent-Type: "
                          "application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body)) {
            conn.reset();
          }
        }
        for (auto& conn : conns) {
          if (conn.ssl != nullptr && conn.read_response() == 0) conn.reset();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// 64 addresses holding 64 keep-alive connections each (the process's 4,096
// at the default caps), each asking for health about every 8 s so that no
// idle deadline ends it; dropped ones are opened again.
void keep_alive_at_the_cap() {
  constexpr int ADDRESSES = 64;
  constexpr int PER_ADDRESS = 64;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      const int per_thread = ADDRESSES * PER_ADDRESS / 8;
      std::vector<Tls> conns(per_thread);
      std::vector<Clock::time_point> next(per_thread, Clock::now());
      const std::string keep =
          "POST /authapi/api/health HTTP/1.1\r\nHost: x\r\nContent-Type: "
          "application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n";
      while (g_attacking) {
        for (int i = 0; i < per_thread && g_attacking; ++i) {
          if (Clock::now() < next[i]) continue;
          const int index = t * per_thread + i;
          if (conns[i].ssl == nullptr) (void)conns[i].open(spread_address(index / PER_ADDRESS));
          if (!conns[i].write(keep) || conns[i].read_response() != 200) conns[i].reset();
          next[i] = Clock::now() + 8s;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// 66 addresses keeping 64 TCP connections each that never begin TLS,
// reconnecting whenever the server drops one.
void silent_tcp_many() {
  constexpr int ADDRESSES = 66;
  constexpr int PER_ADDRESS = 64;
  std::vector<int> fds(ADDRESSES * PER_ADDRESS, -1);
  while (g_attacking) {
    for (std::size_t i = 0; i < fds.size() && g_attacking; ++i) {
      if (fds[i] >= 0) {
        pollfd p{fds[i], POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
          ::close(fds[i]);
          fds[i] = -1;
        }
      }
      if (fds[i] < 0) fds[i] = connect_from(spread_address(static_cast<int>(i) / PER_ADDRESS));
    }
    std::this_thread::sleep_for(100ms);
  }
  for (const int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// Real logins from `addresses` addresses, each once a second (inside its own
// allowance of one a second), on connections kept open.
void login_flood_from(int addresses) {
  std::vector<std::thread> threads;
  for (int a = 0; a < addresses; ++a) {
    threads.emplace_back([a] {
      Tls conn;
      const std::string body = "username=bench&password=bench-password";
      while (g_attacking) {
        const auto next = Clock::now() + 1s;
        if (conn.ssl == nullptr) (void)conn.open(spread_address(a));
        if (!conn.write("POST /authapi/api/login HTTP/1.1\r\nHost: x\r\nContent-Type: "
                        "application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body) ||
            conn.read_response() == 0) {
          conn.reset();
        }
        std::this_thread::sleep_until(next);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

struct Latency {
  double p50 = 0;
  double p95 = 0;
  int failed = 0;
};

Latency measure(int samples) {
  std::vector<double> ms;
  Latency result;
  for (int i = 0; i < samples; ++i) {
    const auto start = Clock::now();
    Tls conn;
    const bool ok = conn.open("127.0.0.1") && conn.write(HEALTH) && conn.read_response() == 200;
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!ok) ++result.failed;
    ms.push_back(ok ? took : 10'000.0);
    std::this_thread::sleep_for(50ms);
  }
  std::sort(ms.begin(), ms.end());
  result.p50 = ms[ms.size() / 2];
  result.p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  return result;
}

// Legitimate logins (a new TLS connection each, from 127.0.0.1), one every
// 3 s: a person logs in now and then, less often than any flooding address.
Latency measure_logins(int samples) {
  std::vector<double> ms;
  Latency result;
  const std::string body = "username=bench&password=bench-password";
  const std::string request =
      "POST /authapi/api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (int i = 0; i < samples; ++i) {
    const auto start = Clock::now();
    Tls conn;
    const bool opened = conn.open("127.0.0.1");
    const auto connected = Clock::now();
    const int status = opened && conn.write(request) ? conn.read_response() : 0;
    const bool ok = status == 200;
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!ok) ++result.failed;
    if (!ok || took > 1000) {
      std::fprintf(stderr, "  a legitimate login: status %d after %.0f ms (connected after %.0f ms)\n", status, took,
                   std::chrono::duration<double, std::milli>(connected - start).count());
    }
    ms.push_back(ok ? took : 60'000.0);
    std::this_thread::sleep_for(3s);
  }
  std::sort(ms.begin(), ms.end());
  result.p50 = ms[ms.size() / 2];
  result.p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  return result;
}

int g_server_pid = 0;

// The server's resident memory now, in MiB.
double resident_mib() {
  std::ifstream status("/proc/" + std::to_string(g_server_pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <tickets file> [samples] [server pid]\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  g_port = std::stoi(argv[1]);
  std::ifstream tickets(argv[2]);
  for (std::string line; std::getline(tickets, line);) {
    if (line.size() == 64) g_tickets.push_back(line);
  }
  const int samples = argc > 3 ? std::stoi(argv[3]) : 100;
  g_server_pid = argc > 4 ? std::stoi(argv[4]) : 0;
  // Room for the 4,224 connections of the fair-share rows.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  g_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(g_ctx, TLS1_3_VERSION);

  struct Phase {
    const char* name;
    std::function<void()> attack;
  };
  const Phase phases[] = {
      {"idle (no attack)", nullptr},
      {"200 slow-header connections", slow_headers},
      {"300 idle TCP connections", idle_tcp},
      {"64 unread downloads", unread_downloads},
      {"100-connection login flood", login_flood},
  };
  // KELO_BENCH_ONLY=<text>: only the fair-share rows whose name holds it.
  const char* only = std::getenv("KELO_BENCH_ONLY");
  if (only == nullptr)
    std::printf("legitimate /api/health from 127.0.0.1 (new TLS connection each), %d samples per phase\n", samples);
  for (const auto& phase : phases) {
    if (only != nullptr) break;
    std::thread attacker;
    if (phase.attack) {
      g_attacking = true;
      attacker = std::thread(phase.attack);
      std::this_thread::sleep_for(3s);  // let the attack take hold
    }
    const Latency latency = measure(samples);
    g_attacking = false;
    if (attacker.joinable()) attacker.join();
    std::printf("  %-30s p50 %7.1f ms   p95 %7.1f ms   failed %d\n", phase.name, latency.p50, latency.p95,
                latency.failed);
    std::fflush(stdout);
    std::this_thread::sleep_for(2s);
  }

  // Fair shares: many addresses, each inside its own limits.
  struct Row {
    const char* name;
    std::function<void()> attack;
    std::chrono::seconds settle;
  };
  const Row rows[] = {
      {"(a) 64 addresses, keep-alive at the cap", keep_alive_at_the_cap, 20s},
      {"(b) 66 addresses, silent TCP", silent_tcp_many, 10s},
      {"(c) login flood, 16 addresses", [] { login_flood_from(16); }, 15s},
      {"(c) login flood, 64 addresses", [] { login_flood_from(64); }, 15s},
  };
  std::printf("\nfair shares (health p95 target < 250 ms; login 100 %% and p95 < 2 s)\n");
  for (const auto& row : rows) {
    if (only != nullptr && std::string_view(row.name).find(only) == std::string_view::npos) continue;
    const double idle = resident_mib();
    g_attacking = true;
    std::atomic<double> peak{idle};
    std::thread attacker(row.attack);
    std::thread sampler([&] {
      while (g_attacking) {
        peak = std::max(peak.load(), resident_mib());
        std::this_thread::sleep_for(500ms);
      }
    });
    std::this_thread::sleep_for(row.settle);
    const double held = resident_mib();  // the attack in place, before anyone logs in
    const Latency health = measure(std::max(samples / 2, 10));
    const Latency logins = measure_logins(10);
    g_attacking = false;
    attacker.join();
    sampler.join();
    // How long until the server is back under twice its idle size (60 s at most).
    int back_after = -1;
    double after = resident_mib();
    for (int s = 0; s <= 60; ++s) {
      after = resident_mib();
      if (after < 2 * idle) {
        back_after = s;
        break;
      }
      std::this_thread::sleep_for(1s);
    }
    std::printf(
        "  %-42s health p50 %6.1f p95 %7.1f ms failed %d | login %d/10 p95 %7.1f ms | "
        "memory idle %.0f held %.0f peak %.0f after %.0f MiB (%s)\n",
        row.name, health.p50, health.p95, health.failed, 10 - logins.failed, logins.p95, idle, held, peak.load(), after,
        back_after >= 0 ? ("back in " + std::to_string(back_after) + " s").c_str() : "not back in 60 s");
    std::fflush(stdout);
  }
  SSL_CTX_free(g_ctx);
  return 0;
}
