/*
 * Keeps the process's counters in memory and prints them as Prometheus text. Requests are counted
 * in a table owned by the calling thread, refusals in one shared map, and the single figures in
 * atomics. A read takes the registry's mutex and then each table's in turn, and adds the tables
 * up. Counting a request has released the registry's mutex before it locks its own table, so the
 * two paths cannot deadlock.
 */
#include "metrics/metrics.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kelo::server::metrics {
namespace {

// By route, then status: counting one looks a route up without a copy of its name.
using RequestCounts = std::map<std::string, std::map<int, std::uint64_t>, std::less<>>;

// The requests one thread answered. Each thread counts in a table of its own,
// so two threads answering at once share no lock and no cache line; its lock
// is contended only while the counters are read.
struct alignas(64) RequestShard {
  std::mutex mutex;
  RequestCounts requests;
};

// The mutex guards the list of shards and the refusals alone; the atomics are read and written
// without it.
struct Registry {
  std::mutex mutex;
  std::vector<std::unique_ptr<RequestShard>> shards;  // one per thread that counted; kept for the totals
  std::map<std::string, std::uint64_t, std::less<>> refusals;
  std::atomic<std::uint64_t> lockouts{0};
  std::atomic<std::uint64_t> bytes_served{0};
  std::atomic<std::int64_t> hash_queue_depth{0};
  std::atomic<std::int64_t> open_connections{0};
};

Registry& registry() {
  // Built on the first call, which the language makes thread-safe, so counting may begin at any
  // point of the start-up.
  static Registry r;
  return r;
}

RequestShard& own_shard() {
  // The initializer runs once per thread, so the registry's mutex is taken here only on a thread's
  // first count. The pointer stays valid while the vector grows, because each shard is a heap
  // object of its own.
  thread_local RequestShard* shard = [] {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    return r.shards.emplace_back(std::make_unique<RequestShard>()).get();
  }();
  return *shard;
}

}  // namespace

void count_request(std::string_view route, int status) {
  RequestShard& shard = own_shard();
  const std::lock_guard lock(shard.mutex);
  auto it = shard.requests.find(route);
  if (it == shard.requests.end()) it = shard.requests.emplace(std::string(route), std::map<int, std::uint64_t>{}).first;
  // A status not seen before on this route starts at 0 through operator[].
  ++it->second[status];
}

void count_refusal(std::string_view kind) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  auto it = r.refusals.find(kind);
  if (it == r.refusals.end()) it = r.refusals.emplace(std::string(kind), 0).first;
  ++it->second;
}

void count_lockout() { ++registry().lockouts; }

void add_bytes_served(std::uint64_t bytes) { registry().bytes_served += bytes; }

void set_hash_queue_depth(std::int64_t depth) { registry().hash_queue_depth = depth; }

void add_open_connections(std::int64_t change) { registry().open_connections += change; }

std::string prometheus_text() {
  Registry& r = registry();
  std::string out;
  out += "# HELP kelo_requests_total Requests answered, by route and status.\n";
  out += "# TYPE kelo_requests_total counter\n";
  {
    const std::lock_guard lock(r.mutex);
    RequestCounts requests;
    for (const auto& shard : r.shards) {
      const std::lock_guard shard_lock(shard->mutex);
      for (const auto& [route, by_status] : shard->requests) {
        // A route that one thread answered 3 times with 200 and another 4 times with 200 gets one
        // line with 7.
        auto& total = requests[route];
        for (const auto& [status, count] : by_status) total[status] += count;
      }
    }
    for (const auto& [route, by_status] : requests) {
      for (const auto& [status, count] : by_status) {
        out += "kelo_requests_total{route=\"" + route + "\",status=\"" + std::to_string(status) + "\"} " +
               std::to_string(count) + "\n";
      }
    }
    out += "# HELP kelo_refusals_total Connections and requests refused by the front door, by kind.\n";
    out += "# TYPE kelo_refusals_total counter\n";
    for (const auto& [kind, count] : r.refusals) {
      out += "kelo_refusals_total{kind=\"" + kind + "\"} " + std::to_string(count) + "\n";
    }
  }
  out += "# HELP kelo_lockouts_total Login lock-outs started.\n# TYPE kelo_lockouts_total counter\n";
  // The atomics are loaded one by one after the lock is released, so the figures of one text may
  // stem from slightly different moments.
  out += "kelo_lockouts_total " + std::to_string(r.lockouts.load()) + "\n";
  out += "# HELP kelo_hash_queue_depth Jobs queued or running on the hashing and storage pool.\n";
  out += "# TYPE kelo_hash_queue_depth gauge\n";
  out += "kelo_hash_queue_depth " + std::to_string(r.hash_queue_depth.load()) + "\n";
  out += "# HELP kelo_bytes_served_total Bytes of file bodies sent.\n# TYPE kelo_bytes_served_total counter\n";
  out += "kelo_bytes_served_total " + std::to_string(r.bytes_served.load()) + "\n";
  out += "# HELP kelo_open_connections Client connections open now.\n# TYPE kelo_open_connections gauge\n";
  out += "kelo_open_connections " + std::to_string(r.open_connections.load()) + "\n";
  return out;
}

}  // namespace kelo::server::metrics
