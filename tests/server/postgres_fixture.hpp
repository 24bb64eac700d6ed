// PostgreSQL for tests: the server the CTest fixture started (its URI in the
// file named by KELO_TEST_POSTGRES), or, for a test program run by hand, one
// started on first use and stopped when the program ends. Each test takes a
// database of its own and drops it afterwards.
#pragma once

#include <expected>
#include <string>

namespace kelo::test {

class TestDatabase {
 public:
  // A fresh empty database; check ok() (the reason is in error()).
  TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;
  ~TestDatabase();

  [[nodiscard]] bool ok() const { return !uri_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& uri() const { return uri_; }
  // Runs SQL on this database (for tests that tamper with it).
  [[nodiscard]] std::expected<void, std::string> exec(const std::string& sql) const;

 private:
  std::string name_;
  std::string uri_;
  std::string error_;
};

// The URI of the server's own administrative database, or why there is none.
[[nodiscard]] std::expected<std::string, std::string> test_postgres_server();

}  // namespace kelo::test
