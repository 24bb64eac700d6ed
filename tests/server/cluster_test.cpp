// Several kelo-server nodes on one PostgreSQL database: two nodes behind
// HAProxy as scripts/cluster-demo.sh starts them (accounts, tokens and
// lock-outs shared, many clients at once, a node failing in the middle of a
// download), and an embedded server moved over with `kelo-server migrate`.
#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "api/account.hpp"
#include "api/client.hpp"
#include "core/canonical.hpp"
#include "core/ed25519.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "install/install.hpp"
#include "postgres_fixture.hpp"
#include "protocol/version.hpp"
#include "server_fixture.hpp"
#include "service/passwords.hpp"
#include "storage/postgres_storage.hpp"
#include "support/paths.hpp"

namespace kelo::test {
namespace {

namespace fs = std::filesystem;

// kelo-server with the tests' hooks (support/server_test_main.cpp).
const std::string SERVER = std::string(KELO_BIN_DIR) + "/kelo-server-test";
const std::string DEMO = std::string(KELO_SOURCE_DIR) + "/scripts/cluster-demo.sh";
constexpr const char* PASSWORD = "correct horse";

bool port_free(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return free;
}

// The ports of the cluster: HAProxy on P, node K on P+K, PostgreSQL on P+3;
// the first block of 19400-19499 that nobody uses.
int pick_front_port() {
  for (int p = 19400 + (KELO_TEST_PORT / 100 % 10) * 10, tries = 0;
       tries<10; ++tries, p = p + 10> 19490 ? 19400 : p + 10) {
    if (port_free(p) && port_free(p + 1) && port_free(p + 2) && port_free(p + 3)) return p;
  }
  return 19400;
}
const int FRONT_PORT = pick_front_port();

// A signed answer read with the profile's key; status 0 when there was none.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> data;
  [[nodiscard]] std::string operator[](const std::string& name) const {
    auto it = data.find(name);
    return it == data.end() ? std::string() : it->second;
  }
};

class Cluster {
 public:
  Cluster() {
    // PostgreSQL runs as another user when the tests run as root.
    fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    const auto started = demo({"start"});
    if (started.exit_code != 0) {
      error = "cluster-demo.sh start failed: " + started.out + started.err;
      return;
    }
    auto p = server::load_profile(server::DataDir{dir / "node-1"});
    if (!p) {
      error = p.error();
      return;
    }
    profile = *p;
    std::ifstream in(dir / "database.uri");
    std::getline(in, database);
  }
  ~Cluster() { (void)demo({"stop"}); }
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  ProcessResult demo(std::vector<std::string> args) const {
    std::vector<std::string> argv{"/bin/bash", DEMO};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--data", dir.string(), "--port", std::to_string(FRONT_PORT)});
    return run_process(argv, {}, {"KELO_SERVER=" + SERVER});
  }

  [[nodiscard]] std::string url(int port) const { return "https://127.0.0.1:" + std::to_string(port) + "/authapi"; }

  Answer post(int port, const std::string& path, const std::string& body) const {
    httplib::SSLClient cli("127.0.0.1", port);
    cli.enable_server_certificate_verification(false);
    cli.set_connection_timeout(10);
    cli.set_read_timeout(60);
    auto result = cli.Post(("/authapi" + path).c_str(), body, "application/x-www-form-urlencoded");
    Answer answer;
    if (!result) return answer;
    auto json = parse_json_strict(result->body);
    if (!json || !json->is_object() || !json->contains("data") || !json->contains("sig")) return answer;
    const auto key = decode_hex(profile.server_public_key);
    const auto sig = decode_hex((*json)["sig"].get<std::string>());
    if (!key || !sig || !ed25519_verify_strict(*key, *sig, canonical_message((*json)["data"]))) return answer;
    answer.status = result->status;
    for (const auto& [name, value] : (*json)["data"].items()) answer.data[name] = value.get<std::string>();
    return answer;
  }
  Answer login(int port, const std::string& name, const std::string& password) const {
    return post(port, "/api/login", form({{"username", name}, {"password", password}}));
  }
  // GET /ready, the check HAProxy makes: its status, 0 without an answer.
  int ready(int port) const {
    httplib::SSLClient cli("127.0.0.1", port);
    cli.enable_server_certificate_verification(false);
    cli.set_connection_timeout(5);
    cli.set_read_timeout(5);
    auto result = cli.Get("/ready");
    return result ? result->status : 0;
  }
  // HAProxy's own word on a server of the backend ("UP", "DOWN", "UP 1/2",
  // …), from its stats socket; empty when it cannot be asked.
  [[nodiscard]] std::string haproxy_status(const std::string& server) const {
    const std::string path = (dir / "haproxy.sock").string();
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return {};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    std::string table;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, "show stat\n", 10, MSG_NOSIGNAL) == 10) {
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        table.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // CSV: pxname,svname,…, with the status in the 18th column.
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream cells(line);
      for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
      if (fields.size() > 17 && fields[0] == "kelo_nodes" && fields[1] == server) return fields[17];
    }
    return {};
  }
  Answer prepare(int port, const std::string& token) const {
    return post(port, "/api/download-prepare",
                form({{"token", token}, {"version", "1.21.11"}, {"launcher", std::string(kelo::LAUNCHER_VERSION)}}));
  }

  TempDir temp;
  fs::path dir = temp / "cluster";
  server::Profile profile;
  std::string database;
  std::string error;
};

class ClusterBehindHaproxy : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_TRUE(cluster.error.empty()) << cluster.error; }
  Cluster cluster;
  const int front = FRONT_PORT;
  const int node1 = FRONT_PORT + 1;
  const int node2 = FRONT_PORT + 2;
};

TEST_F(ClusterBehindHaproxy, AccountsTokensAndLockOutsAreSharedByTheNodes) {
  const auto signed_up = cluster.post(node1, "/api/register", form({{"username", "steve"}, {"password", PASSWORD}}));
  ASSERT_EQ(signed_up["ok"], "true") << signed_up["msg"];
  EXPECT_EQ(cluster.post(node2, "/api/register", form({{"username", "STEVE"}, {"password", PASSWORD}})).status, 409);

  // A token from node 2 is spent on node 1, and only once across both.
  const std::string token = cluster.login(node2, "steve", PASSWORD)["token"];
  ASSERT_EQ(token.size(), 64U);
  EXPECT_EQ(cluster.prepare(node1, token)["ok"], "true");
  EXPECT_EQ(cluster.prepare(node2, token).status, 401);
  for (int round = 0; round < 3; ++round) {
    const std::string raced = cluster.login(node1, "steve", PASSWORD)["token"];
    std::atomic<int> accepted{0};
    std::thread other([&] { accepted += cluster.prepare(node2, raced)["ok"] == "true" ? 1 : 0; });
    accepted += cluster.prepare(node1, raced)["ok"] == "true" ? 1 : 0;
    other.join();
    EXPECT_EQ(accepted.load(), 1) << round;
  }

  // Failures count on whichever node they land; the lock holds on both.
  ASSERT_EQ(cluster.post(node2, "/api/register", form({{"username", "locky"}, {"password", PASSWORD}}))["ok"], "true");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cluster.login(i % 2 == 0 ? node1 : node2, "locky", "wrong one").status, 401);
  const auto fifth = cluster.login(node1, "locky", "wrong one");
  EXPECT_EQ(fifth.status, 429);
  EXPECT_NE(fifth["msg"].find("锁定"), std::string::npos) << fifth["msg"];
  const auto owner = cluster.login(node2, "locky", PASSWORD);
  EXPECT_NE(owner["ok"], "true");
  EXPECT_NE(owner["msg"].find("锁定"), std::string::npos) << owner["msg"];
}

TEST_F(ClusterBehindHaproxy, ThirtyTwoClientsAtOnceAllGetThrough) {
  constexpr int CLIENTS = 32;
  {
    auto storage = server::open_postgres_storage(cluster.database);
    ASSERT_TRUE(storage) << storage.error();
    auto hash = server::hash_password(PASSWORD);
    ASSERT_TRUE(hash);
    for (int i = 0; i < CLIENTS; ++i)
      ASSERT_EQ((*storage)->create_account("player" + std::to_string(i), *hash, 1), true);
  }
  std::vector<std::string> tokens(CLIENTS);
  std::vector<std::string> failures(CLIENTS);
  std::vector<std::thread> threads;
  for (int i = 0; i < CLIENTS; ++i) {
    threads.emplace_back([&, i] {
      if (cluster.post(front, "/api/health", "")["ok"] != "true") failures[i] += "health ";
      const auto logged_in = cluster.login(front, "player" + std::to_string(i), PASSWORD);
      tokens[i] = logged_in["token"];
      if (logged_in["ok"] != "true") failures[i] += "login " + logged_in["msg"] + " ";
      const auto ticket = cluster.prepare(front, tokens[i]);
      if (ticket["ok"] != "true") failures[i] += "prepare " + ticket["msg"];
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < CLIENTS; ++i) EXPECT_EQ(failures[i], "") << "client " << i;
  std::ranges::sort(tokens);
  EXPECT_EQ(std::ranges::adjacent_find(tokens), tokens.end());
}

TEST_F(ClusterBehindHaproxy, ADownloadCutOffByAFailingNodeCompletesInOneAttempt) {
  // A release large enough to be caught in the middle: the first progress
  // report may come only after some 40 MiB on a fast machine, and what the
  // buffers between node and reader hold then (some 20 MiB) must still fall
  // well short of the end.
  const std::string jar = make_bytes(128 << 20, 11);
  write_file(cluster.temp / "kelo-big-2.0.jar", jar);
  const auto added =
      run_process({SERVER, "release", "add", "--data", (cluster.dir / "node-1").string(), "--database",
                   cluster.database, "--version", "2.0", "--jar", (cluster.temp / "kelo-big-2.0.jar").string()});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  auto api =
      make_api_client({cluster.url(front), cluster.profile.pinned_cert_sha256, cluster.profile.server_public_key});
  ASSERT_TRUE(api) << api.error();
  ASSERT_TRUE(sign_up(**api, "steve", PASSWORD));
  const fs::path mods = cluster.temp / "game" / "mods";
  fs::create_directories(mods);
  const fs::path partial = mods / "kelo-big-2.0.jar.partial";

  // Only node 1 runs while the download starts; once bytes flow, node 2 comes
  // up and node 1 dies under the transfer (the reader waits meanwhile). The
  // launcher resumes the verified part within the same installation, and
  // the balancer sends the resume to node 2, which fills its cache from the
  // database and sends the rest of the same file (same ETag and
  // Last-Modified).
  ASSERT_EQ(cluster.demo({"stop-node", "2"}).exit_code, 0);
  bool switched = false;
  std::string switch_error;
  std::vector<std::string> resumes;
  auto logged_in = kelo::login(**api, "steve", PASSWORD);
  ASSERT_TRUE(logged_in) << logged_in.error().message;
  auto place = open_install_place(mods);
  ASSERT_TRUE(place) << place.error().message;
  auto installed = install_client(**api, logged_in->token, "2.0", *place, [&](std::uint32_t, std::string_view text) {
    if (text.find("连接中断") != std::string_view::npos) resumes.emplace_back(text);
    if (switched || text.find(" KB / ") == std::string_view::npos) return;  // bytes are flowing
    switched = true;
    if (const auto r = cluster.demo({"start"}); r.exit_code != 0) switch_error = r.err;
    if (const auto r = cluster.demo({"stop-node", "1"}); r.exit_code != 0) switch_error += r.err;
  });
  ASSERT_TRUE(switched);
  ASSERT_EQ(switch_error, "");
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_FALSE(resumes.empty()) << "the download finished although its node died";
  EXPECT_TRUE(read_file(mods / "kelo-big-2.0.jar") == jar);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(fs::exists(cluster.dir / "node-2" / "cache" / sha256_hex(std::string_view(jar))));
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Processes stopped with SIGSTOP; all of them continue when this goes, however
// the test ends.
class Frozen {
 public:
  Frozen() = default;
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
  ~Frozen() { thaw(); }
  void stop(pid_t pid) {
    if (std::ranges::find(pids_, pid) == pids_.end() && kill(pid, SIGSTOP) == 0) pids_.push_back(pid);
  }
  void thaw() {
    for (const pid_t pid : pids_) kill(pid, SIGCONT);
    pids_.clear();
  }
  [[nodiscard]] std::size_t count() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// The pids of the database's backends serving connections named `application`.
std::vector<pid_t> backends_of(PGconn* conn, const std::string& application) {
  const char* values[] = {application.c_str()};
  std::unique_ptr<PGresult, decltype(&PQclear)> result(
      PQexecParams(conn, "SELECT pid FROM pg_stat_activity WHERE application_name = $1", 1, nullptr, values, nullptr,
                   nullptr, 0),
      &PQclear);
  std::vector<pid_t> pids;
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) return pids;
  for (int i = 0; i < PQntuples(result.get()); ++i) pids.push_back(std::stoi(PQgetvalue(result.get(), i, 0)));
  return pids;
}

// Polls `check` every 200 ms until it holds or `limit` seconds passed.
template <class Check>
bool within(double limit, Check check) {
  const auto start = Clock::now();
  while (seconds_since(start) < limit) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return check();
}

TEST_F(ClusterBehindHaproxy, ANodeWhoseDatabaseStopsAnsweringRefusesInTimeAndIsTakenOut) {
  ASSERT_EQ(cluster.post(node2, "/api/register", form({{"username", "steve"}, {"password", PASSWORD}}))["ok"], "true");
  ASSERT_EQ(cluster.login(node1, "steve", PASSWORD)["ok"], "true");
  ASSERT_EQ(cluster.login(node2, "steve", PASSWORD)["ok"], "true");
  ASSERT_EQ(cluster.ready(node1), 200);
  std::unique_ptr<PGconn, decltype(&PQfinish)> admin(PQconnectdb(cluster.database.c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(admin.get()), CONNECTION_OK) << PQerrorMessage(admin.get());
  ASSERT_FALSE(backends_of(admin.get(), "kelo-node-1").empty());

  // Node 2 holds several open connections before the freeze: its logins,
  // health answers and readiness probe may overlap, and with the postmaster
  // stopped a connection it had to open now would wait out its deadline.
  {
    std::vector<std::future<Answer>> logins;
    for (int i = 0; i < 6; ++i)
      logins.push_back(std::async(std::launch::async, [&] { return cluster.login(node2, "steve", PASSWORD); }));
    for (auto& login : logins) ASSERT_EQ(login.get()["ok"], "true");
  }
  // The database stays up for node 2, but from node 1 nothing answers any
  // more: its connections' backends are stopped, and so is the postmaster
  // (a new connection waits as on a silent link; node 2 keeps its open ones).
  std::ifstream pid_file(cluster.dir / "pg" / "data" / "postmaster.pid");
  pid_t postmaster = 0;
  ASSERT_TRUE(pid_file >> postmaster);
  Frozen frozen;
  frozen.stop(postmaster);
  for (int pass = 0; pass < 3; ++pass) {
    for (const pid_t pid : backends_of(admin.get(), "kelo-node-1")) frozen.stop(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_GE(frozen.count(), 2U);

  // A launcher on node 1 gets a signed refusal within the deadline.
  const auto asked = Clock::now();
  const auto refused = cluster.login(node1, "steve", PASSWORD);
  const double waited = seconds_since(asked);
  EXPECT_TRUE(refused.status == 500 || refused.status == 503) << refused.status << " " << refused["msg"];
  EXPECT_NE(refused["ok"], "true");
  EXPECT_LT(waited, 10.0);
  // The node says it is not ready; HAProxy stops sending it launchers, so
  // every login through the front lands on node 2.
  EXPECT_TRUE(within(10, [&] { return cluster.ready(node1) == 503; }));
  EXPECT_TRUE(within(10, [&] { return cluster.haproxy_status("node1").starts_with("DOWN"); }))
      << cluster.haproxy_status("node1");
  for (int i = 0; i < 6; ++i) {
    const auto started = Clock::now();
    const auto through = cluster.login(front, "steve", PASSWORD);
    EXPECT_EQ(through["ok"], "true") << i << ": " << through.status << " " << through["msg"];
    EXPECT_LT(seconds_since(started), 5.0) << i;
  }
  EXPECT_EQ(cluster.ready(node2), 200);

  // The link comes back: node 1 replaces its dead connections and serves again.
  frozen.thaw();
  EXPECT_TRUE(within(15, [&] { return cluster.ready(node1) == 200; }));
  EXPECT_EQ(cluster.login(node1, "steve", PASSWORD)["ok"], "true");
}

TEST_F(ClusterBehindHaproxy, WithTheDatabaseStoppedLaunchersGetASignedTryLaterAndNodesWaitForIt) {
  ASSERT_EQ(cluster.post(node1, "/api/register", form({{"username", "steve"}, {"password", PASSWORD}}))["ok"], "true");
  const auto stopped = run_process({"/bin/bash", std::string(KELO_SOURCE_DIR) + "/scripts/throwaway-postgres.sh",
                                    "stop", (cluster.dir / "pg").string()});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;

  // No node is ready; HAProxy still hands the launcher to one, which answers
  // a signed "try later" instead of a broken connection.
  EXPECT_TRUE(within(10, [&] { return cluster.ready(node1) == 503 && cluster.ready(node2) == 503; }));
  EXPECT_TRUE(within(10, [&] {
    return cluster.haproxy_status("node1").starts_with("DOWN") && cluster.haproxy_status("node2").starts_with("DOWN");
  }));
  const auto started = Clock::now();
  const auto refused = cluster.login(front, "steve", PASSWORD);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused["msg"], "服务暂不可用，请稍后再试");
  EXPECT_LT(seconds_since(started), 5.0);
  // The launcher's health check gets the same signed answer.
  const auto health = cluster.post(front, "/api/health", "");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health["msg"], "服务暂不可用，请稍后再试");

  // A node that starts meanwhile waits for the database instead of exiting.
  ASSERT_EQ(cluster.demo({"stop-node", "2"}).exit_code, 0);
  ASSERT_EQ(cluster.demo({"start-node", "2"}).exit_code, 0);
  EXPECT_TRUE(within(
      10, [&] { return read_file(cluster.dir / "node-2.log").find("waiting for the database") != std::string::npos; }));
  const auto back = cluster.demo({"start"});
  ASSERT_EQ(back.exit_code, 0) << back.out << back.err;
  EXPECT_TRUE(within(15, [&] { return cluster.ready(node1) == 200 && cluster.ready(node2) == 200; }));
  EXPECT_EQ(cluster.login(node2, "steve", PASSWORD)["ok"], "true");
  EXPECT_TRUE(within(10, [&] { return cluster.login(front, "steve", PASSWORD)["ok"] == "true"; }));
}

// The database answers questions but holds every commit (its synchronous
// standby is gone): the nodes say they are not ready, and every API call,
// health among them, gets the signed "try later" at once.
TEST_F(ClusterBehindHaproxy, ADatabaseThatHoldsEveryWriteMakesTheNodesNotReady) {
  ASSERT_EQ(cluster.post(node1, "/api/register", form({{"username", "steve"}, {"password", PASSWORD}}))["ok"], "true");
  std::unique_ptr<PGconn, decltype(&PQfinish)> admin(PQconnectdb(cluster.database.c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(admin.get()), CONNECTION_OK) << PQerrorMessage(admin.get());
  const auto sql = [&](const char* statement) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(admin.get(), statement), &PQclear);
    const auto status = PQresultStatus(result.get());
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  };
  // The test database commits without waiting (synchronous_commit=off on
  // its command line); the nodes' sessions are made to wait as in
  // production, and start again to get such sessions.
  ASSERT_TRUE(
      sql("DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET synchronous_commit = on', "
          "current_database()); END $$"))
      << PQerrorMessage(admin.get());
  for (const char* k : {"1", "2"}) ASSERT_EQ(cluster.demo({"stop-node", k}).exit_code, 0);
  const auto restarted = cluster.demo({"start"});
  ASSERT_EQ(restarted.exit_code, 0) << restarted.out << restarted.err;
  ASSERT_TRUE(within(15, [&] { return cluster.ready(node1) == 200 && cluster.ready(node2) == 200; }));
  ASSERT_TRUE(sql("ALTER SYSTEM SET synchronous_standby_names = 'gone'")) << PQerrorMessage(admin.get());
  ASSERT_TRUE(sql("SELECT pg_reload_conf()"));
  // Put back however the test ends, so that the held commits go through.
  struct Restore {
    const decltype(sql)& run;
    ~Restore() {
      (void)run("ALTER SYSTEM RESET synchronous_standby_names");
      (void)run("SELECT pg_reload_conf()");
    }
  } restore{sql};

  EXPECT_TRUE(within(15, [&] { return cluster.ready(node1) == 503 && cluster.ready(node2) == 503; }));
  for (const char* path : {"/api/login", "/api/health", "/api/register"}) {
    const auto started = Clock::now();
    const auto refused = cluster.post(node1, path, form({{"username", "alex1"}, {"password", PASSWORD}}));
    EXPECT_EQ(refused.status, 503) << path;
    EXPECT_EQ(refused["msg"], "服务暂不可用，请稍后再试") << path;
    EXPECT_LT(seconds_since(started), 5.0) << path;  // not behind the 8 s storage deadline
  }
  EXPECT_EQ(cluster.post(front, "/api/health", "")["msg"], "服务暂不可用，请稍后再试");

  (void)sql("ALTER SYSTEM RESET synchronous_standby_names");
  (void)sql("SELECT pg_reload_conf()");
  EXPECT_TRUE(within(15, [&] { return cluster.ready(node1) == 200 && cluster.ready(node2) == 200; }));
  EXPECT_EQ(cluster.login(node1, "steve", PASSWORD)["ok"], "true");
  EXPECT_EQ(cluster.post(node2, "/api/health", "")["ok"], "true");
}

// Each node in turn is stopped (SIGTERM) and started again while launchers
// log in through HAProxy without a pause: the stopping node keeps its port
// until HAProxy's checks have seen it not ready, finishes what it holds, and
// no login goes unanswered.
TEST_F(ClusterBehindHaproxy, ARollingRestartLosesNoLogin) {
  ASSERT_EQ(cluster.post(node1, "/api/register", form({{"username", "steve"}, {"password", PASSWORD}}))["ok"], "true");
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> launchers;
  for (int t = 0; t < 3; ++t) {
    launchers.emplace_back([&] {
      for (int i = 0; i < 5000 && !done.load(); ++i) {
        // A signed answer of the account's own (a token, or the rate limit
        // that so many logins run into) is an answer; no answer, or a node's
        // "try later", is a login lost.
        const auto through = cluster.login(front, "steve", PASSWORD);
        if (through.status != 0 && through.status < 500) {
          ++answered;
        } else {
          const std::lock_guard lock(failures_mutex);
          failures.push_back(std::to_string(through.status) + " " + through["msg"]);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  for (const int k : {1, 2}) {
    const fs::path log = cluster.dir / ("node-" + std::to_string(k) + ".log");
    // HAProxy has checked the node again and again (its access log shows it).
    const auto checks = [&] {
      const std::string text = read_file(log);
      std::size_t count = 0;
      for (auto at = text.find("GET /ready 200"); at != std::string::npos; at = text.find("GET /ready 200", at + 1))
        ++count;
      return count;
    };
    const std::size_t checks_before = checks();
    ASSERT_TRUE(within(10, [&] { return checks() >= checks_before + 2; }));
    const std::size_t log_before = read_file(log).size();
    std::ifstream pid_file(cluster.dir / ("node-" + std::to_string(k) + ".pid"));
    pid_t pid = 0;
    ASSERT_TRUE(pid_file >> pid);
    const int before = answered.load();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(within(30, [&] { return kill(pid, 0) != 0; })) << "node " << k << " still runs";
    const std::string said = read_file(log).substr(log_before);
    EXPECT_NE(said.find("port closed (the load balancer's checks saw this node not ready)"), std::string::npos)
        << "node " << k << ": " << said;
    EXPECT_NE(said.find("kelo-server: stopped after "), std::string::npos) << said;
    EXPECT_GT(answered.load(), before) << "no login went through while node " << k << " stopped";
    ASSERT_EQ(cluster.demo({"start-node", std::to_string(k)}).exit_code, 0);
    EXPECT_TRUE(within(15, [&] { return cluster.ready(FRONT_PORT + k) == 200; }));
    // HAProxy's next check takes the node in again before the next one stops.
    EXPECT_TRUE(within(10, [&] { return cluster.haproxy_status("node" + std::to_string(k)).starts_with("UP"); }));
  }
  done = true;
  for (auto& t : launchers) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size()
                                << " lost, the first: " << (failures.empty() ? "" : failures.front());
  EXPECT_GT(answered.load(), 0);
}

// An embedded server with accounts, releases and a launcher build moves to a
// database; two nodes with only its keys serve the launcher from there.
class ClusterMigrate : public ServerTest {};

TEST_F(ClusterMigrate, AnEmbeddedServerMovesOverAndTheLauncherInstallsFromTheNodes) {
  TestDatabase db;
  ASSERT_TRUE(db.ok()) << db.error();
  publish_demo_releases();
  const std::string exe = launcher_bytes("1.2.6", 200'000, 9);
  const server::Launcher launcher = publish_launcher("windows-x86_64", "1.2.6", exe);
  start();
  ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
  ASSERT_EQ(register_account("banned_one", PASSWORD)["ok"], "true");
  ASSERT_EQ(open_storage()->set_banned("banned_one", true), true);
  stop();

  const auto migrated = run_process({SERVER, "migrate", "--from", data.string(), "--to", db.uri()});
  ASSERT_EQ(migrated.exit_code, 0) << migrated.err;
  EXPECT_NE(migrated.out.find("accounts added (2): banned_one, steve\n"), std::string::npos) << migrated.out;
  EXPECT_NE(migrated.out.find("releases added (2): "), std::string::npos) << migrated.out;
  EXPECT_NE(migrated.out.find("launchers added (1): 1.2.6 windows-x86_64\n"), std::string::npos) << migrated.out;
  const auto again = run_process({SERVER, "migrate", "--from", data.string(), "--to", db.uri()});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("2 accounts, 2 releases and 1 launchers in the source; the target had all of it already"),
            std::string::npos)
      << again.out;

  std::vector<std::unique_ptr<server::RunningServer>> nodes;
  for (const char* name : {"node-a", "node-b"}) {
    const fs::path node = temp / name;
    fs::create_directories(node);
    fs::permissions(node, fs::perms::owner_all);
    for (const char* file : {"profile.json", "signing.key", "tls.key", "tls.crt"})
      fs::copy_file(data / file, node / file);
    server::ServeOptions options;
    options.data_dir = node;
    options.database = db.uri();
    options.listen_port = 0;
    options.access_log = false;
    auto started = server::RunningServer::start(options);
    ASSERT_TRUE(started) << started.error();
    nodes.push_back(std::move(*started));
  }
  const auto listed =
      run_process({SERVER, "user", "list", "--data", (temp / "node-a").string(), "--database", db.uri()});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("banned_one  banned"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("steve  active"), std::string::npos) << listed.out;

  const std::string url = "https://127.0.0.1:" + std::to_string(nodes[1]->port()) + "/authapi";
  auto api = make_api_client({url, profile.pinned_cert_sha256, profile.server_public_key});
  ASSERT_TRUE(api) << api.error();
  EXPECT_FALSE(kelo::login(**api, "banned_one", PASSWORD));
  auto logged_in = kelo::login(**api, "steve", PASSWORD);
  ASSERT_TRUE(logged_in) << logged_in.error().message;
  const fs::path mods = temp / "game" / "mods";
  fs::create_directories(mods);
  auto place = open_install_place(mods);
  ASSERT_TRUE(place) << place.error().message;
  auto installed = install_client(**api, logged_in->token, "1.21.11", *place, [](std::uint32_t, std::string_view) {});
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_TRUE(read_file(*installed) == published.at("1.21.11").jar);
  EXPECT_TRUE(read_file(temp / "game" / "keloguard.dll") == *published.at("1.21.11").dll);
  // The fonts came from the database too: node B never had them.
  httplib::SSLClient cli("127.0.0.1", nodes[1]->port());
  cli.enable_server_certificate_verification(false);
  auto font = cli.Get("/files/ib_zh.ttf");
  ASSERT_TRUE(font);
  EXPECT_EQ(font->status, 200);
  EXPECT_EQ(sha256_hex(std::string_view(font->body)), profile.fonts[3].sha256);
  // And so did the launcher build, at the path its offer names.
  auto exe_served = cli.Get(("/files/launcher/" + launcher.sha256 + "/kelo.exe").c_str());
  ASSERT_TRUE(exe_served);
  EXPECT_EQ(exe_served->status, 200);
  EXPECT_TRUE(exe_served->body == exe);
}

}  // namespace
}  // namespace kelo::test
