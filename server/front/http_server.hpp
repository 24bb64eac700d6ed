// The HTTPS front of the account server, on Boost.Beast and Asio: one I/O
// thread per core carries the connections (a socket and a small buffer each, never
// a thread), TLS 1.3 only with the data directory's certificate, one deadline
// for the handshake and the whole request head, caps on the head, the body
// and the connections of each source address, password hashing and storage
// on small bounded pools (hashing apart), and every API answer (refusals included) a
// SignedEnvelope. Downloads and the font files are streamed from disk with
// Range, ETag and Last-Modified, and a reader that stops reading is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serve_options.hpp"
#include "service/service.hpp"

namespace kelo::server {

// The limits with every 0 ("from the machine") replaced: `cores` the
// processors the process may use, `open_files` its open-file limit (nullopt:
// unlimited or unknown). An error when connections_total does not fit the
// open-file limit.
[[nodiscard]] std::expected<FrontLimits, std::string> settle_limits(const FrontLimits& asked, std::size_t cores,
                                                                    std::optional<std::size_t> open_files);

inline constexpr std::size_t MAX_REQUEST_BODY = 8192;
inline constexpr std::size_t DOWNLOAD_PIECE = 128 * 1024;

class RunningServer {
 public:
  // Checks the data directory, opens storage, binds the address(es) and starts
  // serving on background threads.
  [[nodiscard]] static std::expected<std::unique_ptr<RunningServer>, std::string> start(const ServeOptions& options);

  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  ~RunningServer();

  [[nodiscard]] int port() const;
  [[nodiscard]] int admin_port() const;  // -1 without an admin listener
  // Begins a stop that loses no request: /ready answers not ready from now
  // on, every answer closes its connection, connections waiting for a next
  // request are closed, and requests in progress go on. The port stays open
  // (and new connections are served, one request each) until the load
  // balancer's checks have seen the node not ready twice, for at most
  // `hand_over`; without checks seen lately it closes at once.
  void begin_drain(std::chrono::milliseconds hand_over);
  // After begin_drain, called now and then by the thread that drives the
  // stop: closes the port when its time has come; true once the port is
  // closed and no connection is left.
  [[nodiscard]] bool drained();
  // Connections still open (the admin listener's apart).
  [[nodiscard]] std::size_t open_connections();
  // Writes the access log to a new file of the same name from now on (after
  // the old one was moved away); nothing when the log goes to standard error.
  void reopen_log();
  // The limits in force (FrontLimits' zeros replaced by what they stand for).
  [[nodiscard]] const FrontLimits& limits() const;
  // Connections each I/O thread has accepted so far, one entry per thread.
  [[nodiscard]] std::vector<std::uint64_t> accepted_per_io_thread() const;
  // Stops accepting, drops the open connections and waits for the threads.
  void stop();

  struct State;

 private:
  explicit RunningServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// An HTTP date (IMF-fixdate) of a Unix time, as in Last-Modified.
[[nodiscard]] std::string http_date(std::int64_t unix_seconds);

}  // namespace kelo::server
