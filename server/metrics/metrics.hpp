// Process-wide counters of the account server, read by the admin listener in
// the Prometheus text format. Any layer may count: the front door counts
// requests, refusals and bytes; the service counts lock-outs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelo::server::metrics {

// One answered request; `route` is one of a few fixed names.
void count_request(std::string_view route, int status);
// A connection or request refused before the service saw it (kind: a short
// fixed name such as "head_timeout" or "pool_full").
void count_refusal(std::string_view kind);
// A login failure that locked a (account, address) pair or an account.
void count_lockout();
void add_bytes_served(std::uint64_t bytes);
// Jobs waiting for or running on the hashing and storage pool.
void set_hash_queue_depth(std::int64_t depth);
void add_open_connections(std::int64_t change);

// Everything counted so far, in the Prometheus text exposition format.
[[nodiscard]] std::string prometheus_text();

}  // namespace kelo::server::metrics
