#include "front/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>
#include <cassert>
#include <cerrno>

#include "net/net.hpp"

namespace kelo::server {

namespace net = boost::asio;

namespace {

// Flush must report success, because OpenSSL flushes the BIO during a handshake and takes 0 as
// failure.
long bio_control(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;  // nothing is held back
    case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default: return 0;
  }
}

}  // namespace

TlsStream::TlsStream(net::ip::tcp::socket socket, SSL_CTX* context, OSSL_LIB_CTX* library)
    : shared_(std::make_shared<Shared>(std::move(socket))) {
  Shared& s = *shared_;
  error_code ec;
  if (!s.socket.non_blocking()) s.socket.non_blocking(true, ec);
  if (ec) return;
  s.ssl = SSL_new(context);
  if (s.ssl == nullptr) return;
  BIO_METHOD* const method = Shared::bio_method();
  // Made in the I/O thread's own library context, as every BIO takes and
  // gives back a lock of its library context's (the default one is every
  // thread's).
  BIO* socket_bio = method == nullptr ? nullptr : BIO_new_ex(library, method);
  if (socket_bio == nullptr) {
    SSL_free(s.ssl);
    s.ssl = nullptr;
    return;
  }
  BIO_set_data(socket_bio, &s);
  BIO_set_init(socket_bio, 1);
  SSL_set_bio(s.ssl, socket_bio, socket_bio);  // the connection's to free
  SSL_set_accept_state(s.ssl);
  SSL_set_mode(s.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsStream::~TlsStream() { close(); }

// A connection's socket as OpenSSL reads and writes it: without blocking,
// as OpenSSL's own socket BIO does, and telling the stream whether a read
// left the socket empty. The descriptor stays the socket's: it is never
// closed here.
BIO_METHOD* TlsStream::Shared::bio_method() {
  // A null result is kept as well, so a failed creation is not tried again.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelo socket");
    if (made == nullptr) return made;
    if (BIO_meth_set_read_ex(made, &bio_read) != 1 || BIO_meth_set_write_ex(made, &bio_write) != 1 ||
        BIO_meth_set_ctrl(made, &bio_control) != 1) {
      BIO_meth_free(made);
      return static_cast<BIO_METHOD*>(nullptr);
    }
    return made;
  }();
  return method;
}

int TlsStream::Shared::bio_read(BIO* bio, char* data, std::size_t size, std::size_t* done) {
  auto& s = *static_cast<Shared*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const platform::SocketTransfer read = platform::receive_some(s.socket.native_handle(), data, size);
  *done = read.bytes;
  switch (read.outcome) {
    case platform::SocketIo::Moved:
      s.read_emptied = read.bytes < size;
      if (s.read_emptied) s.watch_for_data();
      return 1;
    case platform::SocketIo::WouldBlock:
      BIO_set_retry_read(bio);
      s.read_emptied = true;
      s.watch_for_data();
      break;
    // Still interrupted after a few tries: tried again after a wait that
    // asks the descriptor (read_emptied stays unset).
    case platform::SocketIo::Interrupted: BIO_set_retry_read(bio); break;
    case platform::SocketIo::PeerClosed: BIO_set_flags(bio, BIO_FLAGS_IN_EOF); break;  // told apart from a failure
    case platform::SocketIo::Failed: break;
  }
  return 0;
}

int TlsStream::Shared::bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* done) {
  auto& s = *static_cast<Shared*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const platform::SocketTransfer written = platform::send_some(s.socket.native_handle(), data, size, s.more_follows);
  *done = written.bytes;
  if (written.outcome == platform::SocketIo::Moved) return 1;
  // Only a full socket is waited for: the wait that follows expects the
  // kernel to report room by itself. A transfer still interrupted after a
  // few tries fails the connection rather than wait for a report that may
  // never come.
  if (written.outcome == platform::SocketIo::WouldBlock) BIO_set_retry_write(bio);
  return 0;
}

void TlsStream::Shared::watch_for_data() {
  if (const auto queued = watch.lock(); queued && !queued->fired) return;
  auto fresh = std::make_shared<DataWatch>();
  watch = fresh;
  socket.async_wait_after_block(net::ip::tcp::socket::wait_read, [fresh](const error_code& ec) {
    fresh->fired = true;
    if (std::unique_ptr<Resume> waiter = std::move(fresh->waiter)) (*waiter)(ec);
  });
}

std::shared_ptr<TlsStream::DataWatch> TlsStream::Shared::open_watch() const {
  std::shared_ptr<DataWatch> queued = watch.lock();
  if (!queued || queued->fired || queued->waiter) return nullptr;
  return queued;
}

TlsStream::Shared::~Shared() {
  // Frees the BIO too, while the socket member still exists.
  if (ssl != nullptr) SSL_free(ssl);
}

// Pending waits end through the cancelled socket, and finish_wait() reports them as aborted. The
// SSL stays until Shared is destroyed, since an operation may still hold it.
void TlsStream::close() {
  Shared& s = *shared_;
  if (s.closed) return;
  s.closed = true;
  error_code ignored;
  s.timer.cancel();
  s.socket.close(ignored);
}

void TlsStream::close_with_notify() {
  Shared& s = *shared_;
  // Not in the middle of a record OpenSSL could not finish sending.
  if (!s.closed && s.unfinished_write == 0) (void)s.shutdown();
  close();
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
      quiet = true;
      ERR_clear_error();
      failure =
          saved_errno != 0 ? error_code(saved_errno, boost::system::system_category()) : error_code(net::error::eof);
      break;
    default: {
      quiet = true;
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
  // SSL_get_error also looks at the thread's error queue, where another connection's leftovers
  // would be blamed on this call.
  ERR_clear_error();
  errno = 0;
  return result(ssl_call());
}

template <class Call>
TlsStream::Want TlsStream::Shared::transfer(std::size_t size, std::size_t& bytes, Call ssl_call) {
  bytes = 0;
  failure = {};
  // An empty transfer succeeds without reaching OpenSSL, even when there is no TLS state.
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
  // OpenSSL refuses a write that offers less than the one it could not
  // finish (our callers offer the same bytes again, from where they were).
  assert(size >= unfinished_write);
  // Each SSL_write_ex sends one record (partial writes are on); the records
  // of a large write follow one another here, while the socket takes them,
  // instead of each in an operation of its own. One that finds the socket
  // full after others went out ends the attempt with what they carried.
  const auto* from = static_cast<const unsigned char*>(data);
  bytes = 0;
  Want want = Want::Nothing;
  while (bytes < size) {
    std::size_t moved = 0;
    const std::size_t offered = size - bytes;
    // A record with another behind it is held back for that one to join.
    more_follows = offered > SSL3_RT_MAX_PLAIN_LENGTH;
    want = transfer(offered, moved, [&] { return SSL_write_ex(ssl, from + bytes, offered, &moved); });
    // What OpenSSL could not finish is one record, at most a record's bytes
    // of what was offered.
    unfinished_write = want == Want::Nothing ? 0 : std::min<std::size_t>(offered, SSL3_RT_MAX_PLAIN_LENGTH);
    if (want != Want::Nothing || failure) break;
    bytes += moved;
  }
  more_follows = false;
  if (bytes > 0 && !failure) return Want::Nothing;
  // A write that waits to read has not read the socket empty.
  return want == Want::Read ? Want::Readable : want;
}

TlsStream::Want TlsStream::Shared::read_raw(void* data, std::size_t size, std::size_t& bytes) {
  bytes = 0;
  failure = {};
  if (size == 0) return Want::Nothing;
  bytes = socket.read_some(net::buffer(data, size), failure);
  read_emptied = bytes < size;
  if (read_emptied && failure != net::error::eof) watch_for_data();
  if (failure == net::error::would_block || failure == net::error::try_again) {
    failure = {};
    bytes = 0;
    return Want::Read;
  }
  return Want::Nothing;
}

TlsStream::Want TlsStream::Shared::shutdown() {
  failure = {};
  if (ssl == nullptr || quiet || SSL_in_init(ssl) == 1) return Want::Nothing;
  // The connection ends here: the client's close_notify is not waited for.
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  const Want want = call([this] { return SSL_shutdown(ssl); });
  if (failure) quiet = true;
  return want == Want::Write ? want : Want::Nothing;
}

std::size_t TlsStream::read_now(net::mutable_buffer into, error_code& ec) {
  return at_once([into](Shared& s, std::size_t& bytes) { return s.read(into.data(), into.size(), bytes); }, ec);
}

std::size_t TlsStream::write_now(net::const_buffer from, error_code& ec) {
  return at_once([from](Shared& s, std::size_t& bytes) { return s.write(from.data(), from.size(), bytes); }, ec);
}

void TlsStream::shutdown_now(error_code& ec) {
  (void)at_once(
      [](Shared& s, std::size_t& bytes) {
        bytes = 0;
        return s.shutdown();
      },
      ec);
}

// With the timer set for second 10 and the deadline since moved to 40, the handler at 10 arms it
// again for 40. Moving a deadline later thus costs no timer call.
void TlsStream::arm(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  s.armed_for = s.deadline;
  // A handler already queued when the timer is reset arrives without an error; its older number
  // gives it away.
  const std::uint64_t arming = ++s.arming;
  // Setting the time ends a wait of an earlier arming (as cancelled).
  s.timer.expires_at(s.deadline);
  s.timer.async_wait([shared, arming](const error_code& ec) {
    Shared& t = *shared;
    if (ec || t.arming != arming || t.closed) return;
    // The maximum means no timer is pending, so wait() arms one for any earlier deadline.
    t.armed_for = clock::time_point::max();
    if (!t.waiting) return;  // nothing waits now; the next wait arms the timer
    if (clock::now() < t.deadline) {
      arm(shared);
      return;
    }
    // Set before the cancel, so that finish_wait() reports the cancelled wait as a timeout.
    t.timed_out = true;
    error_code ignored;
    t.socket.cancel(ignored);
  });
}

TlsStream::error_code TlsStream::finish_wait(Shared& s, const error_code& ec) {
  s.waiting = false;
  if (s.timed_out) {
    s.timed_out = false;
    if (s.waiting_to_write) s.quiet = true;
    return boost::beast::error::timeout;
  }
  if (s.closed) return net::error::operation_aborted;
  return ec;
}

}  // namespace kelo::server
