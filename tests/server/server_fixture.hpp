// A real kelo-server for tests: a fresh data directory in a temporary folder
// (made by `init`), releases with generated files, the server on 127.0.0.1 on
// a free port, a clock the test moves, and a small HTTPS client of our own
// that checks every API answer's signature.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "front/http_server.hpp"
#include "protocol/version.hpp"
#include "service/data_dir.hpp"
#include "storage/storage.hpp"
#include "support/process.hpp"

namespace kelo::test {

// A signed API answer as our own client sees it.
struct ApiAnswer {
  int status = 0;
  std::map<std::string, std::string> data;
  bool signature_ok = false;

  [[nodiscard]] std::string operator[](const std::string& name) const {
    auto it = data.find(name);
    return it == data.end() ? std::string() : it->second;
  }
};

struct ReleaseFiles {
  std::string version;
  std::string jar_name;
  std::string jar;                 // content
  std::optional<std::string> dll;  // content
};

// Random bytes (deterministic per seed) for generated release files.
std::string make_bytes(std::size_t size, unsigned seed);
// Random bytes standing for a launcher build of `version`: `size` bytes that
// carry the build's version marker in the middle, as a real build does.
std::string launcher_bytes(const std::string& version, std::size_t size, unsigned seed);

class ServerTest : public ::testing::Test {
 public:
  ServerTest();

  // Publishes a release through the operator path (files copied and hashed).
  void publish(const ReleaseFiles& release);
  // Publishes 1.21.1 (jar only) and 1.21.11 (jar and keloguard.dll).
  void publish_demo_releases();
  // Publishes a launcher build through the operator path; returns its record.
  server::Launcher publish_launcher(const std::string& platform, const std::string& version,
                                    const std::string& contents);

  // Starts the server (again); options.data_dir, port and clock are set here,
  // and the access log is off unless options.log_file names a file.
  void start(server::ServeOptions options = {});
  void stop();

  // A second connection to the server's database (SQLite in the data
  // directory, or `database`), as the operator commands use.
  std::unique_ptr<server::Storage> open_storage() const;

  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] std::unique_ptr<httplib::SSLClient> client() const;
  // A client whose connections come from a loopback address of its own
  // (127.0.0.x), standing for another machine.
  [[nodiscard]] std::unique_ptr<httplib::SSLClient> client_from(const std::string& source) const;

  // POST a form (already encoded) to an API path below /authapi.
  ApiAnswer post(const std::string& path, const std::string& body,
                 const std::string& content_type = "application/x-www-form-urlencoded") const;
  // The signed answer in a raw response (download refusals carry one too).
  ApiAnswer read_answer(const httplib::Result& result) const;
  ApiAnswer parse_answer(int status, const std::string& body) const;

  ApiAnswer register_account(const std::string& name, const std::string& password) const;
  ApiAnswer login(const std::string& name, const std::string& password) const;
  ApiAnswer login_from(const std::string& source, const std::string& name, const std::string& password) const;
  // A login that must succeed; returns the token.
  std::string login_token(const std::string& name, const std::string& password) const;
  ApiAnswer prepare(const std::string& token, const std::string& version,
                    const std::optional<std::string>& install_fp = std::nullopt,
                    const std::string& launcher = std::string(kelo::LAUNCHER_VERSION)) const;
  httplib::Result download(const std::string& ticket, const httplib::Headers& headers = {}) const;
  // POST /api/launcher for a platform, from 127.0.0.1 or the given source.
  ApiAnswer launcher(const std::string& platform, const std::string& source = "127.0.0.1") const;

  void advance_clock(std::int64_t seconds) { now_ += seconds; }

  TempDir temp;
  std::filesystem::path data;
  // A PostgreSQL URI the server and open_storage use; empty: SQLite in `data`.
  std::string database;
  server::Profile profile;
  std::map<std::string, ReleaseFiles> published;
  std::unique_ptr<server::RunningServer> running;
  std::atomic<std::int64_t> now_{1'800'000'000};
};

// application/x-www-form-urlencoded serialisation of name/value pairs.
std::string form(std::initializer_list<std::pair<std::string, std::string>> fields);

// A loopback port that was free a moment ago (the kernel's pick for port 0).
int free_loopback_port();

}  // namespace kelo::test
