// Process-wide counters of the account server, read by the admin listener in
// the Prometheus text format. Any layer may count: the front door counts
// requests (with their latency), refusals, bytes and the launchers that ask
// for tickets; the hashing pool its queue's wait; the storage backends their
// errors; the service lock-outs.
//
// What is counted on the request path goes into a table of the counting
// thread's own (a lock no other thread takes but the reader), so threads that
// answer at once share no lock and no cache line, however many there are; the
// reader sums the tables.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelo::server::metrics {

// The routes requests are counted under; any other name counts as "other",
// so the label's values stay these few.
inline constexpr std::array<std::string_view, 10> ROUTES{"health",   "login",    "register",      "download_prepare",
                                                         "download", "launcher", "launcher_file", "font",
                                                         "ready",    "other"};

// Upper bounds (seconds) of the request latency histogram's buckets: from an
// answer served from memory to a download of a large file.
inline constexpr std::array<double, 16> REQUEST_BUCKETS{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                        0.25,   0.5,   1,      2.5,   5,    10,    30,   60};
// Upper bounds (seconds) of the hashing queue's wait histogram: a job
// refused waits at most the request's deadline.
inline constexpr std::array<double, 12> HASH_WAIT_BUCKETS{0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                          0.25,  0.5,   1,    2.5,   5,    10};

// The label a launcher is counted under when it is not one the node knows.
inline constexpr std::string_view OTHER_LAUNCHER = "other";

// One answered request, counted as its answer goes out; `route` one of ROUTES.
void count_request(std::string_view route, int status);
// How long one request took, from its complete head to the last byte of its
// answer handed to the socket.
void observe_request(std::string_view route, std::chrono::nanoseconds took);
// How long a job waited in the hashing queue before a thread took it.
void observe_hash_wait(std::chrono::nanoseconds waited);
// A ticket request from a launcher of this version: a version the node knows,
// or OTHER_LAUNCHER, so that the label stays bounded.
void count_launcher(std::string_view version);
// The kinds of storage errors, each shown from the start (at 0), so that a
// rate over them sees the first one too.
inline constexpr std::array<std::string_view, 6> STORAGE_ERROR_KINDS{"timeout",        "connect", "connection",
                                                                     "pool_exhausted", "busy",    "statement"};
// A storage operation that failed; `kind` one of STORAGE_ERROR_KINDS: "timeout" (no
// answer within the deadline, or the database cancelled a statement that ran
// too long), "connect", "connection" (a link that broke), "pool_exhausted"
// (no connection free in time), "busy" (an embedded database held by another
// writer), "statement" (any other refusal by the database).
void count_storage_error(std::string_view kind);
// A connection or request refused before the service saw it (kind: a short
// fixed name such as "head_timeout" or "pool_full").
void count_refusal(std::string_view kind);
// A login failure that locked a (account, address) pair or an account.
void count_lockout();
void add_bytes_served(std::uint64_t bytes);
// Jobs waiting for or running on the hashing and storage pool.
void set_hash_queue_depth(std::int64_t depth);
void add_open_connections(std::int64_t change);

// What the node says of itself when the counters are read.
struct NodeFacts {
  bool ready = false;       // what /ready answers
  bool storage_up = false;  // the storage's last probe answered in time
  std::string_view version;
  int schema_version = 0;
};

// Everything counted so far, the node's facts and the process's own figures,
// in the Prometheus text exposition format.
[[nodiscard]] std::string prometheus_text(const NodeFacts& node);

}  // namespace kelo::server::metrics
