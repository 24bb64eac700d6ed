#include "live_server.hpp"
#include "support/paths.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program; start_on() passes it on so the server inherits the
// test's environment.
extern char** environ;

namespace kelo::test {
namespace fs = std::filesystem;

namespace {

// The tests' server program: kelo-server with the tests' hooks (the cheapest
// password cost, from the environment ctest gives the test).
const std::string kServer = std::string(KELO_BIN_DIR) + "/kelo-server-test";

// Probes by connecting over loopback, so it serves both to detect a port already taken and to see
// that the server has come up.
bool port_open(std::uint16_t port = KELO_TEST_PORT) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The same size and seed always give the same bytes, so tests can regenerate the expected content
// instead of keeping it.
std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    // Takes the top byte, because the low bits of such a generator repeat after very short cycles.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace

LiveServer::LiveServer() : LiveServer(KELO_TEST_PROFILE_DIR) {}

// `temp` is declared before `data_` in the class, so the directory exists when this path is built
// from it.
LiveServer::LiveServer(const fs::path& profile_dir) : data_(temp / "data") {
  fs::copy(profile_dir, data_, fs::copy_options::recursive);
  fs::permissions(data_ / "signing.key", fs::perms::owner_read | fs::perms::owner_write);
  run_cli({"user", "add", kUser, "--data", data_.string(), "--password-stdin"}, kPassword + "\n");
  write_file(temp / "kelo-demo-1.21.1.jar", jar_bytes("1.21.1"));
  // 1.21.1 is added first, yet the self-test expects the server to list 1.21.11 ahead of it.
  run_cli({"release", "add", "--data", data_.string(), "--version", "1.21.1", "--jar",
           (temp / "kelo-demo-1.21.1.jar").string()});
  write_file(temp / "kelo-demo-1.21.11.jar", jar_bytes("1.21.11"));
  write_file(temp / "keloguard.dll", pattern_bytes(70'000, 99));
  run_cli({"release", "add", "--data", data_.string(), "--version", "1.21.11", "--jar",
           (temp / "kelo-demo-1.21.11.jar").string(), "--dll", (temp / "keloguard.dll").string()});
}

LiveServer::~LiveServer() { stop(); }

std::string LiveServer::jar_bytes(const std::string& version) const {
  return pattern_bytes(version == "1.21.11" ? 300'000 : 150'000, version == "1.21.11" ? 11 : 1);
}

// Throws so that a failed command also aborts the constructor; a gtest ASSERT would only return
// from this function.
void LiveServer::run_cli(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{kServer};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_process(argv, input);
  if (result.exit_code != 0) throw std::runtime_error("kelo-server failed: " + result.err);
}

void LiveServer::start() { start_on(KELO_TEST_PORT); }

void LiveServer::start_on(std::uint16_t port) {
  ASSERT_FALSE(port_open(port)) << "port " << port << " is already in use";
  std::vector<std::string> args{kServer, "serve", "--data", data_.string()};
  if (log_file_.empty()) {
    args.push_back("--quiet");
  } else {
    args.insert(args.end(), {"--log", log_file_.string()});
  }
  if (port != KELO_TEST_PORT) {
    args.push_back("--listen");
    args.push_back("127.0.0.1:" + std::to_string(port));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ASSERT_EQ(::posix_spawn(&pid_, kServer.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  for (int i = 0; i < 200 && !port_open(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(port_open(port)) << "kelo-server did not start";
}

void LiveServer::stop() {
  // Makes stop() repeatable and harmless before start(); kill() with -1 would signal every process
  // the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Reset only after waitpid() has seen the process exit, so the next server does not meet this
  // one still holding the port.
  pid_ = -1;
}

void LiveServer::use_signing_key_of(const fs::path& profile_dir) {
  fs::copy_file(profile_dir / "signing.key", data_ / "signing.key", fs::copy_options::overwrite_existing);
  fs::permissions(data_ / "signing.key", fs::perms::owner_read | fs::perms::owner_write);
  // The server's own profile names its key; the launcher keeps the old one.
  const std::string member = "\"server_public_key\": \"";
  const std::string other = read_file(profile_dir / "profile.json");
  const auto from = other.find(member);
  std::string profile = read_file(data_ / "profile.json");
  const auto to = profile.find(member);
  // Both positions are checked before use: npos plus the 22 characters of `member` would wrap
  // round to 21 and overwrite unrelated text.
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  profile.replace(to + member.size(), 64, other.substr(from + member.size(), 64));
  write_file(data_ / "profile.json", profile);
}

void LiveServer::add_launcher(const std::string& version, const fs::path& file) {
  run_cli({"launcher", "add", "--data", data_.string(), "--version", version, "--file", file.string(), "--platform",
           "linux-x86_64"});
}

void LiveServer::relabel_launcher(const std::string& version, const std::string& offered_as) {
  sqlite3* db = nullptr;
  const bool opened = sqlite3_open((data_ / "kelo.db").c_str(), &db) == SQLITE_OK;
  const std::string sql = "UPDATE launchers SET version = '" + offered_as + "' WHERE version = '" + version + "'";
  const bool changed =
      opened && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK && sqlite3_changes(db) == 1;
  sqlite3_close(db);
  if (!changed) throw std::runtime_error("cannot relabel launcher " + version);
}

fs::path LiveServer::stored_launcher(const std::string& sha256) const { return data_ / "launchers" / sha256; }

void LiveServer::use_unpinned_certificate() {
  auto r = run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", (data_ / "tls.key").string(), "-out", (data_ / "tls.crt").string(),
                        "-days", "30", "-subj", "/CN=127.0.0.1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  fs::permissions(data_ / "tls.key", fs::perms::owner_read | fs::perms::owner_write);
  // The server's own profile names its new certificate; the launcher keeps the old pin.
  auto der =
      run_process({"/bin/sh", "-c",
                   "openssl x509 -in '" + (data_ / "tls.crt").string() + "' -outform DER | sha256sum | cut -d' ' -f1"});
  ASSERT_EQ(der.exit_code, 0);
  // Keeps the 64 hex digits of the digest and drops the newline that `cut` prints after them.
  const std::string fingerprint = der.out.substr(0, 64);
  std::string profile = read_file(data_ / "profile.json");
  const auto key = profile.find("\"pinned_cert_sha256\": \"");
  ASSERT_NE(key, std::string::npos);
  // 23 is the length of the text searched for above, so the replacement starts at the first digit
  // of the old pin.
  profile.replace(key + 23, 64, fingerprint);
  write_file(data_ / "profile.json", profile);
}

ProcessResult run_launcher(const std::vector<std::string>& args, const fs::path& tmp, const std::string& input) {
  std::vector<std::string> argv{std::string(KELO_BIN_DIR) + "/kelo-test"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, input, {"TMPDIR=" + tmp.string()});
}

}  // namespace kelo::test
