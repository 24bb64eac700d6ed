/*
 * Accepts TLS connections on a loopback port and plays scripted bytes back to each client. The
 * constructor sets up the TLS context and the listener, then starts one thread; run() accepts
 * there and serve() does the handshake, reads the request, asks the responder for a script and
 * writes its steps. The responder therefore runs on that thread, not on the test's. The destructor
 * shares the stop flag and the active descriptor with the thread, and joins it before releasing
 * what it uses.
 */
#include "raw_tls_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kelo::test {

namespace {

constexpr std::size_t MAX_REQUEST_BYTES = 1 << 20;
// Bounds each single socket read or write, not the connection as a whole.
constexpr int IO_TIMEOUT_SECONDS = 5;

int select_http11(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                  unsigned int in_length, void*) {
  // The client's list holds names, each after a length byte. For "\x02h2\x08http/1.1" the walk
  // visits offsets 0 and 3, and the bounds test stops at a name that would run past the end.
  for (unsigned int at = 0; at < in_length && at + 1 + in[at] <= in_length; at += 1u + in[at]) {
    if (std::string_view(reinterpret_cast<const char*>(in + at + 1), in[at]) == "http/1.1") {
      *out = in + at + 1;
      *out_length = in[at];
      return SSL_TLSEXT_ERR_OK;
    }
  }
  // The handshake goes on without an agreed protocol.
  return SSL_TLSEXT_ERR_NOACK;
}

std::size_t content_length(const std::string& head) {
  std::string lower;
  for (const char c : head) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  std::size_t value = 0;
  // 17 is the length of the searched text including its CRLF. Stopping once the value reaches
  // MAX_REQUEST_BYTES keeps a long run of digits from overflowing it.
  for (std::size_t i = at + 17; i < lower.size() && value < MAX_REQUEST_BYTES; ++i) {
    if (lower[i] == ' ') continue;
    if (lower[i] < '0' || lower[i] > '9') break;
    value = value * 10 + static_cast<std::size_t>(lower[i] - '0');
  }
  return value;
}

}  // namespace

struct RawTlsPeer::Impl {
  SSL_CTX* ctx = nullptr;
  int listener = -1;
  std::uint16_t port = 0;
  RawResponder responder;
  std::thread thread;
  std::atomic<bool> stopping = false;
  std::atomic<int> active = -1;  // the connection being served
  std::atomic<std::size_t> served = 0;
  std::mutex mutex;
  std::condition_variable wake;

  // False when the peer stops during the pause.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value, so a stop requested before the wait began also ends
    // the pause at once.
    return !wake.wait_for(lock, duration, [this] { return stopping.load(); });
  }

  void serve(int fd) {
    timeval timeout{IO_TIMEOUT_SECONDS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(ctx);
    if (ssl == nullptr) return;
    SSL_set_fd(ssl, fd);
    bool clean = false;
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buffer[4096];
      std::size_t head_end = std::string::npos;
      while (request.size() < MAX_REQUEST_BYTES) {
        // A head of 100 bytes with Content-Length 20 is complete at 120 bytes; without that header
        // the head alone is enough.
        if (head_end != std::string::npos && request.size() >= head_end + content_length(request.substr(0, head_end)))
          break;
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
        if (head_end == std::string::npos) {
          // Searches the whole request, since the blank line may be split between two reads.
          if (const auto at = request.find("\r\n\r\n"); at != std::string::npos) head_end = at + 4;
        }
      }
      if (head_end != std::string::npos) {
        const RawScript script = responder(request.substr(0, head_end));
        clean = !script.abrupt_close;
        for (const RawStep& step : script.steps) {
          // Steps without bytes serve as pure pauses; SSL_write must not be called with a length
          // of zero.
          if (!step.bytes.empty() && SSL_write(ssl, step.bytes.data(), static_cast<int>(step.bytes.size())) <= 0) {
            clean = false;
            break;
          }
          if (step.pause_after.count() > 0 && !pause(step.pause_after)) break;
        }
      }
    }
    // SSL_shutdown sends the close_notify and must not follow a failed write. SSL_free leaves the
    // descriptor open, and run() closes it.
    if (clean) SSL_shutdown(ssl);
    SSL_free(ssl);
  }

  void run() {
    while (!stopping) {
      pollfd waiting{listener, POLLIN, 0};
      // The 100 ms limit lets an idle thread notice the stop flag.
      if (poll(&waiting, 1, 100) <= 0) continue;
      const int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      active = fd;
      // The descriptor is published before the flag is tested, and the destructor works in the
      // opposite order. Either the connection is skipped here or the destructor sees it and cuts
      // it short.
      if (!stopping) serve(fd);
      active = -1;
      ::close(fd);
      ++served;
    }
  }
};

RawTlsPeer::RawTlsPeer(const std::filesystem::path& cert, const std::filesystem::path& key, RawResponder responder)
    : impl_(std::make_unique<Impl>()) {
  // A client that hangs up while the peer writes must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  impl_->responder = std::move(responder);
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (impl_->ctx == nullptr) throw std::runtime_error("raw peer: SSL_CTX_new");
  if (SSL_CTX_use_certificate_chain_file(impl_->ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // A constructor that throws gets no destructor call, so each failure path releases its handles
    // itself.
    SSL_CTX_free(impl_->ctx);
    throw std::runtime_error("raw peer: cannot load " + cert.string());
  }
  SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_3_VERSION);
  SSL_CTX_set_alpn_select_cb(impl_->ctx, select_http11, nullptr);

  impl_->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, so the system picks a free one and getsockname reads it back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (impl_->listener < 0 || bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(impl_->listener, 16) != 0 ||
      getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (impl_->listener >= 0) ::close(impl_->listener);
    SSL_CTX_free(impl_->ctx);
    throw std::runtime_error("raw peer: cannot listen on 127.0.0.1");
  }
  impl_->port = ntohs(address.sin_port);
  Impl* impl = impl_.get();
  // Started last, because run() uses the fields set above.
  impl_->thread = std::thread([impl] { impl->run(); });
}

RawTlsPeer::~RawTlsPeer() {
  {
    // Setting the flag under the mutex keeps pause() from missing the wake-up between its test and
    // its sleep.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  // shutdown() wakes a blocked read or write but leaves closing the descriptor to the thread.
  if (const int fd = impl_->active; fd >= 0) shutdown(fd, SHUT_RDWR);
  impl_->thread.join();
  ::close(impl_->listener);
  SSL_CTX_free(impl_->ctx);
}

std::uint16_t RawTlsPeer::port() const { return impl_->port; }

std::string RawTlsPeer::origin() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

std::size_t RawTlsPeer::connections() const { return impl_->served; }

}  // namespace kelo::test
