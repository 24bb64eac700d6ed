// TLS straight on a connection's socket: OpenSSL reads and writes the
// descriptor itself, and the stream waits for the socket to become readable or
// writable when OpenSSL asks. Nothing sits between them: no record buffers of
// the stream's own, and with the context's SSL_MODE_RELEASE_BUFFERS an idle
// connection holds its TLS state only. Small pieces of one write (an answer's
// head and body) go out as one record in one send; a large write goes out
// record after record while the socket takes them, each but the last
// offered to the kernel as having more behind it, so that they leave in
// fewer, larger packets.
//
// One operation at a time (the front reads, then answers); every operation
// honours the deadline set before it (`expires_at`, `expires_after`) and then
// fails with beast::error::timeout. After close() every operation fails at
// once, and the descriptor is never touched again.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "front/blocked_socket.hpp"

namespace kelo::server {

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using clock = std::chrono::steady_clock;
  using error_code = boost::beast::error_code;

  // The server side of a connection on `socket` (made non-blocking).
  // `library`: the OpenSSL library context `context` was made in, where the
  // stream's own OpenSSL objects are made too (null: the default one).
  TlsStream(boost::asio::ip::tcp::socket socket, SSL_CTX* context, OSSL_LIB_CTX* library = nullptr);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  [[nodiscard]] executor_type get_executor() { return shared_->socket.get_executor(); }
  [[nodiscard]] boost::asio::ip::tcp::socket& socket() { return shared_->socket; }

  void expires_at(clock::time_point deadline) { shared_->deadline = deadline; }
  void expires_after(clock::duration wait) { shared_->deadline = clock::now() + wait; }
  [[nodiscard]] bool is_open() const { return !shared_->closed; }
  // Ends the connection at once: no close_notify (async_shutdown sends it).
  void close();
  // Ends the connection from outside its operations (one waiting to read may
  // be in progress): close_notify if the socket takes it at once, then close.
  void close_with_notify();
  // Whether bytes of the peer's wait to be read, in TLS or on the socket.
  [[nodiscard]] bool has_unread() {
    if (shared_->closed) return false;
    if (shared_->ssl != nullptr && SSL_has_pending(shared_->ssl) == 1) return true;
    error_code ec;
    return shared_->socket.available(ec) > 0 && !ec;
  }

  template <class Token>
  auto async_handshake(Token&& token) {
    return start(
        [](Shared& s, std::size_t& bytes) {
          bytes = 0;
          return s.handshake();
        },
        std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return start_read(&Shared::read, buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return start(
        [buffers](Shared& s, std::size_t& bytes) {
          // A short piece and what follows it go out together: copied into
          // one record, up to a record's size.
          std::array<unsigned char, GATHER_BYTES> gathered;
          std::size_t size = 0;
          const void* data = nullptr;
          for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
               ++it) {
            const boost::asio::const_buffer piece(*it);
            if (piece.size() == 0) continue;
            if (data == nullptr && (piece.size() >= gathered.size())) {
              data = piece.data();
              size = piece.size();
              break;
            }
            const std::size_t take = std::min(piece.size(), gathered.size() - size);
            std::memcpy(gathered.data() + size, piece.data(), take);
            size += take;
            data = gathered.data();
            if (size == gathered.size()) break;
          }
          return s.write(data, size, bytes);
        },
        std::forward<Token>(token));
  }

  // At once, never waiting: the bytes read or written, or would_block (and
  // 0) when OpenSSL would have to wait for the socket. A write that could not
  // finish is taken up again by async_write_some with the same bytes.
  std::size_t read_now(boost::asio::mutable_buffer into, error_code& ec);
  std::size_t write_now(boost::asio::const_buffer from, error_code& ec);
  // async_shutdown's attempt, at once: would_block when the close_notify
  // has to wait for room (async_shutdown then sends it).
  void shutdown_now(error_code& ec);

  // Until there may be something to read (TLS data already taken in, or
  // bytes on the socket), holding no buffer meanwhile. It may end with
  // nothing to read after all (a record that carried no data), and needs no
  // system call to start when the stream's last read left the socket empty.
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return start(
        [waited = false](Shared& s, std::size_t& bytes) mutable {
          bytes = 0;
          s.failure = {};
          if (waited || (s.ssl != nullptr && SSL_has_pending(s.ssl) == 1)) return Want::Nothing;
          waited = true;
          return s.read_emptied ? Want::Read : Want::Readable;
        },
        std::forward<Token>(token));
  }

  // Sends TLS's close_notify, without waiting for the client's: one attempt,
  // and the wait for room it may need bounded by the deadline. Nothing is
  // sent during a handshake, after a fatal TLS error, after the client went
  // away without its own close_notify, or after a write ran out of time (a
  // client that does not read would not read this either).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start(
        [](Shared& s, std::size_t& bytes) {
          bytes = 0;
          return s.shutdown();
        },
        std::forward<Token>(token));
  }

  // Plain bytes from under the TLS layer (for draining a connection that is
  // being closed after a refusal).
  template <class MutableBuffers, class Token>
  auto async_read_raw(const MutableBuffers& buffers, Token&& token) {
    return start_read(&Shared::read_raw, buffers, std::forward<Token>(token));
  }

 private:
  static constexpr std::size_t GATHER_BYTES = 16384;

  // Read and Write: the attempt just found the socket empty (or full), so
  // the kernel reports the next change by itself (for Read, when the last
  // read left it empty: `read_emptied`). Readable: it may hold bytes already.
  enum class Want { Nothing, Read, Write, Readable };

  // A wait's handler, kept until the socket reports data.
  struct Resume {
    virtual ~Resume() = default;
    virtual void operator()(const error_code& ec) = 0;
  };
  template <class Handler>
  struct ResumeWith final : Resume {
    explicit ResumeWith(Handler h) : handler(std::move(h)) {}
    void operator()(const error_code& ec) override { std::move(handler)(ec); }
    Handler handler;
  };

  // A wait for the socket's next report of data, queued by the read that
  // left the socket empty, in that read's own call: whatever arrives after
  // that read ends it, however long the stream goes before it waits. A read
  // wait that starts while it has not fired needs no system call; it is
  // owned by the queued wait alone, so a connection whose I/O context goes
  // away is freed with it.
  struct DataWatch {
    bool fired = false;
    std::unique_ptr<Resume> waiter;
  };

  // What an operation and the timer that bounds its waits share; kept alive
  // by both until each has finished.
  struct Shared {
    explicit Shared(boost::asio::ip::tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    ~Shared();
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    BlockedSocket socket;
    boost::asio::steady_timer timer;
    SSL* ssl = nullptr;
    // Whether the last read of the stream ended with a read on the socket
    // (by OpenSSL or by read_raw) that left it empty: it would have blocked,
    // or gave less than was asked for.
    bool read_emptied = false;
    clock::time_point deadline = clock::time_point::max();
    // The timer is armed lazily: for the earliest deadline a wait has had
    // since it last fired, and when it fires for a deadline that has moved
    // on, it is armed again for the new one.
    clock::time_point armed_for = clock::time_point::max();
    std::uint64_t arming = 0;
    bool waiting = false;
    bool waiting_to_write = false;
    bool timed_out = false;
    bool closed = false;
    // No close_notify is to be sent: see async_shutdown.
    bool quiet = false;
    // The bytes of the record OpenSSL could not finish sending: the next
    // write must offer them again (and may offer more).
    std::size_t unfinished_write = 0;
    // The record being sent has another of the same write behind it.
    bool more_follows = false;
    // The data watch of the read that last left the socket empty.
    std::weak_ptr<DataWatch> watch;
    error_code failure;  // set by the last attempt that did not want to wait

    // Queues a data watch unless one is queued and has not fired.
    void watch_for_data();
    // The data watch a read wait may join: queued and not fired yet.
    [[nodiscard]] std::shared_ptr<DataWatch> open_watch() const;

    // An SSL call's outcome, read at once after the call: Nothing with
    // `failure` clear when it worked.
    Want result(int returned);
    // `ssl_call` with OpenSSL's error queue and errno clear before it; never
    // without TLS state.
    template <class Call>
    Want call(Call ssl_call);
    // A read or write of `size` bytes through `ssl_call`; `bytes` is 0
    // unless it worked.
    template <class Call>
    Want transfer(std::size_t size, std::size_t& bytes, Call ssl_call);
    Want handshake();
    Want read(void* data, std::size_t size, std::size_t& bytes);
    Want write(const void* data, std::size_t size, std::size_t& bytes);
    Want read_raw(void* data, std::size_t size, std::size_t& bytes);
    Want shutdown();
    // OpenSSL reads and writes the socket through these (a BIO of ours).
    static int bio_read(BIO* bio, char* data, std::size_t size, std::size_t* done);
    static int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* done);
    // Their method, made once; nothing when OpenSSL cannot make it.
    static BIO_METHOD* bio_method();
  };

  using ReadStep = Want (Shared::*)(void*, std::size_t, std::size_t&);

  template <class MutableBuffers, class Token>
  auto start_read(ReadStep read, const MutableBuffers& buffers, Token&& token) {
    return start(
        [read, buffers](Shared& s, std::size_t& bytes) {
          const boost::asio::mutable_buffer into = first_of(buffers);
          return (s.*read)(into.data(), into.size(), bytes);
        },
        std::forward<Token>(token));
  }

  // One attempt, unless the stream is closed: what it would wait for, and
  // `failure` set when it ended badly.
  template <class Attempt>
  static Want try_once(Shared& s, Attempt& attempt, std::size_t& bytes, error_code& failure) {
    if (s.closed) {
      failure = boost::asio::error::operation_aborted;
      return Want::Nothing;
    }
    const Want want = attempt(s, bytes);
    failure = s.failure;
    return want;
  }

  template <class Attempt>
  std::size_t at_once(Attempt attempt, error_code& ec) {
    std::size_t bytes = 0;
    if (try_once(*shared_, attempt, bytes, ec) != Want::Nothing) ec = boost::asio::error::would_block;
    return bytes;
  }

  template <class Buffers>
  static boost::asio::mutable_buffer first_of(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer piece(*it);
      if (piece.size() > 0) return piece;
    }
    return {};
  }

  // Starts waiting for `want` (bounded by the deadline), in the handler of
  // the attempt that asked for it; `handler` gets the wait's outcome.
  template <class Handler>
  static void wait(const std::shared_ptr<Shared>& shared, Want want, Handler&& handler) {
    Shared& s = *shared;
    s.waiting = true;
    s.waiting_to_write = want == Want::Write;
    if (s.deadline < s.armed_for) arm(shared);
    if (want == Want::Write) {
      // The write that found the socket full ran in this same call.
      s.socket.async_wait_after_block(boost::asio::ip::tcp::socket::wait_write, std::forward<Handler>(handler));
      return;
    }
    if (want == Want::Read && s.read_emptied) {
      if (const std::shared_ptr<DataWatch> watch = s.open_watch()) {
        using Kept = ResumeWith<std::decay_t<Handler>>;
        watch->waiter = std::make_unique<Kept>(std::forward<Handler>(handler));
        return;
      }
    }
    // Data may be there already (or its report was taken): the descriptor
    // is asked again.
    s.socket.async_wait(boost::asio::ip::tcp::socket::wait_read, std::forward<Handler>(handler));
  }
  static void arm(const std::shared_ptr<Shared>& shared);
  static error_code finish_wait(Shared& s, const error_code& ec);

  template <class Attempt>
  struct Operation {
    std::shared_ptr<Shared> shared;
    Attempt attempt;
    enum class Stage { Starting, Waiting, Completing } stage = Stage::Starting;
    std::size_t bytes = 0;
    error_code failure;

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      Shared& s = *shared;
      if (stage == Stage::Completing) {
        self.complete(failure, bytes);
        return;
      }
      if (stage == Stage::Waiting) {
        if (const error_code waited = finish_wait(s, ec)) {
          self.complete(waited, std::size_t{0});
          return;
        }
      }
      Want want = try_once(s, attempt, bytes, failure);
      if (want != Want::Nothing) {
        if (clock::now() < s.deadline) {
          stage = Stage::Waiting;
          wait(shared, want, std::move(self));
          return;
        }
        failure = boost::beast::error::timeout;
        if (want == Want::Write) s.quiet = true;
        bytes = 0;
      }
      if (stage == Stage::Starting) {
        // Done without waiting: complete from the executor, never from
        // inside the call that started the operation.
        stage = Stage::Completing;
        boost::asio::post(std::move(self));
        return;
      }
      self.complete(failure, bytes);
    }
  };

  template <class Attempt, class Token>
  auto start(Attempt attempt, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
        Operation<Attempt>{shared_, std::move(attempt), Operation<Attempt>::Stage::Starting, 0, {}}, token,
        shared_->socket);
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace kelo::server
