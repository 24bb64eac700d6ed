// What a node is started with: the data directory and database, the
// address, the service's and the front's limits, the log and the stop. Node
// and front both read it; neither includes the other for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "service/service.hpp"

namespace kelo::server {

// What one client may hold and how long it may take. The defaults are the
// production values; tests shorten the deadlines.
struct FrontLimits {
  std::chrono::milliseconds head_timeout{10'000};      // TLS handshake (and PROXY header) + complete request head
  std::chrono::milliseconds body_timeout{10'000};      // the body of an API request
  std::chrono::milliseconds idle_timeout{5'000};       // a kept-alive connection waiting for its next request
  std::chrono::milliseconds write_timeout{10'000};     // an API answer
  std::chrono::milliseconds progress_timeout{20'000};  // each piece of a download (DOWNLOAD_PIECE bytes)
  std::size_t max_header_fields = 64;
  std::size_t max_head_bytes = 8192;  // request line and header fields
  // Connections of one source: an IPv4 address or an IPv6 /64; 0: one
  // 64th of connections_total, at least 64.
  std::size_t connections_per_address = 0;
  // Connections of one network: an IPv4 /24 or an IPv6 /56; 0: one 16th of
  // connections_total, at least 256. At this cap, or at connections_total,
  // the longest idle connection (of the network, or of all) is closed to
  // make room for a new one.
  std::size_t connections_per_network = 0;
  // 0: what the process's open-file limit (raised to its hard ceiling) leaves
  // room for; a cap above that room is refused at start.
  std::size_t connections_total = 0;
  std::size_t requests_per_connection = 100;
  // Each I/O thread accepts connections of its own and carries them to their
  // end; 0: one per core the process may run on.
  std::size_t io_threads = 0;
  // Login and sign-up (password hashing), one hash per thread at a time;
  // 0: one per core. Beyond pool_queue waiting jobs (0: 12 per thread, at
  // least 48) a request is refused at once.
  std::size_t pool_threads = 0;
  std::size_t pool_queue = 0;
  // Queued hashing jobs one source (an address, an IPv6 /64) may hold; the
  // queue serves the sources that used it least lately first.
  std::size_t pool_queue_per_source = 2;
  // Everything that reads or writes storage (tickets, downloads, health, and
  // a login's or sign-up's steps before and after its hash), apart from the
  // hashing so that a login flood cannot hold it: a login's steps go ahead
  // of this queue, but there are never more of them than hashing slots.
  std::size_t storage_threads = 2;
  std::size_t storage_queue = 64;
};

struct ServeOptions {
  std::filesystem::path data_dir;
  std::string database;  // a postgresql:// URI; empty: SQLite in the data directory
  std::string listen_host = "127.0.0.1";
  int listen_port = -1;  // -1: the port of the profile's base URL; 0: any free port
  std::string server_name = "Kelo";
  std::int64_t token_ttl = 60 * 60;
  std::int64_t ticket_ttl = 30 * 60;
  // The oldest launcher (a release number) that gets download tickets; empty: any.
  std::string launcher_min;
  FrontLimits limits;
  Limits service_limits;  // rate buckets, lock-outs and ticket uses of the service
  bool access_log = true;
  std::filesystem::path log_file;  // empty: standard error
  std::uint64_t log_file_bytes = 10 * 1024 * 1024;
  std::size_t log_files_kept = 3;  // rotated copies FILE.1 .. FILE.n
  // How long a stop waits for the requests in progress; half of it at most
  // for the load balancer to stop sending new ones (RunningServer::begin_drain).
  std::chrono::milliseconds drain{20'000};
  // Peers whose connections must begin with a PROXY protocol v2 header; the
  // address it vouches for is the caller's address.
  std::vector<std::string> trusted_proxies;
  // The plain-HTTP admin listener with /metrics; off when admin_port < 0.
  std::string admin_host = "127.0.0.1";
  int admin_port = -1;                  // 0: any free port
  std::function<std::int64_t()> clock;  // Unix seconds; the system clock when empty
  // When set, a database that cannot be reached at start is waited for (each
  // failed try reported here) instead of failing the start.
  std::function<void(const std::string&)> database_wait;
  // The file cache (with a database that keeps the files): its bound in bytes
  // (0: none), and how often files nothing refers to any more are removed.
  std::uint64_t cache_max = 0;
  std::chrono::milliseconds cache_tidy_every{60'000};
};

}  // namespace kelo::server
