// What an operator's monitoring reads from a node: the admin listener's
// /metrics text, parsed as a scraper parses it and checked against the
// requests a real node served, promtool's checks of that text and of the
// sample alert rules, and the access log's fields.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "build_info.hpp"
#include "front/access_log.hpp"
#include "metrics/metrics.hpp"
#include "postgres_fixture.hpp"
#include "server_fixture.hpp"
#include "storage/postgres_storage.hpp"
#include "storage/sqlite_storage.hpp"
#include "support/paths.hpp"

namespace kelo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* PASSWORD = "correct horse battery";

// One sample line: its name, its labels and its value.
struct Sample {
  // Label values are kept as written in the text, escapes included, so lookups compare against the
  // escaped form. A sample without labels has an empty map.
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// An entry is created by whichever of HELP or TYPE comes first, so both fields start unset: an
// empty `type` means no TYPE line has been read. The end of `parse_exposition` reports a family
// that still lacks either one.
struct Family {
  std::string type;
  bool has_help = false;
};

// The exposition text as a scraper reads it; every line that does not follow
// the format is kept in `errors`.
struct Exposition {
  std::map<std::string, Family> families;
  // Kept in the order of the text. `histogram_faults` relies on that order to tell whether bucket
  // bounds rise.
  std::vector<Sample> samples;
  std::vector<std::string> errors;

  // The value of the one sample with this name and these labels (all of them).
  [[nodiscard]] std::optional<double> value(const std::string& name,
                                            const std::map<std::string, std::string>& labels = {}) const {
    // The label maps must be equal, not merely overlap: asking for {route} does not find a sample
    // that has {route, status}. No match gives nullopt, which tests can tell from a series
    // standing at 0.
    for (const Sample& s : samples) {
      if (s.name == name && s.labels == labels) return s.value;
    }
    return std::nullopt;
  }
};

const std::regex NAME("[a-zA-Z_:][a-zA-Z0-9_:]*");
// The quoted part takes plain characters or a backslash with the character after it, so an escaped
// quote does not end the value. The `re` delimiter is needed because the pattern itself holds a
// parenthesis followed by a quote.
const std::regex LABEL(R"re(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)")re");

// The family a sample belongs to: histograms' series carry a suffix.
std::string family_of(const std::string& name, const std::map<std::string, Family>& families) {
  // An exact name wins before any suffix is cut, so a family that is itself called something_count
  // stays its own. Otherwise h_bucket gives h, but only if h was declared a histogram; a gauge x
  // does not claim x_sum. An empty result means no family.
  if (families.contains(name)) return name;
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string_view s(suffix);
    if (name.ends_with(s)) {
      const std::string base = name.substr(0, name.size() - s.size());
      if (families.contains(base) && families.at(base).type == "histogram") return base;
    }
  }
  return {};
}

// Reads the text in one pass, so a sample is judged against only the TYPE lines above it. A fault
// is noted in `errors` and reading goes on, which lets one call report several. Checks that need
// the whole text, such as HELP and TYPE both being present, wait for the loop's end.
Exposition parse_exposition(const std::string& text) {
  Exposition out;
  std::istringstream lines(text);
  std::string line;
  std::set<std::string> series;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      // Both prefixes are seven characters long, so the same cut leaves "name rest of line". The
      // rest is read whole because help text contains spaces; it stays empty when nothing follows
      // the name, which is reported.
      std::istringstream words(line.substr(7));
      std::string name;
      std::string rest;
      words >> name;
      std::getline(words >> std::ws, rest);
      if (!std::regex_match(name, NAME) || rest.empty()) out.errors.push_back("bad comment: " + line);
      // The third character tells the two apart: H of HELP, or T of TYPE.
      if (line[2] == 'H') {
        out.families[name].has_help = true;
      } else {
        static const std::set<std::string> TYPES{"counter", "gauge", "histogram", "summary", "untyped"};
        if (!TYPES.contains(rest)) out.errors.push_back("bad type: " + line);
        if (!out.families[name].type.empty()) out.errors.push_back("type given twice: " + line);
        out.families[name].type = rest;
      }
      continue;
    }
    if (line.starts_with('#')) continue;
    Sample sample;
    // The name ends at a brace or, without labels, at the space before the value. With neither,
    // the position is npos, the name is the whole line, and the check of `at` below reports it
    // before any substr uses it.
    const std::size_t name_end = line.find_first_of("{ ");
    sample.name = line.substr(0, name_end);
    std::size_t at = name_end;
    if (name_end != std::string::npos && line[name_end] == '{') {
      const std::size_t close = line.find("} ", name_end);
      if (close == std::string::npos) {
        out.errors.push_back("bad labels: " + line);
        continue;
      }
      const std::string labels = line.substr(name_end + 1, close - name_end - 1);
      std::string matched;
      // The iterator silently skips text that is no label, so the matches are joined again with
      // commas and compared with the original. For {a=b} nothing matches, and "" differs from
      // "a=b"; a stray or trailing comma is caught the same way.
      for (std::sregex_iterator it(labels.begin(), labels.end(), LABEL), end; it != end; ++it) {
        sample.labels[(*it)[1]] = (*it)[2];
        matched += (matched.empty() ? "" : ",") + it->str();
      }
      if (matched != labels) out.errors.push_back("bad labels: " + line);
      // From here `at` is the space before the value, as it already is for a sample without
      // labels. In x{a="1"} 2 the closing brace is at 7, so `at` is 8 and the value starts at 9.
      at = close + 1;
    }
    if (!std::regex_match(sample.name, NAME) || at == std::string::npos) {
      out.errors.push_back("bad sample: " + line);
      continue;
    }
    const std::string value = line.substr(at + 1);
    char* end = nullptr;
    // strtod also reads +Inf and NaN. The number must reach the end of the line, so anything after
    // it is an error; the empty string is tested apart because strtod stops at its terminator and
    // would look complete.
    sample.value = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0') out.errors.push_back("bad value: " + line);
    const std::string family = family_of(sample.name, out.families);
    // The empty test comes first so that looking up an unknown family does not add an entry with
    // an empty name to the map.
    if (family.empty() || out.families[family].type.empty()) out.errors.push_back("no TYPE before: " + line);
    // The key is everything before the value, name and labels together, so x{a="1"} and x{a="2"}
    // are two series while a second x{a="1"} is reported whatever its value.
    if (!series.insert(line.substr(0, at)).second) out.errors.push_back("series twice: " + line);
    out.samples.push_back(std::move(sample));
  }
  for (const auto& [name, family] : out.families) {
    if (!family.has_help || family.type.empty()) out.errors.push_back("family without HELP and TYPE: " + name);
    if (family.type == "counter" && !name.ends_with("_total")) out.errors.push_back("counter not _total: " + name);
  }
  return out;
}

// Every histogram's series per label set: buckets by rising bound, counts
// that never fall, a +Inf bucket equal to _count, a _sum. Returns what is wrong.
std::vector<std::string> histogram_faults(const Exposition& e) {
  std::vector<std::string> faults;
  for (const auto& [name, family] : e.families) {
    if (family.type != "histogram") continue;
    // Keyed by the labels without `le`, so each label set, such as one route, gets its own list of
    // (bound, count) pairs in text order and routes are not compared with each other.
    std::map<std::map<std::string, std::string>, std::vector<std::pair<double, double>>> buckets;
    for (const Sample& s : e.samples) {
      if (s.name != name + "_bucket") continue;
      auto labels = s.labels;
      if (!labels.contains("le")) {
        faults.push_back(name + ": a bucket without le");
        continue;
      }
      // Copied before the erase, since the bound is still needed once the label is gone from the
      // key.
      const std::string le = labels["le"];
      labels.erase("le");
      buckets[labels].emplace_back(le == "+Inf" ? INFINITY : std::stod(le), s.value);
    }
    if (buckets.empty()) faults.push_back(name + ": no buckets");
    for (const auto& [labels, series] : buckets) {
      for (std::size_t i = 1; i < series.size(); ++i) {
        // Written as "not greater" so that a repeated bound is a fault as well as a falling one.
        // Counts may stay equal, because buckets are cumulative and an empty range adds nothing.
        if (!(series[i].first > series[i - 1].first)) faults.push_back(name + ": bounds out of order");
        if (series[i].second < series[i - 1].second) faults.push_back(name + ": a bucket smaller than the one before");
      }
      // Without a closing +Inf bucket there is nothing to hold _count against, so this label set
      // ends here and the next is checked.
      if (series.empty() || !std::isinf(series.back().first)) {
        faults.push_back(name + ": no +Inf bucket");
        continue;
      }
      // The key, already without `le`, is exactly the label set that _sum and _count carry. With
      // buckets 1 and 2 and a _count of 3, the last bucket and the count differ and the fault is
      // noted.
      const auto count = e.value(name + "_count", labels);
      if (!count || *count != series.back().second) faults.push_back(name + ": _count is not the +Inf bucket");
      if (!e.value(name + "_sum", labels)) faults.push_back(name + ": no _sum");
    }
  }
  return faults;
}

// Only these two paths are tried, not PATH. Without the tool, callers skip that part of their test
// instead of failing.
std::optional<std::string> promtool() {
  for (const char* path : {"/usr/bin/promtool", "/usr/local/bin/promtool"}) {
    if (std::filesystem::exists(path)) return std::string(path);
  }
  return std::nullopt;
}

class Metrics : public ServerTest {
 public:
  // Needs a running node that was started with an admin port. A failed request or another status
  // gives "", which parses to an exposition with no errors and no families, so an empty `errors`
  // alone does not show that the scrape worked.
  [[nodiscard]] std::string scrape() const {
    httplib::Client admin("127.0.0.1", running->admin_port());
    admin.set_read_timeout(10);
    auto result = admin.Get("/metrics");
    return result && result->status == 200 ? result->body : std::string();
  }
  // Scrapes until `check` holds (an answer's duration is counted just after
  // its last byte left, which the client may read first), at most ten seconds.
  template <class Check>
  Exposition scrape_until(Check check) const {
    // The last exposition read is returned even if `check` never held. Callers therefore assert
    // the values they waited for, and a timeout shows up as a failed expectation.
    Exposition e;
    for (int i = 0; i < 100; ++i) {
      e = parse_exposition(scrape());
      if (check(e)) break;
      std::this_thread::sleep_for(100ms);
    }
    return e;
  }
};

std::optional<double> count_of(const Exposition& e, const std::string& route) {
  return e.value("kelo_request_duration_seconds_count", {{"route", route}});
}

TEST_F(Metrics, RealRequestsMoveTheCountersOfAWellFormedText) {
  publish_demo_releases();
  publish_launcher("linux-x86_64", "1.3.0", launcher_bytes("1.3.0", 100, 1));
  server::ServeOptions options;
  // Port 0 lets the system choose a free port; `scrape` asks the running node which one it got.
  options.admin_port = 0;
  start(options);
  const Exposition before = parse_exposition(scrape());
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(before.errors.empty()) << before.errors.front();

  ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
  const std::string token = login_token("steve", PASSWORD);
  // The launchers that ask for tickets: this build's, a published one, and
  // versions the node has never heard of (counted together as "other").
  const ApiAnswer ticket = prepare(token, "1.21.11", std::nullopt);
  ASSERT_EQ(ticket["ok"], "true") << ticket["msg"];
  for (const char* version : {"1.3.0", "7.7.7", "8.8.8"}) {
    advance_clock(60);
    EXPECT_EQ(prepare(login_token("steve", PASSWORD), "1.21.11", std::nullopt, version)["ok"], "true") << version;
  }
  auto jar = download(ticket["dl"]);
  ASSERT_TRUE(jar && jar->status == 200);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post("/api/health", "")["ok"], "true");

  const Exposition after = scrape_until([](const Exposition& e) {
    return count_of(e, "download").value_or(0) >= 1 && count_of(e, "health").value_or(0) >= 3;
  });
  EXPECT_TRUE(after.errors.empty()) << after.errors.front();
  const std::vector<std::string> faults = histogram_faults(after);
  EXPECT_TRUE(faults.empty()) << faults.front();

  const std::map<std::string, std::string> types{
      {"kelo_build_info", "gauge"},
      {"kelo_ready", "gauge"},
      {"kelo_storage_up", "gauge"},
      {"kelo_requests_total", "counter"},
      {"kelo_request_duration_seconds", "histogram"},
      {"kelo_hash_queue_wait_seconds", "histogram"},
      {"kelo_launcher_requests_total", "counter"},
      {"kelo_storage_errors_total", "counter"},
      {"kelo_refusals_total", "counter"},
      {"process_cpu_seconds_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_virtual_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"process_start_time_seconds", "gauge"},
  };
  for (const auto& [name, type] : types) {
    ASSERT_TRUE(after.families.contains(name)) << name;
    EXPECT_EQ(after.families.at(name).type, type) << name;
  }

  // `value` wants the full label set, so both labels are given. This node was started without a
  // database option and shows the SQLite schema; the test that sets one expects the PostgreSQL
  // number.
  const std::map<std::string, std::string> build{{"version", std::string(server::SERVER_VERSION)},
                                                 {"schema", std::to_string(server::SQLITE_SCHEMA_VERSION)}};
  EXPECT_EQ(after.value("kelo_build_info", build), 1);
  EXPECT_EQ(after.value("kelo_ready"), 1);
  EXPECT_EQ(after.value("kelo_storage_up"), 1);

  // Each route's histogram counts its requests; the latency of a download
  // holds the whole body's transfer, and no route is outside the fixed set.
  const std::map<std::string, double> moved{
      {"register", 1}, {"login", 4}, {"download_prepare", 4}, {"download", 1}, {"health", 3}};
  for (const auto& [route, at_least] : moved) {
    EXPECT_GE(count_of(after, route).value_or(0) - count_of(before, route).value_or(0), at_least) << route;
    EXPECT_GT(after.value("kelo_request_duration_seconds_sum", {{"route", route}}).value_or(0), 0) << route;
  }
  // A series missing from a scrape counts as 0, so one that first appears after the requests still
  // gives its full count as the difference.
  const auto moved_by = [&](const std::string& name, const std::map<std::string, std::string>& labels) {
    return after.value(name, labels).value_or(0) - before.value(name, labels).value_or(0);
  };
  EXPECT_EQ(moved_by("kelo_requests_total", {{"route", "download"}, {"status", "200"}}), 1);
  for (const Sample& s : after.samples) {
    if (!s.labels.contains("route")) continue;
    EXPECT_NE(std::ranges::find(server::metrics::ROUTES, s.labels.at("route")), server::metrics::ROUTES.end())
        << s.name << " " << s.labels.at("route");
  }
  // Sign-up and login each waited in the hashing queue once.
  EXPECT_GE(moved_by("kelo_hash_queue_wait_seconds_count", {}), 5);

  EXPECT_EQ(moved_by("kelo_launcher_requests_total", {{"version", std::string(kelo::LAUNCHER_VERSION)}}), 1);
  EXPECT_EQ(moved_by("kelo_launcher_requests_total", {{"version", "1.3.0"}}), 1);
  // 7.7.7 and 8.8.8 fall together under "other", hence 2, and the check below shows that an
  // unknown version gets no series of its own.
  EXPECT_EQ(moved_by("kelo_launcher_requests_total", {{"version", "other"}}), 2);
  EXPECT_FALSE(after.value("kelo_launcher_requests_total", {{"version", "7.7.7"}}));

  // Every kind of storage error is shown from the start, so that a rate
  // sees the first one; none happened here.
  for (const std::string_view kind : server::metrics::STORAGE_ERROR_KINDS) {
    EXPECT_EQ(after.value("kelo_storage_errors_total", {{"kind", std::string(kind)}}), 0) << kind;
  }

  // The process's own figures are this very process's.
  const double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const double started = after.value("process_start_time_seconds").value_or(0);
  // `now` is cut to whole seconds while the start time may carry a fraction: a start at 100.5 read
  // at 100.9 compares with 100, so one second of slack is allowed.
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 3600);  // this test program started moments ago
  EXPECT_GT(after.value("process_cpu_seconds_total").value_or(0), 0);
  EXPECT_GT(after.value("process_resident_memory_bytes").value_or(0), 1 << 20);
  EXPECT_GE(after.value("process_virtual_memory_bytes").value_or(0),
            after.value("process_resident_memory_bytes").value_or(0));
  // Standard input, output and error already make three; a serving node holds its sockets open
  // besides.
  EXPECT_GT(after.value("process_open_fds").value_or(0), 3);
  EXPECT_GE(after.value("process_max_fds").value_or(0), after.value("process_open_fds").value_or(0));

  if (const auto tool = promtool()) {
    // `check metrics` reads the text on its standard input.
    const ProcessResult checked = run_process({*tool, "check", "metrics"}, scrape());
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  } else {
    // The skip stands last, so every expectation above has already run and can still fail the
    // test.
    GTEST_SKIP() << "SKIPPED promtool check metrics: promtool is not installed (Debian package prometheus)";
  }
}

// The parser itself must catch what a scraper refuses: these texts are wrong
// in one way each.
TEST(MetricsParser, CatchesTheFaultsAScraperRefuses) {
  struct Row {
    const char* name;
    std::string text;
  };
  const std::string type = "# HELP h A histogram.\n# TYPE h histogram\n";
  const Row rows[] = {
      {"sample before its TYPE", "x_total 1\n# HELP x_total X.\n# TYPE x_total counter\n"},
      {"counter not _total", "# HELP x X.\n# TYPE x counter\nx 1\n"},
      {"bad label text", "# HELP x X.\n# TYPE x gauge\nx{a=b} 1\n"},
      {"series twice", "# HELP x X.\n# TYPE x gauge\nx{a=\"1\"} 1\nx{a=\"1\"} 2\n"},
      {"falling bucket", type + "h_bucket{le=\"1\"} 3\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 2\n"},
      {"no +Inf", type + "h_bucket{le=\"1\"} 3\nh_sum 1\nh_count 3\n"},
      {"count apart from +Inf", type + "h_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 3\n"},
  };
  for (const Row& row : rows) {
    const Exposition e = parse_exposition(row.text);
    // A row passes if either the parser or the histogram check objects. The first four are faults
    // of single lines or families, found while parsing; the last three are well-formed text whose
    // numbers disagree, which only `histogram_faults` sees.
    EXPECT_FALSE(e.errors.empty() && histogram_faults(e).empty()) << row.name;
  }
  // The counterpart: a correct histogram must raise nothing, or checks that reject every text
  // would pass the rows above.
  const Exposition good =
      parse_exposition(type + "h_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 1.5\nh_count 2\n");
  EXPECT_TRUE(good.errors.empty() && histogram_faults(good).empty());
}

// Counted in-process: where an observation lands, and that counts made on
// many threads at once all reach the total.
TEST(MetricsCounting, ObservationsLandInTheirBucketsAndEveryThreadsCountsAddUp) {
  namespace m = server::metrics;
  // The version and schema given here come back as the labels of kelo_build_info, checked further
  // down.
  const m::NodeFacts facts{true, true, "9.9.9", 7};
  const Exposition before = parse_exposition(m::prometheus_text(facts));
  struct Row {
    const char* route;  // as counted
    const char* shown;  // the route label it is shown under
    std::chrono::nanoseconds took;
    const char* first_bucket;  // the smallest bound that holds it
    const char* below;         // the bound just under it (nullptr: none)
  };
  const Row rows[] = {
      {"login", "login", 1ms, "0.001", "0.0005"},  // a value on a bound is in that bucket
      {"login", "login", 1001us, "0.0025", "0.001"}, {"font", "font", 0ns, "0.0005", nullptr},
      {"download", "download", 61s, "+Inf", "60"},   {"/etc/passwd", "other", 3s, "5", "2.5"},
  };
  for (const Row& row : rows) {
    // Scraped afresh for each row because rows share series: the 1 ms login also raises the 0.0025
    // bucket that the next row measures.
    const Exposition before_row = parse_exposition(m::prometheus_text(facts));
    m::count_request(row.route, 200);
    m::observe_request(row.route, row.took);
    const Exposition after = parse_exposition(m::prometheus_text(facts));
    const auto bucket = [&](const Exposition& e, const char* le) {
      return e.value("kelo_request_duration_seconds_bucket", {{"route", row.shown}, {"le", le}}).value_or(0);
    };
    EXPECT_EQ(bucket(after, row.first_bucket) - bucket(before_row, row.first_bucket), 1)
        << row.route << " " << row.took;
    if (row.below) {
      EXPECT_EQ(bucket(after, row.below), bucket(before_row, row.below)) << row.route << " " << row.took;
    }
  }
  const Exposition counted = parse_exposition(m::prometheus_text(facts));
  EXPECT_EQ(counted.value("kelo_requests_total", {{"route", "other"}, {"status", "200"}}).value_or(0) -
                before.value("kelo_requests_total", {{"route", "other"}, {"status", "200"}}).value_or(0),
            1);
  EXPECT_EQ(counted.value("kelo_build_info", {{"version", "9.9.9"}, {"schema", "7"}}), 1);

  constexpr int THREADS = 12;
  constexpr int EACH = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < EACH; ++i) {
        m::count_request("register", 201);
        m::observe_request("register", 2ms);
        m::observe_hash_wait(20ms);
      }
    });
  }
  // All threads have ended before the text is read, so the total must be complete and must keep
  // the counts of threads that no longer exist.
  for (auto& thread : threads) thread.join();
  const Exposition e = parse_exposition(m::prometheus_text(facts));
  EXPECT_TRUE(e.errors.empty()) << e.errors.front();
  EXPECT_TRUE(histogram_faults(e).empty()) << histogram_faults(e).front();
  // No row above uses "register", so the total is compared directly: 12 threads times 500 is 6000.
  // At 2 ms each the sum below is 12 seconds, with a small tolerance for adding doubles.
  EXPECT_EQ(e.value("kelo_requests_total", {{"route", "register"}, {"status", "201"}}), THREADS * EACH);
  EXPECT_EQ(e.value("kelo_request_duration_seconds_count", {{"route", "register"}}), THREADS * EACH);
  EXPECT_NEAR(e.value("kelo_request_duration_seconds_sum", {{"route", "register"}}).value_or(0), THREADS * EACH * 0.002,
              1e-6);
  // Each 20 ms wait lies between the bounds 0.01 and 0.025. Subtracting the lower cumulative
  // bucket leaves just the observations in that range.
  EXPECT_EQ(e.value("kelo_hash_queue_wait_seconds_bucket", {{"le", "0.025"}}).value_or(0) -
                e.value("kelo_hash_queue_wait_seconds_bucket", {{"le", "0.01"}}).value_or(0),
            THREADS * EACH);
}

TEST_F(Metrics, TheSampleAlertRulesPassPromtoolAndFireOnTheirCases) {
  const auto tool = promtool();
  if (!tool) GTEST_SKIP() << "SKIPPED promtool check rules: promtool is not installed (Debian package prometheus)";
  const std::filesystem::path rules = std::filesystem::path(KELO_SOURCE_DIR) / "deploy" / "kelo-alerts.yml";
  const ProcessResult checked = run_process({*tool, "check", "rules", rules.string()});
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  // Each alert fires on the series that should raise it, with its text, and
  // not on the healthy node beside it.
  const std::filesystem::path cases =
      std::filesystem::path(KELO_SOURCE_DIR) / "tests" / "server" / "kelo_alerts_test.yml";
  const ProcessResult tested = run_process({*tool, "test", "rules", cases.string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;
  // Each alert names only metrics a node exposes (or `up`, which Prometheus adds).
  server::ServeOptions options;
  options.admin_port = 0;
  start(options);
  const Exposition e = parse_exposition(scrape());
  const std::string text = read_file(rules);
  std::set<std::string> named;
  const std::regex metric("(kelo_[a-z_]+|process_[a-z_]+)");
  // Collects every word of the rules file with either prefix, once each. Names such as a
  // histogram's _bucket series are then resolved through `family_of`; the check that the set is
  // not empty keeps the loop from passing without testing anything.
  for (std::sregex_iterator it(text.begin(), text.end(), metric), end; it != end; ++it) named.insert(it->str());
  EXPECT_FALSE(named.empty());
  for (const std::string& name : named) {
    EXPECT_FALSE(family_of(name, e.families).empty()) << name << " is in the rules but not on /metrics";
  }
}

// A node whose database stops taking its connections shows it: storage down,
// not ready, connection errors counted; and back once the database is.
TEST_F(Metrics, ADatabaseThatGoesAwayIsSeenAndItsReturnToo) {
  TestDatabase db;
  ASSERT_TRUE(db.ok()) << db.error();
  server::ServeOptions options;
  options.database = db.uri();
  options.admin_port = 0;
  start(options);
  Exposition e = scrape_until([](const Exposition& x) { return x.value("kelo_storage_up") == 1; });
  EXPECT_EQ(e.value("kelo_ready"), 1);
  // The database name is what follows the last slash of the URI. The statements below run over a
  // separate connection, made from `test_postgres_server`, that has to outlive the sessions being
  // ended.
  const std::string name = db.uri().substr(db.uri().rfind('/') + 1);
  auto admin = test_postgres_server();
  ASSERT_TRUE(admin) << admin.error();
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(admin->c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  const auto sql = [&conn](const std::string& statement) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), statement.c_str()), &PQclear);
    const auto status = PQresultStatus(result.get());
    // ALTER DATABASE answers with COMMAND_OK and the SELECT with TUPLES_OK, so both count as
    // success.
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  };
  // The order matters: refusing new connections leaves existing sessions alive, and ending those
  // first would let the node reconnect before the refusal took effect.
  ASSERT_TRUE(sql("ALTER DATABASE " + name + " ALLOW_CONNECTIONS false"));
  ASSERT_TRUE(sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name + "'"));

  e = scrape_until([](const Exposition& x) { return x.value("kelo_storage_up") == 0 && x.value("kelo_ready") == 0; });
  EXPECT_EQ(e.value("kelo_storage_up"), 0);
  EXPECT_EQ(e.value("kelo_ready"), 0);
  EXPECT_GT(e.value("kelo_storage_errors_total", {{"kind", "connect"}}).value_or(0), 0);

  ASSERT_TRUE(sql("ALTER DATABASE " + name + " ALLOW_CONNECTIONS true"));
  // The node is not restarted: it has to find the database again by itself, within the ten seconds
  // of `scrape_until`.
  e = scrape_until([](const Exposition& x) { return x.value("kelo_ready") == 1; });
  EXPECT_EQ(e.value("kelo_storage_up"), 1);
  EXPECT_EQ(e.value("kelo_ready"), 1);
  const std::map<std::string, std::string> build{{"version", std::string(server::SERVER_VERSION)},
                                                 {"schema", std::to_string(server::POSTGRES_SCHEMA_VERSION)}};
  EXPECT_EQ(e.value("kelo_build_info", build), 1);
}

// A statement the database cancels after its own timeout (here: a table
// another session holds locked) is a timeout, not a broken statement; the
// node stays up and ready meanwhile.
TEST_F(Metrics, AStatementTheDatabaseCancelsCountsAsATimeout) {
  TestDatabase db;
  ASSERT_TRUE(db.ok()) << db.error();
  server::ServeOptions options;
  options.database = db.uri();
  options.admin_port = 0;
  start(options);
  ASSERT_EQ(register_account("steve", PASSWORD).status, 200);
  const Exposition before = parse_exposition(scrape());
  std::unique_ptr<PGconn, decltype(&PQfinish)> holder(PQconnectdb(db.uri().c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK) << PQerrorMessage(holder.get());
  // LOCK TABLE needs an open transaction and holds until that ends; ACCESS EXCLUSIVE conflicts
  // even with a plain SELECT. Nothing commits here, so the lock lasts until `holder` closes its
  // connection, which happens before `db` is destroyed because `holder` was declared later.
  for (const char* statement : {"BEGIN", "LOCK TABLE accounts IN ACCESS EXCLUSIVE MODE"}) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(holder.get(), statement), &PQclear);
    ASSERT_EQ(PQresultStatus(result.get()), PGRES_COMMAND_OK) << statement << ": " << PQerrorMessage(holder.get());
  }
  const ApiAnswer refused = login("steve", PASSWORD);
  EXPECT_NE(refused["ok"], "true");
  const Exposition after = parse_exposition(scrape());
  const auto moved = [&](const char* kind) {
    return after.value("kelo_storage_errors_total", {{"kind", kind}}).value_or(0) -
           before.value("kelo_storage_errors_total", {{"kind", kind}}).value_or(0);
  };
  EXPECT_GE(moved("timeout"), 1);
  EXPECT_EQ(moved("statement"), 0);
  EXPECT_EQ(after.value("kelo_storage_up"), 1);
}

// The fields an operator's log tools split on: a request of each kind, its
// line parsed back.
TEST_F(Metrics, EveryAccessLogLineHasItsEightFields) {
  publish_demo_releases();
  server::ServeOptions options;
  options.log_file = temp / "access.log";
  start(options);
  ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
  const ApiAnswer ticket = prepare(login_token("steve", PASSWORD), "1.21.11");
  ASSERT_EQ(ticket["ok"], "true");
  advance_clock(60);
  // The version holds a space, a quote and a percent sign. The request is refused, but it must
  // still leave a log line that splits into eight fields.
  EXPECT_EQ(prepare(login_token("steve", PASSWORD), "1.21.11", std::nullopt, "1.2 5\"%")["ok"], "false");
  auto jar = download(ticket["dl"]);
  ASSERT_TRUE(jar && jar->status == 200);
  const std::size_t jar_size = jar->body.size();
  EXPECT_EQ(post("/api/health", "")["ok"], "true");
  // The node is stopped before its log is read, so the file is not being written meanwhile.
  stop();

  struct Line {
    std::string method, path, launcher;
    int status = 0;
    std::uint64_t bytes = 0;
    double seconds = -1;
  };
  std::vector<Line> lines;
  std::istringstream log(read_file(temp / "access.log"));
  // Groups 3 to 8 are method, path, status, bytes, seconds and launcher. The text fields admit no
  // whitespace and the whole line must match, so an unescaped space in any of them makes the line
  // fail.
  const std::regex FIELDS(
      R"re((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) (\S+) (\S+) (\S+) (\d{3}) (\d+) (\d+\.\d{6}) (\S+))re");
  for (std::string text; std::getline(log, text);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, FIELDS)) << text;
    lines.push_back({m[3], m[4], m[8], std::stoi(m[5]), std::stoull(m[6]), std::stod(m[7])});
  }
  // Gives the first line whose path ends so and whose launcher is exactly the one asked for; "-"
  // stands for a request that named none. The pointer goes into `lines`, which is not changed
  // afterwards.
  const auto find = [&lines](const std::string& path, const std::string& launcher = "-") -> const Line* {
    for (const Line& l : lines) {
      if (l.path.ends_with(path) && l.launcher == launcher) return &l;
    }
    return nullptr;
  };
  const Line* issued = find("/api/download-prepare", std::string(kelo::LAUNCHER_VERSION));
  ASSERT_NE(issued, nullptr);
  EXPECT_EQ(issued->status, 200);
  // What a launcher sends is escaped as a path is: the line keeps its fields.
  const Line* odd = find("/api/download-prepare", "1.2\\x205\"\\x25");
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->status, 400);
  const Line* downloaded = find("/api/download");
  ASSERT_NE(downloaded, nullptr);
  EXPECT_EQ(downloaded->status, 200);
  EXPECT_GT(downloaded->bytes, jar_size);  // the body and the head
  EXPECT_LT(downloaded->bytes, jar_size + 2048);
  const Line* health = find("/api/health");
  ASSERT_NE(health, nullptr);
  EXPECT_GT(health->bytes, 100U);
  for (const Line& l : lines) {
    EXPECT_GE(l.seconds, 0) << l.path;
    EXPECT_LT(l.seconds, 60) << l.path;
  }
  EXPECT_NE(find("/api/login"), nullptr);
}

TEST(AccessLine, FieldsAreWrittenAsDocumented) {
  struct Row {
    std::chrono::nanoseconds took;
    std::string_view launcher;
    std::string line;
  };
  const Row rows[] = {
      {0ns, "-", "2026-01-02T03:04:05Z 127.0.0.1 GET /x 200 512 0.000000 -"},
      {1'234'567ns, "1.2.5", "2026-01-02T03:04:05Z 127.0.0.1 GET /x 200 512 0.001234 1.2.5"},
      {61'500'000'000ns, "-", "2026-01-02T03:04:05Z 127.0.0.1 GET /x 200 512 61.500000 -"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(server::access_line("2026-01-02T03:04:05Z", "127.0.0.1", "GET", "/x", 200, 512, row.took, row.launcher),
              row.line);
  }
  // An empty value becomes "-" so that the field is never missing. The backslash is escaped too,
  // which keeps a sent "\x20" distinct from an escaped space. An overlong value is cut to
  // LOGGED_LAUNCHER_BYTES and marked with "...".
  const std::pair<std::string, std::string> values[] = {
      {"", "-"},
      {"1.2.5", "1.2.5"},
      {"1 2\n\\%", "1\\x202\\x0a\\x5c\\x25"},
      {std::string(40, '9'), std::string(server::LOGGED_LAUNCHER_BYTES, '9') + "..."},
  };
  for (const auto& [value, logged] : values) EXPECT_EQ(server::loggable_value(value), logged) << value;
}

}  // namespace
}  // namespace kelo::test
