// The HTTPS front of the account server, on cpp-httplib: TLS 1.3 only with the
// data directory's certificate, every API answer (refusals and HTTP errors
// included) a SignedEnvelope, ticketed downloads and the font files streamed
// from disk with Range, ETag and Last-Modified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kelo::server {

struct ServeOptions {
  std::filesystem::path data_dir;
  std::string database;  // a postgresql:// URI; empty: SQLite in the data directory
  std::string listen_host = "127.0.0.1";
  int listen_port = -1;  // -1: the port of the profile's base URL; 0: any free port
  std::string server_name = "Kelo";
  std::int64_t token_ttl = 60 * 60;
  std::int64_t ticket_ttl = 30 * 60;
  std::size_t threads = 64;
  bool access_log = true;
  std::function<std::int64_t()> clock;  // Unix seconds; the system clock when empty
};

inline constexpr std::size_t MAX_REQUEST_BODY = 8192;

class RunningServer {
 public:
  // Checks the data directory, opens storage, binds the address and starts
  // serving on background threads.
  [[nodiscard]] static std::expected<std::unique_ptr<RunningServer>, std::string> start(const ServeOptions& options);

  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  ~RunningServer();

  [[nodiscard]] int port() const;
  // Stops accepting, finishes the requests in progress and waits for the threads.
  void stop();

  struct State;

 private:
  explicit RunningServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// An HTTP date (IMF-fixdate) of a Unix time, as in Last-Modified.
[[nodiscard]] std::string http_date(std::int64_t unix_seconds);

}  // namespace kelo::server
