// Sockets and addresses on POSIX systems (Linux).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/net.hpp"

namespace kelo::platform {

std::optional<IpAddress> parse_ip(std::string_view text) {
  if (text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string z(text);
  IpAddress out;
  in_addr v4{};
  if (::inet_pton(AF_INET, z.c_str(), &v4) == 1) {
    std::memcpy(out.bytes.data(), &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, z.c_str(), &v6) == 1) {
    out.v6 = true;
    std::memcpy(out.bytes.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

std::string ip_text(const IpAddress& address) {
  std::array<char, INET6_ADDRSTRLEN> out{};
  // The v6 flag alone decides whether 4 or 16 bytes are read, so it must match what `bytes` holds.
  if (::inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), out.data(), out.size()) == nullptr) {
    return {};
  }
  return std::string(out.data());
}

SocketWait wait_socket(int socket, SocketEvent event, std::chrono::milliseconds timeout) {
  if (socket < 0) return SocketWait::Failed;
  // The end is fixed once, so signals cannot stretch the wait: 100 ms interrupted after 30.5 ms
  // goes on with the 69.5 ms left, rounded up to 70. Rounding down would report a timeout before
  // the time is over.
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const short events = event == SocketEvent::Read    ? POLLIN
                         : event == SocketEvent::Write ? POLLOUT
                                                       : static_cast<short>(POLLIN | POLLOUT);
    pollfd waiting{socket, events, 0};
    // A negative timeout would make poll wait forever, so time already overrun counts as 0.
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    // poll also reports errors and hang-ups that were not asked for; they count as Ready, and the
    // caller's next read or write brings them out.
    if (ready > 0) return SocketWait::Ready;
    if (ready == 0) return SocketWait::TimedOut;
    if (errno != EINTR) return SocketWait::Failed;
  }
}

void shutdown_socket(int socket) {
  if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
}

void close_socket(int socket) {
  if (socket >= 0) ::close(socket);
}

bool share_listening_port(int socket) {
  const int on = 1;
  return socket >= 0 && ::setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
}

namespace {

// Reads errno, so it must run straight after the call that gave `n`. `at_zero` says what 0 means:
// the peer's end of stream for recv, a failure for send.
SocketTransfer transfer_outcome(ssize_t n, SocketIo at_zero) {
  if (n > 0) return {SocketIo::Moved, static_cast<std::size_t>(n)};
  if (n == 0) return {at_zero, 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {SocketIo::WouldBlock, 0};
  if (errno == EINTR) return {SocketIo::Interrupted, 0};
  return {SocketIo::Failed, 0};
}

// A signal that interrupts a transfer says nothing of the socket: the call
// is made again (and a blocking socket waits again), a few times at most.
constexpr int INTERRUPTED_TRIES = 16;

template <class Call>
SocketTransfer uninterrupted(Call call, SocketIo at_zero) {
  for (int tries = 1;; ++tries) {
    const ssize_t n = call();
    // Only EINTR leads to another try; the 16th interrupted call in a row is handed back as
    // Interrupted.
    if (n >= 0 || errno != EINTR || tries == INTERRUPTED_TRIES) return transfer_outcome(n, at_zero);
  }
}

}  // namespace

// `size` must be above 0: recv returns 0 for an empty buffer too, which would be taken for
// PeerClosed.
SocketTransfer receive_some(int socket, void* data, std::size_t size) {
  return uninterrupted([&] { return ::recv(socket, data, size, 0); }, SocketIo::PeerClosed);
}

// May move fewer bytes than asked, so the caller goes on from `bytes`.
SocketTransfer send_some(int socket, const void* data, std::size_t size, bool more_follows) {
  const int flags = MSG_NOSIGNAL | (more_follows ? MSG_MORE : 0);
  return uninterrupted([&] { return ::send(socket, data, size, flags); }, SocketIo::Failed);
}

std::optional<std::size_t> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // `limit` changes only when the system accepted the new value, so the result is what is really
    // in force: with 1024 of 4096 allowed it is 4096, or still 1024 if the raise was refused.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace kelo::platform
