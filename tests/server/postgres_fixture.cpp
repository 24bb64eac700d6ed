/*
 * Gives each TestDatabase a database of its own on a PostgreSQL server that the tests share.
 * server_uri() reads that server's address from the file KELO_TEST_POSTGRES names, or starts one
 * server per process on first use. The constructor and destructor then connect to its "postgres"
 * database to run CREATE and DROP DATABASE. Failures travel up as std::expected and end in error_,
 * and an empty name_ tells the destructor that nothing was created.
 */
#include "postgres_fixture.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>

#include "support/paths.hpp"
#include "support/process.hpp"

namespace kelo::test {
namespace {

// A server of this program's own, stopped at exit.
struct OwnServer {
  OwnServer() {
    const std::string state = (temp / "state").string();
    auto r =
        run_process({"/bin/bash", std::string(KELO_SOURCE_DIR) + "/tests/server/test_postgres.sh", "setup", state});
    if (r.exit_code != 0) {
      error = "cannot start PostgreSQL for the tests: " + r.err;
      return;
    }
    std::ifstream in(state);
    std::getline(in, uri);
    started = true;
  }
  ~OwnServer() {
    if (started) {
      (void)run_process({"/bin/bash", std::string(KELO_SOURCE_DIR) + "/tests/server/test_postgres.sh", "cleanup",
                         (temp / "state").string()});
    }
  }
  // Destroyed after the destructor's body has run, so the state file is still there for the
  // cleanup script.
  TempDir temp;
  std::string uri;
  std::string error;
  bool started = false;
};

std::expected<std::string, std::string> server_uri() {
  if (const char* file = std::getenv("KELO_TEST_POSTGRES"); file != nullptr && *file != '\0') {
    std::ifstream in(file);
    std::string uri;
    if (!std::getline(in, uri) || uri.empty()) {
      return std::unexpected(std::string("KELO_TEST_POSTGRES names ") + file + ", which holds no database URI");
    }
    return uri;
  }
  static OwnServer own;
  if (!own.error.empty()) return std::unexpected(own.error);
  return own.uri;
}

// The URI with another database name.
std::string with_database(const std::string& uri, const std::string& name) {
  // Replaces what follows the last slash, so ".../postgres" becomes ".../kelo_test_4711_0";
  // parameters after the name would be lost.
  return uri.substr(0, uri.rfind('/') + 1) + name;
}

std::expected<void, std::string> run_sql(const std::string& uri, const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(uri.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) return std::unexpected(std::string(PQerrorMessage(conn.get())));
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), &PQclear);
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return std::unexpected(std::string(PQresultErrorMessage(result.get())));
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> test_postgres_server() {
  auto uri = server_uri();
  if (!uri) return uri;
  return with_database(*uri, "postgres");
}

TestDatabase::TestDatabase() {
  auto admin = test_postgres_server();
  if (!admin) {
    error_ = admin.error();
    return;
  }
  static std::atomic<int> counter{0};
  // The pid separates test programs sharing a server, the counter the databases of one program.
  name_ = "kelo_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  if (auto made = run_sql(*admin, "CREATE DATABASE " + name_); !made) {
    error_ = "cannot create database " + name_ + ": " + made.error();
    // Without this the destructor would try to drop a database that was not made.
    name_.clear();
    return;
  }
  uri_ = with_database(*admin, name_);
}

TestDatabase::~TestDatabase() {
  if (name_.empty()) return;
  // FORCE ends sessions still open on the database, which would otherwise make the drop fail.
  if (auto admin = test_postgres_server()) (void)run_sql(*admin, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

std::expected<void, std::string> TestDatabase::exec(const std::string& sql) const { return run_sql(uri_, sql); }

}  // namespace kelo::test
