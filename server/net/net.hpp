// Sockets and addresses, for the account server (which runs on POSIX systems
// only; the launcher's network goes through libcurl): numeric addresses,
// waiting on a socket another library owns, and the open-file limit that
// bounds how many connections a process can hold.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::platform {

// A numeric IPv4 or IPv6 address.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
};

// The address written as text ("192.0.2.1", "2001:db8::1"); nullopt for
// anything else (names, ports, scopes).
[[nodiscard]] std::optional<IpAddress> parse_ip(std::string_view text);
// The address in its usual short text form.
[[nodiscard]] std::string ip_text(const IpAddress& address);

enum class SocketEvent { Read, Write, ReadOrWrite };
enum class SocketWait { Ready, TimedOut, Failed };
// Waits until the socket can be read or written, as asked, at most `timeout`
// (0: only looks). Interrupted waits are continued.
[[nodiscard]] SocketWait wait_socket(int socket, SocketEvent event, std::chrono::milliseconds timeout);
// Ends both directions of a socket that someone else owns and will close.
void shutdown_socket(int socket);
void close_socket(int socket);
// Lets further sockets of this user bind the address this socket is bound
// to (or is about to be), each listening with a queue of its own over which
// the system spreads new connections (SO_REUSEPORT). false when refused.
[[nodiscard]] bool share_listening_port(int socket);

// One read or write on a socket that someone else owns (blocking or not). A
// call a signal interrupts is made again, a few times at most: Interrupted
// only when the signals go on. When nothing moved, errno is left as the call
// set it.
enum class SocketIo { Moved, WouldBlock, Interrupted, PeerClosed, Failed };
struct SocketTransfer {
  SocketIo outcome = SocketIo::Failed;
  std::size_t bytes = 0;
};
[[nodiscard]] SocketTransfer receive_some(int socket, void* data, std::size_t size);
// Never raises SIGPIPE: a peer that hung up is a failed write. With
// `more_follows` the system may hold the bytes back for the next send to
// join them in fewer, larger packets (MSG_MORE); a send without it sends
// what was held, and so does the peer's acknowledgement of earlier bytes
// (what keeps a socket full is bytes not yet acknowledged).
[[nodiscard]] SocketTransfer send_some(int socket, const void* data, std::size_t size, bool more_follows = false);

// Raises the process's open-file limit to its hard ceiling and returns the
// limit then in force; nullopt when it is unlimited or cannot be read.
[[nodiscard]] std::optional<std::size_t> raise_open_file_limit();

}  // namespace kelo::platform
