#include "front/tls_stream.hpp"

#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>
#include <cerrno>

namespace kelo::server {

namespace net = boost::asio;

TlsStream::TlsStream(net::ip::tcp::socket socket, SSL_CTX* context)
    : shared_(std::make_shared<Shared>(std::move(socket))) {
  Shared& s = *shared_;
  error_code ec;
  s.socket.non_blocking(true, ec);
  if (ec) return;
  s.ssl = SSL_new(context);
  if (s.ssl == nullptr) return;
  // The socket's descriptor stays the socket's: OpenSSL never closes it.
  if (SSL_set_fd(s.ssl, static_cast<int>(s.socket.native_handle())) != 1) {
    SSL_free(s.ssl);
    s.ssl = nullptr;
    return;
  }
  BIO* socket_bio = SSL_get_rbio(s.ssl);
  BIO_set_callback_arg(socket_bio, reinterpret_cast<char*>(&s));
  BIO_set_callback_ex(socket_bio, &Shared::note_read);
  SSL_set_accept_state(s.ssl);
  SSL_set_mode(s.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsStream::~TlsStream() { close(); }

long TlsStream::Shared::note_read(BIO* bio, int operation, const char*, std::size_t size, int, long, int returned,
                                  std::size_t* done) {
  if (operation == (BIO_CB_READ | BIO_CB_RETURN)) {
    auto* s = reinterpret_cast<Shared*>(BIO_get_callback_arg(bio));
    s->read_emptied = returned > 0 ? (done != nullptr && *done < size) : BIO_should_retry(bio) != 0;
  }
  return returned;
}

TlsStream::Shared::~Shared() {
  if (ssl != nullptr) SSL_free(ssl);
}

void TlsStream::close() {
  Shared& s = *shared_;
  if (s.closed) return;
  s.closed = true;
  error_code ignored;
  s.timer.cancel();
  s.socket.close(ignored);
}

TlsStream::Want TlsStream::Shared::result(int returned) {
  const int saved_errno = errno;
  failure = {};
  if (returned == 1) return Want::Nothing;
  switch (SSL_get_error(ssl, returned)) {
    case SSL_ERROR_WANT_READ: return Want::Read;
    case SSL_ERROR_WANT_WRITE: return Want::Write;
    case SSL_ERROR_ZERO_RETURN: failure = net::error::eof; break;
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      failure =
          saved_errno != 0 ? error_code(saved_errno, boost::system::system_category()) : error_code(net::error::eof);
      break;
    default: {
      const unsigned long code = ERR_get_error();
      ERR_clear_error();
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        failure = net::ssl::error::stream_truncated;
      } else {
        failure = error_code(static_cast<int>(code), net::error::get_ssl_category());
      }
      if (!failure) failure = net::error::fault;
    }
  }
  return Want::Nothing;
}

namespace {

TlsStream::error_code no_tls_state() { return net::error::no_memory; }

}  // namespace

template <class Call>
TlsStream::Want TlsStream::Shared::call(Call ssl_call) {
  failure = {};
  if (ssl == nullptr) {
    failure = no_tls_state();
    return Want::Nothing;
  }
  ERR_clear_error();
  errno = 0;
  return result(ssl_call());
}

template <class Call>
TlsStream::Want TlsStream::Shared::transfer(std::size_t size, std::size_t& bytes, Call ssl_call) {
  bytes = 0;
  failure = {};
  if (size == 0) return Want::Nothing;
  const Want want = call(ssl_call);
  if (want != Want::Nothing || failure) bytes = 0;
  return want;
}

TlsStream::Want TlsStream::Shared::handshake() {
  read_emptied = false;
  return call([this] { return SSL_do_handshake(ssl); });
}

TlsStream::Want TlsStream::Shared::read(void* data, std::size_t size, std::size_t& bytes) {
  // Data OpenSSL had already taken in is given without a read on the socket,
  // which tells nothing of what the socket holds now.
  read_emptied = false;
  return transfer(size, bytes, [&] { return SSL_read_ex(ssl, data, size, &bytes); });
}

TlsStream::Want TlsStream::Shared::write(const void* data, std::size_t size, std::size_t& bytes) {
  const Want want = transfer(size, bytes, [&] { return SSL_write_ex(ssl, data, size, &bytes); });
  // A write that waits to read has not read the socket empty.
  return want == Want::Read ? Want::Readable : want;
}

TlsStream::Want TlsStream::Shared::read_raw(void* data, std::size_t size, std::size_t& bytes) {
  bytes = 0;
  failure = {};
  if (size == 0) return Want::Nothing;
  bytes = socket.read_some(net::buffer(data, size), failure);
  read_emptied = bytes < size;
  if (failure == net::error::would_block || failure == net::error::try_again) {
    failure = {};
    bytes = 0;
    return Want::Read;
  }
  return Want::Nothing;
}

std::size_t TlsStream::read_now(net::mutable_buffer into, error_code& ec) {
  return at_once([into](Shared& s, std::size_t& bytes) { return s.read(into.data(), into.size(), bytes); }, ec);
}

std::size_t TlsStream::write_now(net::const_buffer from, error_code& ec) {
  return at_once([from](Shared& s, std::size_t& bytes) { return s.write(from.data(), from.size(), bytes); }, ec);
}

void TlsStream::arm(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  s.armed_for = s.deadline;
  const std::uint64_t arming = ++s.arming;
  // Setting the time ends a wait of an earlier arming (as cancelled).
  s.timer.expires_at(s.deadline);
  s.timer.async_wait([shared, arming](const error_code& ec) {
    Shared& t = *shared;
    if (ec || t.arming != arming || t.closed) return;
    t.armed_for = clock::time_point::max();
    if (!t.waiting) return;  // nothing waits now; the next wait arms the timer
    if (clock::now() < t.deadline) {
      arm(shared);
      return;
    }
    t.timed_out = true;
    error_code ignored;
    t.socket.cancel(ignored);
  });
}

TlsStream::error_code TlsStream::finish_wait(Shared& s, const error_code& ec) {
  s.waiting = false;
  if (s.timed_out) {
    s.timed_out = false;
    return boost::beast::error::timeout;
  }
  if (s.closed) return net::error::operation_aborted;
  return ec;
}

}  // namespace kelo::server
