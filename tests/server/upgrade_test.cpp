// Data written by earlier builds, opened by this one: the last release's data
// (kept as SQL text beside this file) upgraded in place and served, on both
// backends; the copy SQLite data gets before its schema moves; and a database
// a newer build has moved on, refused with a command that puts it back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "platform/fs.hpp"
#include "postgres_fixture.hpp"
#include "server_fixture.hpp"
#include "storage/sqlite_storage.hpp"
#include "support/paths.hpp"

namespace kelo::test {
namespace {

namespace fs = std::filesystem;

enum class Backend { Sqlite, Postgres };

// `line` and a newline, `count` times: how the fixture's files were made.
std::string repeated(const std::string& line, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += line + "\n";
  return out;
}

struct FixtureFile {
  std::string stored_path;  // below the data directory, as the SQLite rows name it
  std::string contents;
};

const std::vector<FixtureFile>& fixture_files() {
  static const std::vector<FixtureFile> files{
      {"releases/1.0/kelo-1.0.jar", repeated("kelo fixture jar 1.0", 1000)},
      {"releases/1.0/keloguard.dll", repeated("kelo fixture dll 1.0", 300)},
      {"releases/1.1/kelo-1.1.jar", repeated("kelo fixture jar 1.1", 800)},
      {"launchers/948cb2e6127339e197738ec18baa463188c374bea542df2b30d3465e6306bd5f",
       repeated("kelo fixture elf 1.2.5", 550)},
      {"launchers/4704418cbd27247e65806969cf9680e6f707c0bab80abca71403ed3ec504400c",
       repeated("kelo fixture elf 1.2.6", 600)},
      {"launchers/6a33b4d236b596be7cfb74895612e6eafce163d147a914e6f1e1bc515ef7d9cd",
       repeated("kelo fixture exe 1.2.6", 500)},
  };
  return files;
}

fs::path fixture(const std::string& name) { return fs::path(KELO_SOURCE_DIR) / "tests/server/upgrade" / name; }

std::expected<void, std::string> sqlite_exec(const fs::path& db, const std::string& sql) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open(db.c_str(), &raw);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> handle(raw, &sqlite3_close);
  if (rc != SQLITE_OK) return std::unexpected(std::string(sqlite3_errstr(rc)));
  char* message = nullptr;
  if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : "?";
    sqlite3_free(message);
    return std::unexpected(text);
  }
  return {};
}

std::string sqlite_value(const fs::path& db, const std::string& query) {
  sqlite3* raw = nullptr;
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> handle(nullptr, &sqlite3_close);
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return "<cannot open>";
  handle.reset(raw);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(raw, query.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    return "<" + std::string(sqlite3_errmsg(raw)) + ">";
  std::string out;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  }
  sqlite3_finalize(stmt);
  return out;
}

class UpgradeFromLastRelease : public ServerTest, public ::testing::WithParamInterface<Backend> {};

// Every account logs in with its password (the banned one stays banned),
// every release's files come through a ticket and every launcher is offered
// and served, byte for byte as that build took them.
TEST_P(UpgradeFromLastRelease, EverythingItServedIsServedAgain) {
  server::ServeOptions options;
  std::unique_ptr<TestDatabase> db;
  if (GetParam() == Backend::Sqlite) {
    ASSERT_TRUE(sqlite_exec(data / "kelo.db", read_file(fixture("kelo-1.2.5.sqlite.sql"))));
    for (const auto& file : fixture_files()) {
      fs::create_directories((data / file.stored_path).parent_path());
      write_file(data / file.stored_path, file.contents);
    }
  } else {
    db = std::make_unique<TestDatabase>();
    ASSERT_TRUE(db->ok()) << db->error();
    const auto loaded = run_process(
        {"/usr/bin/psql", "-q", "-v", "ON_ERROR_STOP=1", "-f", fixture("kelo-1.2.5.postgres.sql").string(), db->uri()});
    ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
    options.database = db->uri();
  }
  start(options);

  const std::vector<std::pair<std::string, std::string>> accounts{{"alice", "alice-password"},
                                                                  {"Bob_2", "密码 with spaces"}};
  for (const auto& [name, password] : accounts) {
    const auto answer = login(name, password);
    EXPECT_EQ(answer["ok"], "true") << name << ": " << answer["msg"];
    EXPECT_TRUE(answer.signature_ok);
  }
  EXPECT_NE(login("carol", "carol-password")["ok"], "true");
  EXPECT_NE(login("alice", "not-her-password")["ok"], "true");

  // Each release through its own login: a login's token buys one ticket.
  struct ReleaseRow {
    std::string version;
    std::string jar;
    std::string dll;  // stored path, or empty
  };
  for (const ReleaseRow& row : {ReleaseRow{"1.0", "releases/1.0/kelo-1.0.jar", "releases/1.0/keloguard.dll"},
                                ReleaseRow{"1.1", "releases/1.1/kelo-1.1.jar", ""}}) {
    const auto ticket = prepare(login_token("alice", "alice-password"), row.version);
    ASSERT_EQ(ticket["ok"], "true") << row.version << ": " << ticket["msg"];
    const auto contents_of = [](const std::string& stored) {
      for (const auto& file : fixture_files()) {
        if (file.stored_path == stored) return file.contents;
      }
      return std::string();
    };
    const auto jar = download(ticket["dl"]);
    ASSERT_TRUE(jar);
    EXPECT_EQ(jar->status, 200) << row.version;
    EXPECT_TRUE(jar->body == contents_of(row.jar)) << row.version;
    EXPECT_EQ(ticket["sha256"], sha256_hex(contents_of(row.jar)));
    if (row.dll.empty()) {
      EXPECT_EQ(ticket["dllDl"], "") << row.version;
      continue;
    }
    const auto dll = download(ticket["dllDl"]);
    ASSERT_TRUE(dll);
    EXPECT_EQ(dll->status, 200);
    EXPECT_TRUE(dll->body == contents_of(row.dll));
  }

  struct LauncherRow {
    std::string platform;
    std::string contents;
    std::string name;
  };
  for (const LauncherRow& row : {LauncherRow{"linux-x86_64", repeated("kelo fixture elf 1.2.6", 600), "kelo"},
                                 LauncherRow{"windows-x86_64", repeated("kelo fixture exe 1.2.6", 500), "kelo.exe"}}) {
    const auto offer = launcher(row.platform);
    ASSERT_EQ(offer["ok"], "true") << row.platform << ": " << offer["msg"];
    EXPECT_EQ(offer["version"], "1.2.6");
    EXPECT_EQ(offer["path"], "/files/launcher/" + sha256_hex(row.contents) + "/" + row.name);
    const auto served = client()->Get(offer["path"].c_str());
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200) << row.platform;
    EXPECT_TRUE(served->body == row.contents) << row.platform;
  }
  stop();

  if (GetParam() == Backend::Sqlite) {
    // The schema is this build's; when it moved, the old data is kept aside.
    EXPECT_EQ(sqlite_value(data / "kelo.db", "PRAGMA user_version"), std::to_string(server::SQLITE_SCHEMA_VERSION));
    const fs::path copy = server::sqlite_schema_copy(data / "kelo.db", 4);
    EXPECT_EQ(fs::exists(copy), server::SQLITE_SCHEMA_VERSION > 4);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, UpgradeFromLastRelease, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& param_info) {
                           return param_info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
                         });

// The last release's data as schema 3 had it: schema 4 added the launchers
// table and nothing else.
void make_schema_3_data(const fs::path& db) {
  ASSERT_TRUE(sqlite_exec(db, read_file(fixture("kelo-1.2.5.sqlite.sql"))));
  ASSERT_TRUE(sqlite_exec(db, "DROP TABLE launchers; PRAGMA user_version = 3"));
}

TEST(SqliteSchemaCopy, TakenOnceBeforeTheSchemaMovesAndNeverForANewDatabase) {
  TempDir temp;
  const fs::path db = temp.path() / "kelo.db";
  const int behind = 3;
  make_schema_3_data(db);
  const fs::path copy = server::sqlite_schema_copy(db, behind);
  EXPECT_EQ(copy.filename().string(), "kelo.db.schema-" + std::to_string(behind) + ".bak");
  // A copy cut off by a crash is no obstacle.
  fs::path partial = copy;
  partial += ".partial";
  write_file(partial, "half a copy");

  {
    auto opened = server::open_sqlite_storage(db);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE((*opened)->find_account("alice").value().has_value());
    EXPECT_EQ((*opened)->list_launchers().value().size(), 0U);
  }
  EXPECT_EQ(sqlite_value(db, "PRAGMA user_version"), std::to_string(server::SQLITE_SCHEMA_VERSION));
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(platform::private_to_owner(copy), true);
  // The copy is the data as it was: the old schema, the account, no launchers.
  EXPECT_EQ(sqlite_value(copy, "PRAGMA user_version"), std::to_string(behind));
  EXPECT_EQ(sqlite_value(copy, "SELECT group_concat(name) FROM accounts"), "alice,Bob_2,carol");
  EXPECT_EQ(sqlite_value(copy, "SELECT count(*) FROM sqlite_master WHERE name = 'launchers'"), "0");
  EXPECT_EQ(sqlite_value(copy, "PRAGMA integrity_check"), "ok");

  // Opening it again changes nothing and copies nothing.
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp.path())) {
      if (entry.path().filename().string().find(".bak") != std::string::npos) names.push_back(entry.path().filename());
    }
    return names;
  };
  const auto before = listing();
  ASSERT_TRUE(server::open_sqlite_storage(db));
  EXPECT_EQ(listing(), before);

  const fs::path fresh = temp.path() / "fresh" / "kelo.db";
  fs::create_directories(fresh.parent_path());
  ASSERT_TRUE(server::open_sqlite_storage(fresh));
  for (const auto& entry : fs::directory_iterator(fresh.parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".bak"), std::string::npos) << entry.path();
  }
}

// A newer build has moved the database on: this one refuses it, says to run
// the newer build, and when the newer build's copy is there, gives the command
// that brings it back; run as given, that command makes the data open again.
TEST(SqliteSchemaCopy, ANewerSchemaIsRefusedWithTheCommandThatRestoresTheCopy) {
  TempDir temp;
  const fs::path db = temp.path() / "kelo.db";
  {
    auto made = server::open_sqlite_storage(db);
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ((*made)->create_account("alice", "hash-of-alice", 1000), true);
  }
  // What a newer build leaves: its copy of this schema, then the data moved on.
  ASSERT_TRUE(
      sqlite_exec(db, "VACUUM INTO '" + server::sqlite_schema_copy(db, server::SQLITE_SCHEMA_VERSION).string() + "'"));
  ASSERT_TRUE(sqlite_exec(db,
                          "CREATE TABLE from_the_future (x); INSERT INTO accounts (name, password_hash, "
                          "created_at) VALUES ('bob', 'h', 2); PRAGMA user_version = " +
                              std::to_string(server::SQLITE_SCHEMA_VERSION + 1)));

  auto refused = server::open_sqlite_storage(db);
  ASSERT_FALSE(refused);
  const std::string& text = refused.error();
  EXPECT_NE(text.find("schema version " + std::to_string(server::SQLITE_SCHEMA_VERSION + 1)), std::string::npos)
      << text;
  EXPECT_NE(text.find("Install that newer kelo-server"), std::string::npos) << text;
  const auto command_at = text.find("\n  ");
  ASSERT_NE(command_at, std::string::npos) << text;
  const std::string command = text.substr(command_at + 3);
  const auto ran = run_process({"/bin/sh", "-c", command});
  ASSERT_EQ(ran.exit_code, 0) << command << ": " << ran.err;
  auto back = server::open_sqlite_storage(db);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE((*back)->find_account("alice").value().has_value());
  EXPECT_FALSE((*back)->find_account("bob").value().has_value());
  back->reset();

  // Without a copy, only the newer build is named.
  fs::remove(server::sqlite_schema_copy(db, server::SQLITE_SCHEMA_VERSION));
  ASSERT_TRUE(sqlite_exec(db, "PRAGMA user_version = " + std::to_string(server::SQLITE_SCHEMA_VERSION + 1)));
  auto alone = server::open_sqlite_storage(db);
  ASSERT_FALSE(alone);
  EXPECT_NE(alone.error().find("Install that newer kelo-server."), std::string::npos) << alone.error();
  EXPECT_EQ(alone.error().find("cp "), std::string::npos) << alone.error();
}

}  // namespace
}  // namespace kelo::test
