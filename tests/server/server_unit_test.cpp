// The server's pieces on their own: strict forms, version order, the client
// file name rule, base URLs, and the storage schema and its bound parameters.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "build_info.hpp"
#include "server_fixture.hpp"
#include "service/form.hpp"
#include "service/releases.hpp"
#include "storage/postgres_storage.hpp"
#include "storage/redact.hpp"
#include "storage/sqlite_storage.hpp"

namespace kelo::test {
namespace {

// Every way a database password can be written, in the text an operator or a
// log would see.
TEST(DatabasePasswords, AreMaskedInEveryForm) {
  const std::pair<const char*, const char*> rows[] = {
      {"postgresql://kelo:s3cret@db:5432/kelo", "postgresql://kelo:***@db:5432/kelo"},
      {"postgres://kelo:s3cret@db/kelo?sslmode=require", "postgres://kelo:***@db/kelo?sslmode=require"},
      {"postgresql://:s3cret@db/kelo", "postgresql://:***@db/kelo"},
      {"postgresql://kelo@db/kelo", "postgresql://kelo@db/kelo"},
      {"postgresql://db:5432/kelo", "postgresql://db:5432/kelo"},
      {"postgresql://kelo:p@ss/w0rd@db/kelo", "postgresql://kelo:***@db/kelo"},
      {"postgresql://kelo:p%40ss@db/kelo", "postgresql://kelo:***@db/kelo"},
      {"postgresql://kelo@db/kelo?password=s3cret", "postgresql://kelo@db/kelo?password=***"},
      {"postgresql://kelo@db/kelo?sslmode=require&password=s3cret&connect_timeout=3",
       "postgresql://kelo@db/kelo?sslmode=require&password=***&connect_timeout=3"},
      {"postgresql://db/kelo?user=kelo&PASSWORD=s3cret", "postgresql://db/kelo?user=kelo&PASSWORD=***"},
      {"postgresql://a:one@db/kelo?password=two", "postgresql://a:***@db/kelo?password=***"},
      {"postgresql://db/kelo?sslpassword=keypass", "postgresql://db/kelo?sslpassword=***"},
      {"host=db user=kelo password=s3cret dbname=kelo", "host=db user=kelo password=*** dbname=kelo"},
      {"host=db password = 's3 cr\\'et' dbname=kelo", "host=db password = *** dbname=kelo"},
      {"cannot connect to \"postgresql://kelo:s3cret@db/kelo\": refused",
       "cannot connect to \"postgresql://kelo:***@db/kelo\": refused"},
      {"no password here", "no password here"},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(server::redacted_database_text(text), expected) << text;
  EXPECT_EQ(server::redacted_postgres_url("postgresql://kelo@db/kelo?password=s3cret"),
            "postgresql://kelo@db/kelo?password=***");
  // libpq quotes pieces of a connection string it cannot read; the URI's
  // password goes from such a message too, as written and decoded.
  EXPECT_EQ(server::redacted_database_message("invalid percent-encoded token: \"p%zzhunter2\"",
                                              "postgresql://kelo:p%zzhunter2@db/kelo"),
            "invalid percent-encoded token: \"***\"");
  EXPECT_EQ(server::redacted_database_message("bad user \"hunter@2\"", "postgresql://db/kelo?password=hunter%402"),
            "bad user \"***\"");
}

// What a failed connection says names the database but never its password.
TEST(DatabasePasswords, StayOutOfConnectionErrors) {
  for (const char* url :
       {"postgresql://kelo:hunter2xyz@127.0.0.1:1/kelo", "postgresql://kelo@127.0.0.1:1/kelo?password=hunter2xyz",
        "postgresql://kelo:hunter2xyz%zz@127.0.0.1:1/kelo",
        "postgresql://kelo@127.0.0.1:1/kelo?password=hunter2xyz&bogus_option=1"}) {
    auto opened = server::open_postgres_storage(url);
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error().find("hunter2xyz"), std::string::npos) << opened.error();
    EXPECT_NE(opened.error().find("127.0.0.1"), std::string::npos) << opened.error();
  }
}

struct FormRow {
  const char* body;
  bool ok;
  std::map<std::string, std::string> fields;
};

TEST(ServerForm, AcceptsWhatSerialisersSendAndNothingElse) {
  const FormRow rows[] = {
      {"", true, {}},
      {"username=steve&password=a+b%2Bc", true, {{"username", "steve"}, {"password", "a b+c"}}},
      {"password=%E5%AF%86%E7%A0%81", true, {{"password", "密码"}}},
      {"installFp=", true, {{"installFp", ""}}},
      {"a=%3D%26", true, {{"a", "=&"}}},
      {"a=1&", false, {}},
      {"&a=1", false, {}},
      {"a", false, {}},
      {"=1", false, {}},
      {"a=1=2", false, {}},
      {"a=%4", false, {}},
      {"a=%G0", false, {}},
      {"a=%C3%28", false, {}},
      {"a=%00", false, {}},
      {"a=1&a=1", false, {}},
      {"a=\xC3\xA9", false, {}},
      {"a=b c", false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    auto parsed = server::parse_form_strict(row.body);
    ASSERT_EQ(parsed.has_value(), row.ok);
    if (row.ok) {
      const std::map<std::string, std::string> fields(parsed->begin(), parsed->end());
      EXPECT_EQ(fields, row.fields);
    }
  }
  std::string many;
  for (int i = 0; i <= 16; ++i) many += (i ? "&f" : "f") + std::to_string(i) + "=1";
  EXPECT_FALSE(server::parse_form_strict(many));
}

// `check` reads a node's build from its Server header; what a node writes
// reads back, and another server's header names no kelo-server build.
TEST(ServerBuild, TheServerHeaderReadsBack) {
  const auto ours = server::parse_server_header(server::server_header("postgresql", 3));
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->version, server::SERVER_VERSION);
  EXPECT_EQ(ours->schema, "postgresql 3");
  struct Row {
    std::string header;
    std::optional<std::pair<std::string, std::string>> read;  // version, schema
  };
  const Row rows[] = {
      {"kelo-server/1.3.0 (sqlite schema 12)", std::pair{"1.3.0", "sqlite 12"}},
      {"kelo-server/1.3.0", std::pair{"1.3.0", ""}},
      {"kelo-server/1.3.0 (built by hand)", std::pair{"1.3.0", ""}},
      {"kelo-server/1.3.0 (sqlite schema 4", std::pair{"1.3.0", ""}},
      {"kelo-server/", std::nullopt},
      {"kelo-server", std::nullopt},
      {"nginx/1.22.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto read = server::parse_server_header(row.header);
    ASSERT_EQ(read.has_value(), row.read.has_value()) << row.header;
    if (!read) continue;
    EXPECT_EQ(read->version, row.read->first) << row.header;
    EXPECT_EQ(read->schema, row.read->second) << row.header;
  }
}

TEST(ServerReleases, VersionsSortAsPeopleReadThem) {
  std::vector<server::Release> releases(5);
  const char* added[] = {"1.21.1", "1.21.11", "1.9", "1.21.2", "1.21.10-rc1"};
  for (int i = 0; i < 5; ++i) releases[i].version = added[i];
  EXPECT_EQ(server::versions_text(releases), "1.21.11,1.21.10-rc1,1.21.2,1.21.1,1.9");
  EXPECT_EQ(server::compare_versions("1.21", "1.21"), 0);
  EXPECT_LT(server::compare_versions("1.2", "1.10"), 0);
}

TEST(ServerReleases, ClientFileNamesFollowTheLauncherRule) {
  const std::pair<std::string, bool> rows[] = {
      {"kelo-a.jar", true},
      {"kelo-.jar", false},
      {"jinkclient-1.jar", true},
      {"brackenloft-x.jar", true},
      {"Kelo-a.jar", false},
      {"kelo-a.JAR", false},
      {"kelo-a..jar", false},
      {"kelo a.jar", false},
      {"client.jar", false},
      {"kelo-" + std::string(119, 'x') + ".jar", true},
      {"kelo-" + std::string(120, 'x') + ".jar", false},
  };
  for (const auto& [name, ok] : rows) {
    EXPECT_EQ(server::is_valid_client_filename(name), ok) << name;
  }
  for (const auto& [version, ok] : std::vector<std::pair<std::string, bool>>{{"1.21.11", true},
                                                                             {"a", true},
                                                                             {std::string(32, '1'), true},
                                                                             {std::string(33, '1'), false},
                                                                             {"", false},
                                                                             {".", false},
                                                                             {"..", false},
                                                                             {"1..2", false},
                                                                             {"-1", false},
                                                                             {"1/2", false},
                                                                             {"1 2", false}}) {
    EXPECT_EQ(server::is_valid_version(version), ok) << version;
  }
}

TEST(ServerBaseUrl, OnlyTheLauncherFormIsAccepted) {
  auto ok = server::parse_base_url("https://auth.example.org:8443/authapi");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->host, "auth.example.org");
  EXPECT_EQ(ok->port, 8443);
  auto v6 = server::parse_base_url("https://[::1]/authapi");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 443);
  for (const char* bad :
       {"http://a/authapi", "https://a/authapi/", "https://a/other", "https:///authapi", "https://u@a/authapi",
        "https://a:0/authapi", "https://a:70000/authapi", "https://a:/authapi", "https://a/authapi?x"}) {
    EXPECT_FALSE(server::parse_base_url(bad)) << bad;
  }
}

class ServerStorage : public ServerTest {};

TEST_F(ServerStorage, NamesWithSqlMetacharactersAreDataNotCode) {
  auto storage = open_storage();
  const std::string hostile = "x'); DROP TABLE accounts; --";
  ASSERT_EQ(storage->create_account(hostile, "hash", 1), true);
  ASSERT_EQ(storage->create_account("normal", "hash", 1), true);
  auto found = storage->find_account(hostile);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->name, hostile);
  EXPECT_FALSE(*storage->find_account("x')"));
  EXPECT_TRUE(*storage->find_account("normal"));
  EXPECT_EQ(storage->set_banned("' OR 1=1 --", true), false);
  EXPECT_FALSE((*storage->find_account("normal"))->banned);
}

TEST_F(ServerStorage, TheSchemaVersionIsRecordedAndANewerOneRefused) {
  (void)open_storage();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data / "kelo.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), server::SQLITE_SCHEMA_VERSION);
  sqlite3_finalize(stmt);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto refused = server::open_sqlite_storage(data / "kelo.db");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("schema version 99"), std::string::npos) << refused.error();
}

TEST_F(ServerStorage, ALoginTokenIsConsumedOnce) {
  auto storage = open_storage();
  ASSERT_EQ(storage->create_account("steve", "hash", 1), true);
  const auto id = (*storage->find_account("steve"))->id;
  ASSERT_TRUE(storage->store_login_token("t1", id, 100));
  ASSERT_TRUE(storage->store_login_token("t2", id, 100));
  EXPECT_EQ(storage->exchange_token_for_tickets("t1", 99, {})->state, server::TokenState::Valid);
  EXPECT_EQ(storage->exchange_token_for_tickets("t1", 99, {})->state, server::TokenState::Unknown);
  EXPECT_EQ(storage->exchange_token_for_tickets("t2", 100, {})->state, server::TokenState::Expired);
}

}  // namespace
}  // namespace kelo::test
