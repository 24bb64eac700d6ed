// Concurrent HTTPS downloads, for bench/server-bench.sh: one connection and
// one thread per URL (each from a loopback source address of its own,
// 127.0.2.1 and up), all connected and through their handshakes before the
// first request goes out, then every GET sent at once and its body read to
// the end. Prints one line: the body bytes of all, the seconds from the first
// request to the last body's end (the slowest connection's), the fastest
// connection's seconds, the cipher suite the first connection negotiated, and
// how many requests were refused with a 429 and asked again (see run()).
// Fails when an answer is not a 200 with the Content-Length the tool was
// told.
//
// usage: kelo-download-load [--ciphers <TLS 1.3 suites>] <expected bytes> <url file>
//   with one https://127.x.y.z:port/path a line (a server on loopback only).
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <barrier>
#include <boost/asio.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <expected>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Target {
  std::string host;
  unsigned short port = 0;
  std::string path;
};

std::expected<Target, std::string> parse_url(std::string_view url) {
  constexpr std::string_view SCHEME = "https://";
  if (!url.starts_with(SCHEME)) return std::unexpected("not an https URL: " + std::string(url));
  const std::string_view rest = url.substr(SCHEME.size());
  const std::size_t colon = rest.find(':');
  const std::size_t slash = rest.find('/');
  if (colon == std::string_view::npos || slash == std::string_view::npos || colon > slash) {
    return std::unexpected("no host:port/path in " + std::string(url));
  }
  Target target{std::string(rest.substr(0, colon)), 0, std::string(rest.substr(slash))};
  const std::string_view port = rest.substr(colon + 1, slash - colon - 1);
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), target.port);
  if (ec != std::errc() || end != port.data() + port.size()) return std::unexpected("bad port in " + std::string(url));
  return target;
}

std::string tls_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "no detail";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + text;
}

using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// One download: connected and through its handshake in prepare(), then run()
// sends the request and reads the answer to its end.
class Download {
 public:
  Download(net::io_context& io, Target target) : socket_(io), target_(std::move(target)) {}

  std::expected<void, std::string> prepare(SSL_CTX* context, std::size_t index) {
    boost::system::error_code ec;
    const auto server = net::ip::make_address(target_.host, ec);
    if (ec || !server.is_v4() || (server.to_v4().to_uint() >> 24) != 127) {
      return std::unexpected("not a loopback IPv4 address: " + target_.host);
    }
    // 127.0.2.1 and up: a source of its own, as many clients would be.
    const auto source = net::ip::address_v4(static_cast<net::ip::address_v4::uint_type>((127u << 24) | (2u << 16)) +
                                            static_cast<net::ip::address_v4::uint_type>(index % 65000 + 1));
    socket_.open(tcp::v4(), ec);
    if (!ec) socket_.bind(tcp::endpoint(source, 0), ec);
    if (!ec) socket_.set_option(tcp::no_delay(true), ec);
    if (!ec) socket_.connect(tcp::endpoint(server, target_.port), ec);
    if (ec) return std::unexpected("cannot connect to " + target_.host + ": " + ec.message());
    ssl_.reset(SSL_new(context));
    if (!ssl_ || SSL_set_fd(ssl_.get(), static_cast<int>(socket_.native_handle())) != 1) {
      return std::unexpected(tls_error("cannot make the TLS state"));
    }
    if (SSL_connect(ssl_.get()) != 1) return std::unexpected(tls_error("TLS handshake with " + target_.host));
    cipher_ = SSL_get_cipher_name(ssl_.get());
    return {};
  }

  // The body's bytes; an answer "try again later" (429, a server whose
  // queue the burst of requests filled) is asked again at once on a new
  // connection, a few times at most, and counted in `refused`.
  std::expected<std::uint64_t, std::string> run(std::uint64_t expected, SSL_CTX* context, std::size_t index) {
    constexpr int TRIES = 4;
    for (int attempt = 1;; ++attempt) {
      auto got = fetch(expected);
      if (got || got.error() != REFUSED || attempt == TRIES) return got;
      ++refused_;
      boost::system::error_code ignored;
      ssl_.reset();
      socket_.close(ignored);
      if (auto again = prepare(context, index); !again) return std::unexpected(again.error());
    }
  }

  [[nodiscard]] const std::string& cipher() const { return cipher_; }
  [[nodiscard]] int refused() const { return refused_; }

 private:
  static constexpr std::string_view REFUSED = "HTTP/1.1 429 Too Many Requests";

  std::expected<std::uint64_t, std::string> fetch(std::uint64_t expected) {
    const std::string request =
        "GET " + target_.path + " HTTP/1.1\r\nHost: " + target_.host + "\r\nConnection: close\r\n\r\n";
    std::size_t written = 0;
    if (SSL_write_ex(ssl_.get(), request.data(), request.size(), &written) != 1 || written != request.size()) {
      return std::unexpected(tls_error("cannot send the request"));
    }
    std::vector<char> buffer(64 * 1024);
    std::string head;
    std::uint64_t body = 0;
    std::uint64_t length = 0;
    for (;;) {
      std::size_t got = 0;
      if (SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &got) != 1) {
        if (SSL_get_error(ssl_.get(), 0) == SSL_ERROR_ZERO_RETURN || head.empty()) break;
        if (length != 0 && body == length) break;
        return std::unexpected(tls_error("the answer broke off after " + std::to_string(body) + " body bytes"));
      }
      if (length == 0) {
        head.append(buffer.data(), got);
        const std::size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (head.size() > 16384) return std::unexpected(std::string("an answer head without an end"));
          continue;
        }
        if (!head.starts_with("HTTP/1.1 200 ")) {
          if (head.starts_with("HTTP/1.1 429 ")) return std::unexpected(std::string(REFUSED));
          return std::unexpected("not a 200: " + head.substr(0, head.find("\r\n")));
        }
        auto found = content_length(std::string_view(head).substr(0, end));
        if (!found) return std::unexpected(found.error());
        length = *found;
        body = head.size() - end - 4;
      } else {
        body += got;
      }
      if (body >= length) break;
    }
    if (body != expected || length != expected) {
      return std::unexpected("got " + std::to_string(body) + " body bytes of " + std::to_string(length) +
                             ", expected " + std::to_string(expected));
    }
    SSL_shutdown(ssl_.get());
    return body;
  }

  static std::expected<std::uint64_t, std::string> content_length(std::string_view head) {
    std::string lower(head);
    std::ranges::transform(lower, lower.begin(), [](char ch) { return ch >= 'A' && ch <= 'Z' ? ch + 32 : ch; });
    constexpr std::string_view NAME = "\r\ncontent-length:";
    const std::size_t at = lower.find(NAME);
    if (at == std::string::npos) return std::unexpected(std::string("an answer without Content-Length"));
    std::string_view value = std::string_view(lower).substr(at + NAME.size());
    value = value.substr(0, value.find("\r\n"));
    while (value.starts_with(' ')) value.remove_prefix(1);
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec != std::errc() || length == 0) return std::unexpected("a bad Content-Length: " + std::string(value));
    return length;
  }

  tcp::socket socket_;
  Target target_;
  SslPtr ssl_{nullptr, SSL_free};
  std::string cipher_;
  int refused_ = 0;
};

struct Outcome {
  std::string error;
  std::uint64_t bytes = 0;
  Clock::time_point finished;
};

int usage() {
  std::fputs("usage: kelo-download-load [--ciphers <TLS 1.3 suites>] <expected bytes> <url file>\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string ciphers;
  if (args.size() >= 2 && args[0] == "--ciphers") {
    ciphers = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 2) return usage();
  std::uint64_t expected = 0;
  if (std::from_chars(args[0].data(), args[0].data() + args[0].size(), expected).ec != std::errc() || expected == 0) {
    return usage();
  }
  std::ifstream list{std::string(args[1])};
  std::vector<Target> targets;
  for (std::string line; std::getline(list, line);) {
    if (line.empty()) continue;
    auto target = parse_url(line);
    if (!target) {
      std::fprintf(stderr, "kelo-download-load: %s\n", target.error().c_str());
      return 1;
    }
    targets.push_back(std::move(*target));
  }
  if (targets.empty()) {
    std::fprintf(stderr, "kelo-download-load: no URL in %s\n", std::string(args[1]).c_str());
    return 1;
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) != 1 ||
      (!ciphers.empty() && SSL_CTX_set_ciphersuites(context.get(), ciphers.c_str()) != 1)) {
    std::fprintf(stderr, "kelo-download-load: %s\n", tls_error("cannot make the TLS context").c_str());
    return 1;
  }
  // The servers' certificate is the bench's own, self-signed; nothing is sent
  // that needs it checked.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);

  net::io_context io;
  std::vector<std::unique_ptr<Download>> downloads;
  for (const Target& target : targets) downloads.push_back(std::make_unique<Download>(io, target));
  std::vector<Outcome> outcomes(downloads.size());
  Clock::time_point started;
  std::barrier ready(static_cast<std::ptrdiff_t>(downloads.size()), [&started]() noexcept { started = Clock::now(); });
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < downloads.size(); ++i) {
      threads.emplace_back([&, i] {
        Outcome& out = outcomes[i];
        auto prepared = downloads[i]->prepare(context.get(), i);
        ready.arrive_and_wait();
        if (!prepared) {
          out.error = prepared.error();
          return;
        }
        auto ran = downloads[i]->run(expected, context.get(), i);
        out.finished = Clock::now();
        if (!ran) {
          out.error = ran.error();
          return;
        }
        out.bytes = *ran;
      });
    }
  }
  std::uint64_t bytes = 0;
  int refused = 0;
  double slowest = 0;
  double fastest = 1e30;
  for (const Outcome& out : outcomes) {
    if (!out.error.empty()) {
      std::fprintf(stderr, "kelo-download-load: %s\n", out.error.c_str());
      return 1;
    }
    const double took = std::chrono::duration<double>(out.finished - started).count();
    slowest = std::max(slowest, took);
    fastest = std::min(fastest, took);
    bytes += out.bytes;
  }
  for (const auto& download : downloads) refused += download->refused();
  std::printf("%llu %.6f %.6f %s %d\n", static_cast<unsigned long long>(bytes), slowest, fastest,
              downloads.front()->cipher().c_str(), refused);
  return 0;
}
