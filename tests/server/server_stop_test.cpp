// Stopping and reloading a node without losing a request: requests in
// progress (logins in the hashing queue among them) are answered, each with
// Connection: close; the port stays open until the load balancer's checks
// have seen the node not ready; SIGTERM, a second stop request and SIGHUP on
// the kelo-server program itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.hpp"
#include "support/paths.hpp"

extern char** environ;

namespace kelo::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string SERVER = std::string(KELO_BIN_DIR) + "/kelo-server";
constexpr const char* PASSWORD = "correct horse";

// Polls `check` every 20 ms until it holds or `seconds` passed.
template <class Check>
bool within(double seconds, Check check) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return check();
}

// Whether a TCP connection to the port is taken (a closed port refuses it).
bool port_open(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// The database held for writing from outside the node while this lives:
// every login waits behind it in the storage queue.
class WriteLock {
 public:
  explicit WriteLock(const fs::path& database) {
    if (sqlite3_open(database.c_str(), &db_) == SQLITE_OK) {
      held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  ~WriteLock() {
    release();
    sqlite3_close(db_);
  }
  [[nodiscard]] bool held() const { return held_; }
  void release() {
    if (held_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    held_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

struct LoginOutcome {
  ApiAnswer answer;
  std::string connection;  // the answer's Connection header
};

class ServerStop : public ServerTest {
 public:
  // Drives a begun stop as the program does, for at most 20 s.
  bool drain() const {
    return within(20, [&] { return running->drained(); });
  }
  int ready_from(const std::string& source) const {
    auto cli = client_from(source);
    auto result = cli->Get("/ready");
    return result ? result->status : 0;
  }
  // GET /ready as HAProxy checks: from `proxy`, the connection beginning
  // with a PROXY v2 LOCAL header; the status, 0 without an answer.
  int check_from(const std::string& proxy) const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, proxy.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(running->port()));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int status = 0;
    const std::string local_header("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
        send(fd, local_header.data(), local_header.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(local_header.size()) &&
        SSL_set_fd(ssl.get(), fd) == 1 && SSL_connect(ssl.get()) == 1) {
      const std::string request = "GET /ready HTTP/1.1\r\nHost: kelo-ready\r\nConnection: close\r\n\r\n";
      std::string answer;
      char chunk[4096];
      if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0) {
        for (int n = 0; answer.size() < 12 && (n = SSL_read(ssl.get(), chunk, sizeof chunk)) > 0;)
          answer.append(chunk, n);
      }
      if (answer.starts_with("HTTP/1.1 ")) status = std::stoi(answer.substr(9, 3));
    }
    ERR_clear_error();
    close(fd);
    return status;
  }
};

TEST_F(ServerStop, EveryRequestInProgressIsAnsweredWithConnectionClose) {
  constexpr int CLIENTS = 24;
  server::ServeOptions options;
  options.limits.pool_threads = 1;  // the logins queue up for their hashes
  // Longer than the drain may take: the idle connection must be closed by the stop.
  options.limits.idle_timeout = std::chrono::seconds(60);
  publish_demo_releases();
  start(options);
  ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
  // A look at /ready from a client (not a trusted proxy's check) is no load
  // balancer to wait for.
  ASSERT_EQ(ready_from("127.0.0.9"), 200);
  // A kept-alive connection that waits for its next request when the stop begins.
  auto idle = client_from("127.0.0.200");
  idle->set_keep_alive(true);
  auto first = idle->Post("/authapi/api/health", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(first && first->status == 200);

  WriteLock lock(data / "kelo.db");
  ASSERT_TRUE(lock.held());
  std::vector<LoginOutcome> outcomes(CLIENTS);
  std::vector<std::thread> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.emplace_back([&, i] {
      auto cli = client_from("127.0.0." + std::to_string(10 + i));
      cli->set_keep_alive(true);
      auto result = cli->Post("/authapi/api/login", form({{"username", "steve"}, {"password", PASSWORD}}),
                              "application/x-www-form-urlencoded");
      if (!result) return;
      outcomes[i] = {parse_answer(result->status, result->body), result->get_header_value("Connection")};
    });
  }
  // Every login is on a connection of its own, waiting for the database.
  EXPECT_TRUE(within(30, [&] { return running->open_connections() == CLIENTS + 1; })) << running->open_connections();
  running->begin_drain(std::chrono::milliseconds(0));
  // No load balancer checks this node: the port closes at once.
  EXPECT_FALSE(port_open(running->port()));
  lock.release();
  EXPECT_TRUE(drain()) << running->open_connections() << " connection(s) left";
  for (auto& t : clients) t.join();
  for (int i = 0; i < CLIENTS; ++i) {
    EXPECT_EQ(outcomes[i].answer.status, 200) << i;
    EXPECT_TRUE(outcomes[i].answer.signature_ok) << i;
    EXPECT_EQ(outcomes[i].answer["ok"], "true") << i << ": " << outcomes[i].answer["msg"];
    EXPECT_EQ(outcomes[i].connection, "close") << i;
  }
}

TEST_F(ServerStop, ThePortStaysOpenUntilTheChecksSawTheNodeNotReadyTwice) {
  publish_demo_releases();
  server::ServeOptions options;
  options.trusted_proxies = {"127.0.0.9", "127.0.0.10"};
  start(options);
  ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
  // The balancer checks through its trusted connection; a look from
  // anywhere else (a start script, a monitor) is nothing to wait for.
  const std::string balancer = "127.0.0.9";
  ASSERT_EQ(check_from(balancer), 200);
  ASSERT_EQ(ready_from("127.0.0.40"), 200);
  running->begin_drain(std::chrono::seconds(30));

  // Not ready at once; new connections are still served, one request each.
  EXPECT_EQ(check_from(balancer), 503);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(running->drained());
  auto cli = client_from("127.0.0.20");
  cli->set_keep_alive(true);
  auto login = cli->Post("/authapi/api/login", form({{"username", "steve"}, {"password", PASSWORD}}),
                         "application/x-www-form-urlencoded");
  ASSERT_TRUE(login);
  EXPECT_EQ(parse_answer(login->status, login->body)["ok"], "true");
  EXPECT_EQ(login->get_header_value("Connection"), "close");
  // A balancer checking for the first time only now is none to wait for.
  EXPECT_EQ(check_from("127.0.0.10"), 503);

  // The second not-ready answer lets the node go; the port then closes.
  EXPECT_EQ(check_from(balancer), 503);
  EXPECT_TRUE(drain());
  EXPECT_FALSE(port_open(running->port()));
}

// The balancer never comes back to look: the port closes when the hand-over ends.
TEST_F(ServerStop, ThePortClosesWhenTheHandOverEndsWithoutTheChecks) {
  server::ServeOptions options;
  options.trusted_proxies = {"127.0.0.9"};
  start(options);
  ASSERT_EQ(check_from("127.0.0.9"), 200);
  running->begin_drain(std::chrono::milliseconds(300));
  EXPECT_TRUE(port_open(running->port()));
  EXPECT_TRUE(drain());
  EXPECT_FALSE(port_open(running->port()));
}

// A kelo-server process in the background; killed when the test ends.
class ServeProcess {
 public:
  ServeProcess(const fs::path& folder, std::vector<std::string> args) : err_(folder / "stderr") {
    args.insert(args.begin(), SERVER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (posix_spawn(&pid_, SERVER.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;
  ~ServeProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int number) const { kill(pid_, number); }
  // The exit code once the process ended within `seconds`; -1 while it runs.
  int exit_within(double seconds) {
    int status = 0;
    const bool ended = within(seconds, [&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  [[nodiscard]] std::string err() const { return read_file(err_); }
  [[nodiscard]] bool says(const std::string& text) const { return err().find(text) != std::string::npos; }

 private:
  fs::path err_;
  pid_t pid_ = -1;
};

class ServeSignals : public ::testing::Test {
 public:
  void SetUp() override {
    const auto made = run_process({SERVER, "init", "--data", data.string(), "--url", "https://127.0.0.1:8443/authapi"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  std::vector<std::string> serve_args(std::vector<std::string> more) const {
    std::vector<std::string> args{"serve", "--data", data.string(), "--listen", "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  [[nodiscard]] bool health() const {
    httplib::SSLClient cli("127.0.0.1", port);
    cli.enable_server_certificate_verification(false);
    cli.set_connection_timeout(5);
    auto result = cli.Post("/authapi/api/health", "", "application/x-www-form-urlencoded");
    return result && result->status == 200;
  }
  TempDir temp;
  fs::path data = temp / "data";
  int port = free_loopback_port();
};

TEST_F(ServeSignals, HangUpReopensTheLogAndTheNodeServesOn) {
  const fs::path log = temp / "access.log";
  ServeProcess process(temp.path(), serve_args({"--log", log.string()}));
  ASSERT_TRUE(within(10, [&] { return health(); })) << process.err();
  // Moved away as logrotate does; the node writes on into the moved file
  // until it is told.
  fs::rename(log, temp / "access.log.1");
  ASSERT_TRUE(health());
  process.signal(SIGHUP);
  EXPECT_TRUE(within(10, [&] { return health() && fs::exists(log) && !read_file(log).empty(); })) << process.err();
  EXPECT_EQ(process.exit_within(0), -1) << process.err();
  EXPECT_NE(read_file(temp / "access.log.1").find("POST /authapi/api/health 200"), std::string::npos);
  EXPECT_NE(read_file(log).find("POST /authapi/api/health 200"), std::string::npos);
  // A second hang-up reopens the same file again.
  process.signal(SIGHUP);
  EXPECT_TRUE(within(10, [&] { return health(); }));
  EXPECT_FALSE(process.says("stopping")) << process.err();

  process.signal(SIGTERM);
  EXPECT_EQ(process.exit_within(30), 0) << process.err();
  EXPECT_TRUE(process.says("port closed (no load balancer checks this node through a trusted proxy)")) << process.err();
  EXPECT_TRUE(process.says("kelo-server: stopped after ")) << process.err();
}

TEST_F(ServeSignals, ASecondStopRequestStopsAtOnce) {
  ServeProcess process(temp.path(), serve_args({"--drain", "600"}));
  ASSERT_TRUE(within(10, [&] { return health(); })) << process.err();
  // A connection that has not sent its request yet keeps the stop waiting.
  const int held = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(health());
  process.signal(SIGTERM);
  EXPECT_TRUE(within(10, [&] { return process.says("port closed"); })) << process.err();
  EXPECT_EQ(process.exit_within(0), -1) << process.err();
  process.signal(SIGINT);
  EXPECT_EQ(process.exit_within(30), 0) << process.err();
  EXPECT_TRUE(process.says("second stop request: stopping at once with 1 connection(s) open")) << process.err();
  close(held);
}

TEST_F(ServeSignals, StopAndLogOptionsAreChecked) {
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string hint = "\n(kelo-server help lists the commands)\n";
  const std::vector<Row> rows{
      {{"--drain", "-1"}, "kelo-server: serve: --drain must be a whole number, 0 or more (found \"-1\")" + hint},
      {{"--drain", "3601"}, "kelo-server: serve: --drain must be 3600 seconds or fewer" + hint},
      {{"--log-keep", "x"}, "kelo-server: serve: --log-keep must be a whole number, 0 or more (found \"x\")" + hint},
      {{"--log-max", "1K"}, "kelo-server: serve: --log-max must be a size of 4K or more (10M, 1G)" + hint},
  };
  for (const Row& row : rows) {
    std::vector<std::string> argv{SERVER};
    for (const std::string& a : serve_args(row.args)) argv.push_back(a);
    const auto r = run_process(argv);
    EXPECT_EQ(r.exit_code, 1) << row.args[0];
    EXPECT_EQ(r.err, row.err);
  }
}

}  // namespace
}  // namespace kelo::test
