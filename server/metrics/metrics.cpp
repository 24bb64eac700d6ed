/*
 * Counts what the server does and writes the totals as Prometheus text. Requests, latencies, hash
 * waits and launcher versions go to the calling thread's own Shard, found through own_shard;
 * refusals and storage errors go to maps under the Registry's mutex, and the plain figures are
 * atomics. prometheus_text adds the shards up under the locks, then formats the sums with family,
 * sample, histogram and named_counts once the locks are released. Locks are taken registry first,
 * shard second, and a counting call never holds a shard's lock while it takes the registry's, so
 * the two cannot deadlock.
 */
#include "metrics/metrics.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/resources.hpp"

namespace kelo::server::metrics {
namespace {

// Counts per bucket (not yet cumulative; the last one is +Inf) and the sum
// of what was observed, in nanoseconds so that it adds up exactly.
template <std::size_t BOUNDS>
struct Histogram {
  // Bucket i counts values above bounds[i - 1] and up to bounds[i]; the extra slot takes whatever
  // is above the last bound.
  std::array<std::uint64_t, BOUNDS + 1> buckets{};
  std::uint64_t sum_ns = 0;

  // lower_bound finds the first bound not less than the value, so a value equal to a bound falls
  // in that bound's bucket, as Prometheus' inclusive `le` requires. With REQUEST_BUCKETS, 3 ms
  // skips 0.0005, 0.001 and 0.0025 and lands at index 3 (0.005), while 70 s passes all 16 bounds
  // and lands at index 16.
  void observe(const std::array<double, BOUNDS>& bounds, std::chrono::nanoseconds value) {
    const double seconds = std::chrono::duration<double>(value).count();
    const auto bucket = std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin();
    ++buckets[static_cast<std::size_t>(bucket)];
    // A negative duration adds nothing to the sum, since the cast to unsigned would turn it into a
    // huge number; it still counts as one observation, in the first bucket.
    sum_ns += static_cast<std::uint64_t>(std::max<std::int64_t>(value.count(), 0));
  }
  // Adding slot by slot is right only because both sides hold plain counts per bucket; the running
  // totals are made later, in histogram.
  void add(const Histogram& other) {
    for (std::size_t i = 0; i < buckets.size(); ++i) buckets[i] += other.buckets[i];
    sum_ns += other.sum_ns;
  }
};

struct RouteCounts {
  // A status gets an entry when it is first counted, so one that was never answered has no series.
  std::map<int, std::uint64_t> by_status;
  Histogram<REQUEST_BUCKETS.size()> latency;
};

// What one thread counted. Each thread counts in a table of its own, so two
// threads answering at once share no lock and no cache line; its lock is
// contended only while the counters are read.
struct alignas(64) Shard {
  std::mutex mutex;
  // Indexed by route_index, in the order of ROUTES.
  std::array<RouteCounts, ROUTES.size()> routes;
  Histogram<HASH_WAIT_BUCKETS.size()> hash_wait;
  std::map<std::string, std::uint64_t, std::less<>> launchers;
};

// Its mutex guards the shard list and the two maps; the atomics are read and written without it.
struct Registry {
  std::mutex mutex;
  // Held by pointer so that a shard stays where it is when the vector grows: each thread keeps a
  // raw pointer to its own. Shards are not removed when their thread ends, otherwise the counters
  // would go backwards.
  std::vector<std::unique_ptr<Shard>> shards;  // one per thread that counted; kept for the totals
  std::map<std::string, std::uint64_t, std::less<>> refusals;
  std::map<std::string, std::uint64_t, std::less<>> storage_errors;
  std::atomic<std::uint64_t> lockouts{0};
  std::atomic<std::uint64_t> bytes_served{0};
  std::atomic<std::int64_t> hash_queue_depth{0};
  std::atomic<std::int64_t> open_connections{0};
};

// Built on first use, which the language makes safe when several threads arrive at once.
Registry& registry() {
  static Registry r;
  return r;
}

// The initialiser runs once per thread, so the registry's lock is taken only at a thread's first
// count; later calls just read the pointer. It must not be called with the registry's mutex held,
// because that first call would lock it again.
Shard& own_shard() {
  thread_local Shard* shard = [] {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    return r.shards.emplace_back(std::make_unique<Shard>()).get();
  }();
  return *shard;
}

// An unknown name gets the last index, so "other" has to stay the last entry of ROUTES: with ten
// routes, "login" gives 1 and "metrics" gives 9.
std::size_t route_index(std::string_view route) {
  const auto it = std::find(ROUTES.begin(), ROUTES.end(), route);
  return it == ROUTES.end() ? ROUTES.size() - 1 : static_cast<std::size_t>(it - ROUTES.begin());
}

// The caller holds the lock that guards `counts`. Thanks to std::less<> the lookup takes the
// string_view as it is, and a string is built only for a name not seen before. Each new name
// becomes a lasting series, so names must come from a small set.
void count_named(std::map<std::string, std::uint64_t, std::less<>>& counts, std::string_view name) {
  auto it = counts.find(name);
  if (it == counts.end()) it = counts.emplace(std::string(name), 0).first;
  ++it->second;
}

// A number as Prometheus reads it: the shortest text that reads back the
// same, without an exponent (a bucket's bound reads "0.0005", as everyone
// writes it, not "5e-04").
std::string number(double value) {
  // Fixed notation can be long: the largest double has 309 digits before the point, and tiny ones
  // have over 300 zeros after it. to_chars writes no terminating zero, so the string is cut at
  // `end`.
  std::array<char, 400> text{};
  const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(text.data(), end) : std::string("NaN");
}

// A label's value, with the three characters the format escapes.
std::string label_value(std::string_view value) {
  std::string out;
  for (const char ch : value) {
    if (ch == '\\' || ch == '"') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

// Goes once before the samples of its name. `help` is written as it stands, so it must hold no
// newline or backslash.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// `labels` is the finished inside of the braces, with its values already escaped; when it is empty
// the braces are left out.
void sample(std::string& out, std::string_view name, std::string_view labels, const std::string& value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

// The series of one histogram; `labels` come before `le`.
template <std::size_t BOUNDS>
void histogram(std::string& out, std::string_view name, const std::string& labels,
               const std::array<double, BOUNDS>& bounds, const Histogram<BOUNDS>& h) {
  // The comma belongs to the prefix, so a histogram without labels gets {le="..."} and not a stray
  // comma in front.
  const std::string prefix = labels.empty() ? std::string() : labels + ",";
  std::uint64_t cumulative = 0;
  // Runs one past the last bound, to the +Inf slot. Each line includes the ones before it: counts
  // of 2, 1, 0 and 4 are written as 2, 3, 3 and 7.
  for (std::size_t i = 0; i <= BOUNDS; ++i) {
    cumulative += h.buckets[i];
    const std::string le = i < BOUNDS ? number(bounds[i]) : std::string("+Inf");
    sample(out, std::string(name) + "_bucket", prefix + "le=\"" + le + "\"", std::to_string(cumulative));
  }
  sample(out, std::string(name) + "_sum", labels, number(static_cast<double>(h.sum_ns) / 1e9));
  // After the loop `cumulative` holds all observations, so _count equals the +Inf bucket, as the
  // format demands.
  sample(out, std::string(name) + "_count", labels, std::to_string(cumulative));
}

void named_counts(std::string& out, std::string_view name, std::string_view label,
                  const std::map<std::string, std::uint64_t, std::less<>>& counts) {
  for (const auto& [value, count] : counts) {
    sample(out, name, std::string(label) + "=\"" + label_value(value) + "\"", std::to_string(count));
  }
}

void process_figures(std::string& out) {
  const auto usage = platform::process_usage();
  if (!usage) return;  // a scrape without them rather than none at all
  family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  sample(out, "process_cpu_seconds_total", {}, number(usage->cpu_seconds));
  family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  sample(out, "process_resident_memory_bytes", {}, std::to_string(usage->resident_bytes));
  family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  sample(out, "process_virtual_memory_bytes", {}, std::to_string(usage->virtual_bytes));
  // Left out when the platform gives no count, since a 0 would read as a real measurement.
  if (usage->open_handles) {
    family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    sample(out, "process_open_fds", {}, std::to_string(*usage->open_handles));
  }
  family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
  sample(out, "process_max_fds", {}, std::to_string(usage->max_handles));
  family(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  sample(out, "process_start_time_seconds", {}, number(usage->start_time));
}

}  // namespace

void count_request(std::string_view route, int status) {
  Shard& shard = own_shard();
  // The slot can be picked before locking because the array never changes size or place; only its
  // contents need the lock.
  RouteCounts& counts = shard.routes[route_index(route)];
  const std::lock_guard lock(shard.mutex);
  ++counts.by_status[status];
}

// Locks separately from count_request, so a scrape between the two calls can see a request in one
// family and not yet in the other.
void observe_request(std::string_view route, std::chrono::nanoseconds took) {
  Shard& shard = own_shard();
  RouteCounts& counts = shard.routes[route_index(route)];
  const std::lock_guard lock(shard.mutex);
  counts.latency.observe(REQUEST_BUCKETS, took);
}

void observe_hash_wait(std::chrono::nanoseconds waited) {
  Shard& shard = own_shard();
  const std::lock_guard lock(shard.mutex);
  shard.hash_wait.observe(HASH_WAIT_BUCKETS, waited);
}

void count_launcher(std::string_view version) {
  Shard& shard = own_shard();
  const std::lock_guard lock(shard.mutex);
  count_named(shard.launchers, version);
}

void count_storage_error(std::string_view kind) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  count_named(r.storage_errors, kind);
}

void count_refusal(std::string_view kind) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  count_named(r.refusals, kind);
}

void count_lockout() { ++registry().lockouts; }

void add_bytes_served(std::uint64_t bytes) { registry().bytes_served += bytes; }

// Replaces the value, so callers pass the whole depth, whereas add_open_connections takes a signed
// change: 1 for an opened connection, -1 for a closed one.
void set_hash_queue_depth(std::int64_t depth) { registry().hash_queue_depth = depth; }

void add_open_connections(std::int64_t change) { registry().open_connections += change; }

std::string prometheus_text(const NodeFacts& node) {
  Registry& r = registry();
  std::array<RouteCounts, ROUTES.size()> routes;
  Histogram<HASH_WAIT_BUCKETS.size()> hash_wait;
  std::map<std::string, std::uint64_t, std::less<>> launchers;
  std::map<std::string, std::uint64_t, std::less<>> refusals;
  std::map<std::string, std::uint64_t, std::less<>> storage_errors;
  {
    // Held over the whole walk so that no new thread can add a shard and move the vector's
    // contents. Shards are locked one at a time, so a counting thread waits only while its own is
    // being added.
    const std::lock_guard lock(r.mutex);
    for (const auto& shard : r.shards) {
      const std::lock_guard shard_lock(shard->mutex);
      for (std::size_t i = 0; i < routes.size(); ++i) {
        for (const auto& [status, count] : shard->routes[i].by_status) routes[i].by_status[status] += count;
        routes[i].latency.add(shard->routes[i].latency);
      }
      hash_wait.add(shard->hash_wait);
      for (const auto& [version, count] : shard->launchers) launchers[version] += count;
    }
    // Copied under the lock so that the slow text building below holds up nobody.
    refusals = r.refusals;
    storage_errors = r.storage_errors;
  }
  // Only kinds without a count are filled in with 0; a counted kind outside the list is kept and
  // shown as well.
  for (const std::string_view kind : STORAGE_ERROR_KINDS) {
    if (!storage_errors.contains(kind)) storage_errors.emplace(std::string(kind), 0);
  }

  std::string out;
  family(out, "kelo_build_info", "gauge", "The build of this server and the schema version of its storage.");
  sample(out, "kelo_build_info",
         "version=\"" + label_value(node.version) + "\",schema=\"" + std::to_string(node.schema_version) + "\"", "1");
  family(out, "kelo_ready", "gauge", "Whether the node takes requests (what /ready answers): 1 or 0.");
  sample(out, "kelo_ready", {}, node.ready ? "1" : "0");
  family(out, "kelo_storage_up", "gauge", "Whether the storage answered its last probe in time: 1 or 0.");
  sample(out, "kelo_storage_up", {}, node.storage_up ? "1" : "0");

  family(out, "kelo_requests_total", "counter", "Requests answered, by route and status.");
  // ROUTES are fixed plain words, so they go into the label without label_value. A route nobody
  // asked for has no lines here, but its latency histogram below is still written, all zeros.
  for (std::size_t i = 0; i < routes.size(); ++i) {
    for (const auto& [status, count] : routes[i].by_status) {
      sample(out, "kelo_requests_total",
             "route=\"" + std::string(ROUTES[i]) + "\",status=\"" + std::to_string(status) + "\"",
             std::to_string(count));
    }
  }
  family(out, "kelo_request_duration_seconds", "histogram",
         "Time from a request's complete head to its answer's last byte handed to the socket, by route.");
  for (std::size_t i = 0; i < routes.size(); ++i) {
    histogram(out, "kelo_request_duration_seconds", "route=\"" + std::string(ROUTES[i]) + "\"", REQUEST_BUCKETS,
              routes[i].latency);
  }
  family(out, "kelo_hash_queue_wait_seconds", "histogram",
         "Time a login or sign-up waited in the hashing queue before a thread took it.");
  histogram(out, "kelo_hash_queue_wait_seconds", {}, HASH_WAIT_BUCKETS, hash_wait);
  family(out, "kelo_launcher_requests_total", "counter",
         "Ticket requests by the launcher version they sent (versions the node does not know as \"other\").");
  named_counts(out, "kelo_launcher_requests_total", "version", launchers);
  family(out, "kelo_storage_errors_total", "counter", "Storage operations that failed, by kind (timeout among them).");
  named_counts(out, "kelo_storage_errors_total", "kind", storage_errors);
  family(out, "kelo_refusals_total", "counter", "Connections and requests refused by the front door, by kind.");
  named_counts(out, "kelo_refusals_total", "kind", refusals);

  family(out, "kelo_lockouts_total", "counter", "Login lock-outs started.");
  // The atomics are read one by one after the locks are gone, so these figures may be slightly
  // newer than the sums above.
  sample(out, "kelo_lockouts_total", {}, std::to_string(r.lockouts.load()));
  family(out, "kelo_hash_queue_depth", "gauge", "Logins and sign-ups queued for a hashing slot or holding one.");
  sample(out, "kelo_hash_queue_depth", {}, std::to_string(r.hash_queue_depth.load()));
  family(out, "kelo_bytes_served_total", "counter", "Bytes of file bodies sent.");
  sample(out, "kelo_bytes_served_total", {}, std::to_string(r.bytes_served.load()));
  family(out, "kelo_open_connections", "gauge", "Client connections open now.");
  sample(out, "kelo_open_connections", {}, std::to_string(r.open_connections.load()));
  process_figures(out);
  return out;
}

}  // namespace kelo::server::metrics
