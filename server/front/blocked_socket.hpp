// A TCP socket that can wait for readiness without asking the kernel again.
//
// Asio's socket.async_wait() re-arms the descriptor's readiness interest
// (one epoll_ctl) on every wait, because it cannot know whether the socket
// already has what the caller waits for. A caller whose last read or write
// on this socket just stopped short (it would have blocked, or read less than
// it asked for) knows: the socket is empty, or full, and the kernel reports
// the next change of state on its own, since Asio registers every socket
// edge-triggered. For that caller async_wait_after_block() queues the wait
// behind that report and makes no system call.
//
// It is only sound when the short read or write and the start of the wait
// happen in one handler of a socket's single-threaded io_context: otherwise
// the reactor may have taken (and dropped) the report between the two.
// The wait takes no per-operation cancellation: cancel() and close() on the
// socket end it, as they end every operation on it.
//
// Asio has no public way to queue such a wait, so this uses its reactor's
// own operations, as Boost 1.81 has them. With any other Boost the same
// call is a plain async_wait: one epoll_ctl more per wait, the same result.
//
// mark_sole_descriptor() spares the epoll_ctl Asio makes at each close of an
// accepted socket, on the same terms.
#pragma once

#include <boost/asio.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/version.hpp>

#if !defined(KELO_REACTOR_WAIT)
#if BOOST_VERSION / 100 == 1081 && defined(BOOST_ASIO_HAS_EPOLL)
#define KELO_REACTOR_WAIT 1
#else
#define KELO_REACTOR_WAIT 0
#endif
#endif

namespace kelo::server {

namespace detail {
// Asio's own state of any TCP socket.
struct SocketAccess : boost::asio::ip::tcp::socket {
  static constexpr auto implementation = &SocketAccess::impl_;
};
}  // namespace detail

class BlockedSocket : public boost::asio::ip::tcp::socket {
 public:
#if KELO_REACTOR_WAIT
  explicit BlockedSocket(boost::asio::ip::tcp::socket socket)
      : boost::asio::ip::tcp::socket(std::move(socket)),
        reactor_(&boost::asio::use_service<boost::asio::detail::reactor>(
            boost::asio::query(get_executor(), boost::asio::execution::context))) {}
#else
  explicit BlockedSocket(boost::asio::ip::tcp::socket socket) : boost::asio::ip::tcp::socket(std::move(socket)) {}
#endif

  // Calls `handler` with an error code when the socket is ready to be read
  // (or written) again, or the wait was cancelled (operation_aborted).
  // The same wait on `socket`, any TCP socket, on the same terms.
#if !KELO_REACTOR_WAIT
  template <class Handler>
  void async_wait_after_block(wait_type direction, Handler&& handler) {
    async_wait(direction, std::forward<Handler>(handler));
  }
  template <class Handler>
  static void async_wait_after_block(boost::asio::ip::tcp::socket& socket, wait_type direction, Handler&& handler) {
    socket.async_wait(direction, std::forward<Handler>(handler));
  }
#else
  template <class Handler>
  void async_wait_after_block(wait_type direction, Handler&& handler) {
    start_wait(*reactor_, impl_.get_implementation(), direction, std::forward<Handler>(handler));
  }
  template <class Handler>
  static void async_wait_after_block(boost::asio::ip::tcp::socket& socket, wait_type direction, Handler&& handler) {
    auto& reactor = boost::asio::use_service<boost::asio::detail::reactor>(
        boost::asio::query(socket.get_executor(), boost::asio::execution::context));
    start_wait(reactor, (socket.*detail::SocketAccess::implementation).get_implementation(), direction,
               std::forward<Handler>(handler));
  }

 private:
  template <class Implementation, class Handler>
  static void start_wait(boost::asio::detail::reactor& reactor, Implementation& impl, wait_type direction,
                         Handler&& handler) {
    using Op = Wait<std::decay_t<Handler> >;
    auto op = std::make_unique<Op>(std::forward<Handler>(handler));
    starting() = true;
    reactor.start_op(
        direction == wait_write ? boost::asio::detail::reactor::write_op : boost::asio::detail::reactor::read_op,
        impl.socket_, impl.reactor_data_, op.release(), false, true);
    starting() = false;
  }

  // True while this thread starts a wait: the reactor's first look at a
  // new operation (its speculative attempt) must not end the wait.
  static bool& starting() {
    thread_local bool flag = false;
    return flag;
  }

  template <class Handler>
  class Wait final : public boost::asio::detail::reactor_op {
   public:
    explicit Wait(Handler handler)
        : reactor_op(boost::system::error_code(), &Wait::perform_step, &Wait::complete_step),
          handler_(std::move(handler)) {}

   private:
    static status perform_step(reactor_op*) { return starting() ? not_done : done; }

    // owner is null when the io_context is destroyed with the wait queued:
    // the handler is then released without a call.
    static void complete_step(void* owner, boost::asio::detail::scheduler_operation* base,
                              const boost::system::error_code&, std::size_t) {
      std::unique_ptr<Wait> op(static_cast<Wait*>(base));
      Handler handler(std::move(op->handler_));
      const boost::system::error_code result = op->ec_;
      op.reset();
      if (owner != nullptr) std::move(handler)(result);
    }

    Handler handler_;
  };

  boost::asio::detail::reactor* reactor_;
#endif
};

// Tells Asio that `socket`, just accepted, is the only descriptor of its
// connection, so that closing it needs no epoll_ctl to take it out of the
// reactor's set: the kernel drops a descriptor from every epoll set when the
// last one of its file is closed. Asio marks each socket it is handed
// (assign, which its accept uses too) as possibly a duplicate of another
// descriptor, whose registration a close would leave behind, and so takes
// every such socket out of the set itself before closing it. An accepted
// connection here has no duplicate: the server neither dups its descriptors
// nor starts other programs that could inherit them.
inline void mark_sole_descriptor(boost::asio::ip::tcp::socket& socket) {
#if KELO_REACTOR_WAIT
  auto& state = (socket.*detail::SocketAccess::implementation).get_implementation().state_;
  state =
      static_cast<boost::asio::detail::socket_ops::state_type>(state & ~boost::asio::detail::socket_ops::possible_dup);
#else
  (void)socket;
#endif
}

}  // namespace kelo::server
