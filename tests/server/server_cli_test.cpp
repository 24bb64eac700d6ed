// The kelo-server program itself: operator commands, their messages and exit
// codes, and `serve` started and stopped as a real process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "build_info.hpp"
#include "core/canonical.hpp"
#include "core/ed25519.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "postgres_fixture.hpp"
#include "server_fixture.hpp"
#include "service/passwords.hpp"
#include "service/service.hpp"
#include "storage/open_storage.hpp"
#include "storage/sqlite_storage.hpp"
#include "support/paths.hpp"

extern char** environ;

namespace kelo::test {
namespace {

namespace fs = std::filesystem;

// The tests' server program (kelo-server with the tests' hooks: here the
// cheapest password cost, so that the many accounts made are quick), and the
// shipped program itself, for its help, version and messages.
const std::string SERVER = std::string(KELO_BIN_DIR) + "/kelo-server-test";
const std::string SHIPPED = std::string(KELO_BIN_DIR) + "/kelo-server";

ProcessResult server(std::vector<std::string> args, const std::string& input = {}) {
  args.insert(args.begin(), SERVER);
  return run_process(args, input);
}

ProcessResult shipped(std::vector<std::string> args, const std::string& input = {}) {
  args.insert(args.begin(), SHIPPED);
  return run_process(args, input);
}

class ServerCli : public ::testing::Test {
 public:
  ServerCli() : data(temp / "data") {}
  void init() {
    const auto r = server({"init", "--data", data.string(), "--url", "https://127.0.0.1:8443/authapi"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  TempDir temp;
  fs::path data;
};

struct CommandRow {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  int exit_code;
  std::string err;  // the exact standard error text
};

TEST_F(ServerCli, InitCreatesAProfileDirectory) {
  const auto made = server({"init", "--data", data.string(), "--url", "https://auth.example.org:9443/authapi", "--host",
                            "auth.example.org", "--host", "10.0.0.5"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  for (const char* name : {"signing.key", "tls.key"}) {
    EXPECT_EQ(platform::private_to_owner(data / name), true) << name;
  }
  auto profile = server::load_profile(server::DataDir{data});
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->base_url.text, "https://auth.example.org:9443/authapi");
  EXPECT_NE(made.out.find(profile->pinned_cert_sha256), std::string::npos);
  EXPECT_NE(made.out.find(profile->server_public_key), std::string::npos);
  EXPECT_EQ(profile->fonts.size(), 4U);

  const auto again = server({"init", "--data", data.string(), "--url", "https://127.0.0.1/authapi"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "kelo-server: init: " + data.string() + " already holds a profile; choose a new folder\n");
}

TEST_F(ServerCli, CommandErrors) {
  init();
  const std::string d = data.string();
  const std::string hint = "\n(kelo-server help lists the commands)\n";
  const fs::path jar = temp / "kelo-demo-1.0.jar";
  const fs::path bad_name = temp / "client.jar";
  write_file(jar, "jar bytes");
  write_file(bad_name, "jar bytes");
  ASSERT_EQ(server({"release", "add", "--data", d, "--version", "1.0", "--jar", jar.string()}).exit_code, 0);
  ASSERT_EQ(server({"user", "add", "steve", "--data", d}, "secret1\n").exit_code, 0);
  const CommandRow rows[] = {
      {"no command", {}, "", 1, ""},
      {"unknown command", {"frobnicate"}, "", 1, "kelo-server: unknown command \"frobnicate\"" + hint},
      {"init without URL",
       {"init", "--data", (temp / "x").string()},
       "",
       1,
       "kelo-server: init: --url https://<host>[:<port>]/authapi is required" + hint},
      {"init with a plain URL",
       {"init", "--data", (temp / "x").string(), "--url", "http://a/authapi"},
       "",
       1,
       "kelo-server: init: the base URL \"http://a/authapi\" does not begin with https:// (expected "
       "https://host[:port]/authapi)\n"},
      {"no data dir", {"user", "ban", "steve"}, "", 1, "kelo-server: user ban: --data <dir> is required" + hint},
      {"not a data dir",
       {"user", "ban", "steve", "--data", temp.path().string()},
       "",
       1,
       "kelo-server: user ban: cannot read " + (temp / "profile.json").string() + ": No such file or directory\n"},
      {"password on the command line",
       {"user", "add", "alex", "hunter22", "--data", d},
       "",
       1,
       "kelo-server: user add: give exactly one account name" + hint},
      {"no password",
       {"user", "add", "alex", "--data", d},
       "",
       1,
       "kelo-server: user add: no password on standard input\n"},
      {"short password",
       {"user", "add", "alex", "--data", d, "--password-stdin"},
       "12345\n",
       1,
       "kelo-server: user add: the password must be 6 to 1024 bytes long\n"},
      {"bad name",
       {"user", "add", "a'b", "--data", d},
       "secret1\n",
       1,
       "kelo-server: user add: \"a'b\" is not a valid account name (3 to 16 ASCII letters, digits or \"_\")\n"},
      {"taken name",
       {"user", "add", "STEVE", "--data", d},
       "secret1\n",
       1,
       "kelo-server: user add: the account name \"STEVE\" is taken\n"},
      {"ban nobody",
       {"user", "ban", "nobody", "--data", d},
       "",
       1,
       "kelo-server: user ban: no account named \"nobody\"\n"},
      {"unknown option",
       {"user", "unban", "steve", "--data", d, "--force"},
       "",
       1,
       "kelo-server: user unban: unknown option \"--force\"" + hint},
      {"unknown user task",
       {"user", "delete", "steve", "--data", d},
       "",
       1,
       "kelo-server: user: expected add, password, ban, unban, logout, rename, remove, show or list" + hint},
      {"rename without a new name",
       {"user", "rename", "steve", "--data", d},
       "",
       1,
       "kelo-server: user rename: give the account's name and its new name" + hint},
      {"rename to a name sign-up refuses",
       {"user", "rename", "steve", "st eve", "--data", d},
       "",
       1,
       "kelo-server: user rename: \"st eve\" is not a valid account name (3 to 16 ASCII letters, digits or \"_\")\n"},
      {"new password of an account nobody has",
       {"user", "password", "nobody", "--data", d, "--password-stdin"},
       "secret2\n",
       1,
       "kelo-server: user password: no account named \"nobody\"\n"},
      {"new password too short",
       {"user", "password", "steve", "--data", d, "--password-stdin"},
       "short\n",
       1,
       "kelo-server: user password: the password must be 6 to 1024 bytes long\n"},
      {"remove two at once",
       {"user", "remove", "steve", "alex", "--data", d},
       "",
       1,
       "kelo-server: user remove: give exactly one account name" + hint},
      {"show an account nobody has",
       {"user", "show", "nobody", "--data", d},
       "",
       1,
       "kelo-server: user show: no account named \"nobody\"\n"},
      {"list with a limit of none",
       {"user", "list", "--data", d, "--limit", "0"},
       "",
       1,
       "kelo-server: user list: --limit must be a positive whole number (found \"0\")" + hint},
      {"match on another task",
       {"user", "show", "steve", "--data", d, "--match", "st"},
       "",
       1,
       "kelo-server: user show: unknown option \"--match\"" + hint},
      {"jar name",
       {"release", "add", "--data", d, "--version", "2.0", "--jar", bad_name.string()},
       "",
       1,
       "kelo-server: release add: client file name \"client.jar\" is not one the launcher accepts: "
       "brackenloft-*.jar, jinkclient-*.jar or kelo-*.jar, at most 128 ASCII letters, digits, \"-\", \".\" or "
       "\"_\"\n"},
      {"version",
       {"release", "add", "--data", d, "--version", "../x", "--jar", jar.string()},
       "",
       1,
       "kelo-server: release add: version \"../x\" is not valid: 1 to 32 ASCII letters, digits, \"-\", \".\" or "
       "\"_\", beginning with a letter or digit, without \"..\"\n"},
      {"existing version",
       {"release", "add", "--data", d, "--version", "1.0", "--jar", jar.string()},
       "",
       1,
       "kelo-server: release add: release 1.0 exists already\n"},
      {"missing jar",
       {"release", "add", "--data", d, "--version", "2.0", "--jar", (temp / "kelo-x.jar").string()},
       "",
       1,
       "kelo-server: release add: cannot read " + (temp / "kelo-x.jar").string() + ": No such file or directory\n"},
      {"unknown release",
       {"sign-manifest", "--data", d, "--release", "9.9"},
       "",
       1,
       "kelo-server: sign-manifest: no release \"9.9\"\n"},
      {"bad listen address",
       {"serve", "--data", d, "--listen", "localhost"},
       "",
       1,
       "kelo-server: serve: --listen must be <address>:<port> (found \"localhost\")" + hint},
      {"bad ttl",
       {"serve", "--data", d, "--token-ttl", "0"},
       "",
       1,
       "kelo-server: serve: --token-ttl must be a positive whole number (found \"0\")" + hint},
      {"database that is not PostgreSQL",
       {"user", "list", "--data", d, "--database", "mysql://root:hunter2@db/kelo"},
       "",
       1,
       "kelo-server: user list: --database must be a postgresql:// URI (found \"mysql://root:***@db/kelo\")\n"},
      {"unreachable database, password hidden",
       {"release", "list", "--data", d, "--database", "postgresql://kelo:hunter2@127.0.0.1:1/kelo"},
       "",
       1,
       ""},
      {"unknown release to remove",
       {"release", "remove", "9.9", "--data", d},
       "",
       1,
       "kelo-server: release remove: no release \"9.9\"\n"},
      {"launcher for another platform",
       {"launcher", "add", "--data", d, "--version", "1.2.6", "--file", jar.string(), "--platform", "macos"},
       "",
       1,
       "kelo-server: launcher add: platform \"macos\" is not one launchers ask for: windows-x86_64 or linux-x86_64\n"},
      {"launcher version that is no release number",
       {"launcher", "add", "--data", d, "--version", "1.2.6-rc1", "--file", jar.string(), "--platform", "linux-x86_64"},
       "",
       1,
       "kelo-server: launcher add: version \"1.2.6-rc1\" is not a release number: 1 to 8 groups of digits separated "
       "by dots, such as 1.2.6\n"},
      {"launcher without a file",
       {"launcher", "add", "--data", d, "--version", "1.2.6", "--platform", "linux-x86_64"},
       "",
       1,
       "kelo-server: launcher add: --version, --file and --platform are required" + hint},
      {"launcher remove without a platform",
       {"launcher", "remove", "1.2.6", "--data", d},
       "",
       1,
       "kelo-server: launcher remove: --platform is required" + hint},
      {"unknown launcher to remove",
       {"launcher", "remove", "9.9", "--platform", "linux-x86_64", "--data", d},
       "",
       1,
       "kelo-server: launcher remove: no launcher 9.9 for \"linux-x86_64\"\n"},
      {"launcher file that is no launcher build",
       {"launcher", "add", "--data", d, "--version", "1.2.6", "--file", jar.string(), "--platform", "windows-x86_64"},
       "",
       1,
       "kelo-server: launcher add: " + jar.string() +
           ": cannot tell which launcher version the file is: it carries no version marker (is it a kelo build?)\n"},
      {"rollout share above 100",
       {"launcher", "add", "--data", d, "--version", "1.2.6", "--file", jar.string(), "--platform", "linux-x86_64",
        "--rollout", "101"},
       "",
       1,
       "kelo-server: launcher add: --rollout must be a whole number from 0 to 100 (found \"101\")" + hint},
      {"rollout share that is no whole number",
       {"launcher", "rollout", "1.2.6", "--platform", "linux-x86_64", "--percent", "12.5", "--data", d},
       "",
       1,
       "kelo-server: launcher rollout: --percent must be a whole number from 0 to 100 (found \"12.5\")" + hint},
      {"rollout without a share",
       {"launcher", "rollout", "1.2.6", "--platform", "linux-x86_64", "--data", d},
       "",
       1,
       "kelo-server: launcher rollout: --platform and --percent are required" + hint},
      {"rollout of an unknown launcher",
       {"launcher", "rollout", "9.9", "--platform", "linux-x86_64", "--percent", "50", "--data", d},
       "",
       1,
       "kelo-server: launcher rollout: no launcher 9.9 for \"linux-x86_64\"\n"},
      {"manifest of an unknown launcher",
       {"sign-manifest", "--data", d, "--launcher", "9.9"},
       "",
       1,
       "kelo-server: sign-manifest: no launcher \"9.9\"\n"},
      {"launcher minimum that is no release number",
       {"serve", "--data", d, "--launcher-min", "v1.2"},
       "",
       1,
       "kelo-server: serve: --launcher-min must be a release number such as 1.2.5 (found \"v1.2\")" + hint},
      {"migrate without a target",
       {"migrate", "--from", d},
       "",
       1,
       "kelo-server: migrate: --from <data dir> and --to postgresql://... are required" + hint},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = shipped(row.args, row.input);
    EXPECT_EQ(r.exit_code, row.exit_code);
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
    if (!row.err.empty()) {
      EXPECT_EQ(r.err, row.err);
    }
  }
  EXPECT_FALSE(fs::exists(temp / "x" / "profile.json"));
  const auto help = shipped({"help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("release add --data <dir> [--database <uri>] --version <version>"), std::string::npos);
}

// The cheapest password cost is the test program's alone: the shipped
// program hashes at the production cost whatever its environment says.
TEST_F(ServerCli, OnlyTheTestProgramTakesTheCheapestPasswordCost) {
  init();
  struct CostRow {
    const char* account;
    std::string program;
    std::string hash_prefix;
  };
  const CostRow rows[] = {{"shipped", SHIPPED, "$argon2id$v=19$m=65536,t=2,p=1$"},
                          {"tested", SERVER, "$argon2id$v=19$m=8,t=1,p=1$"}};
  auto storage = server::open_sqlite_storage(data / "kelo.db");
  ASSERT_TRUE(storage) << storage.error();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program);
    const auto added =
        run_process({row.program, "user", "add", row.account, "--data", data.string(), "--password-stdin"},
                    "secret one\n", {"KELO_TEST_PASSWORD_COST=min"});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    const auto account = (*storage)->find_account(row.account);
    ASSERT_TRUE(account && *account);
    EXPECT_TRUE((*account)->password_hash.starts_with(row.hash_prefix)) << (*account)->password_hash;
    EXPECT_TRUE(server::verify_password("secret one", (*account)->password_hash));
  }
}

TEST_F(ServerCli, UsersAreBannedAndReinstated) {
  init();
  const std::string d = data.string();
  EXPECT_EQ(server({"user", "add", "steve", "--data", d, "--password-stdin"}, "secret one\r\n").out,
            "account steve created\n");
  EXPECT_EQ(server({"user", "ban", "steve", "--data", d}).out, "account steve banned\n");
  auto storage = server::open_sqlite_storage(data / "kelo.db");
  ASSERT_TRUE(storage);
  auto account = (*storage)->find_account("steve");
  ASSERT_TRUE(account && *account);
  EXPECT_TRUE((*account)->banned);
  EXPECT_EQ(server({"user", "unban", "steve", "--data", d}).out, "account steve reinstated\n");
  EXPECT_FALSE((*(*storage)->find_account("steve"))->banned);
  ASSERT_EQ(server({"user", "add", "Alex", "--data", d, "--password-stdin"}, "secret two\n").exit_code, 0);
  ASSERT_EQ(server({"user", "ban", "alex", "--data", d}).exit_code, 0);
  const auto listed = server({"user", "list", "--data", d});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_TRUE(listed.out.starts_with("Alex  banned  created 20")) << listed.out;
  EXPECT_NE(listed.out.find("\nsteve  active  created 20"), std::string::npos) << listed.out;
}

// The operator's account tasks end to end, on either storage: what each
// command prints, and what it did to the account's password, sessions and
// rows.
TEST_F(ServerCli, OperatorsLookAfterAccountsOnEitherStorage) {
  init();
  TestDatabase db;
  ASSERT_TRUE(db.ok()) << db.error();
  const std::string d = data.string();
  struct StorageRow {
    const char* name;
    std::vector<std::string> database;
  };
  const StorageRow storages[] = {{"SQLite", {}}, {"PostgreSQL", {"--database", db.uri()}}};
  for (const auto& row : storages) {
    SCOPED_TRACE(row.name);
    const auto run = [&](std::vector<std::string> args, const std::string& input = {}) {
      args.insert(args.end(), {"--data", d});
      args.insert(args.end(), row.database.begin(), row.database.end());
      return server(args, input);
    };
    auto opened = row.database.empty() ? server::open_sqlite_storage(data / "kelo.db")
                                       : server::open_chosen_storage(data / "kelo.db", db.uri());
    ASSERT_TRUE(opened) << opened.error();
    server::Storage& storage = **opened;
    for (const char* name : {"steve", "alex", "Alexis", "al_x"}) {
      ASSERT_EQ(run({"user", "add", name, "--password-stdin"}, "old secret\n").exit_code, 0) << name;
    }
    const auto steve = (*storage.find_account("steve"))->id;

    const auto shown = run({"user", "show", "STEVE"});
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_TRUE(shown.out.starts_with("name          steve\nstate         active\ncreated       20")) << shown.out;
    EXPECT_TRUE(shown.out.ends_with("\nlast login    never\nlocked until  not locked\n")) << shown.out;

    // A new password: the old one is refused, the new one accepted, and the
    // tokens of before end.
    ASSERT_TRUE(storage.store_login_token("before-reset", steve, 4'102'444'800));
    const auto reset = run({"user", "password", "steve", "--password-stdin"}, "new secret\n");
    ASSERT_EQ(reset.exit_code, 0) << reset.err;
    EXPECT_EQ(reset.out, "account steve: password changed; its login tokens and download tickets have ended\n");
    const std::string hash = (*storage.find_account("steve"))->password_hash;
    EXPECT_FALSE(server::verify_password("old secret", hash));
    EXPECT_TRUE(server::verify_password("new secret", hash));
    EXPECT_EQ(storage.exchange_token_for_tickets("before-reset", 100, {})->state, server::TokenState::Unknown);

    // A logout says what it ended.
    for (const char* token : {"t1", "t2"}) ASSERT_TRUE(storage.store_login_token(token, steve, 4'102'444'800));
    EXPECT_EQ(run({"user", "logout", "steve"}).out,
              "account steve logged out: 2 login tokens and 0 download tickets ended\n");
    EXPECT_EQ(storage.exchange_token_for_tickets("t1", 100, {})->state, server::TokenState::Unknown);

    // A rename follows the sign-up rules; the sessions stay.
    ASSERT_TRUE(storage.store_login_token("kept", steve, 4'102'444'800));
    const auto taken = run({"user", "rename", "steve", "ALEX"});
    EXPECT_EQ(taken.exit_code, 1);
    EXPECT_EQ(taken.err, "kelo-server: user rename: the account name \"ALEX\" is taken\n");
    EXPECT_EQ(run({"user", "rename", "steve", "Steve_2"}).out, "account steve renamed to Steve_2\n");
    EXPECT_EQ((*storage.find_account("steve_2"))->id, steve);
    EXPECT_EQ(storage.exchange_token_for_tickets("kept", 100, {})->state, server::TokenState::Valid);

    // Listing: no options gives every account, --match and --limit a part.
    const auto all = run({"user", "list"});
    EXPECT_EQ(all.exit_code, 0);
    EXPECT_EQ(std::ranges::count(all.out, '\n'), 4);
    EXPECT_TRUE(all.out.starts_with("al_x  active  created 20")) << all.out;
    const auto listed = [&](std::vector<std::string> args) {
      std::vector<std::string> names;
      args.insert(args.begin(), {"user", "list"});
      const auto r = run(args);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      for (std::size_t at = 0; at < r.out.size();) {
        const std::size_t end = r.out.find('\n', at);
        names.push_back(r.out.substr(at, r.out.find("  ", at) - at));
        at = end == std::string::npos ? r.out.size() : end + 1;
      }
      return names;
    };
    EXPECT_EQ(listed({"--match", "ALEX"}), (std::vector<std::string>{"alex", "Alexis"}));
    EXPECT_EQ(listed({"--match", "l_"}), (std::vector<std::string>{"al_x"}));
    EXPECT_EQ(listed({"--limit", "2"}), (std::vector<std::string>{"al_x", "alex"}));
    EXPECT_EQ(listed({"--match", "e", "--limit", "2"}), (std::vector<std::string>{"alex", "Alexis"}));

    // Removal says what went; the name is free again, with a new id.
    ASSERT_TRUE(storage.store_login_token("last", steve, 4'102'444'800));
    EXPECT_EQ(run({"user", "remove", "steve_2"}).out,
              "account steve_2 removed, with 1 login token, 0 download tickets, 0 login records, 0 logins in "
              "progress and 0 rate-limit entries\n");
    EXPECT_FALSE(*storage.find_account("steve_2"));
    ASSERT_EQ(run({"user", "add", "steve_2", "--password-stdin"}, "another secret\n").exit_code, 0);
    EXPECT_GT((*storage.find_account("steve_2"))->id, (*storage.find_account("al_x"))->id);
    EXPECT_EQ(storage.exchange_token_for_tickets("last", 100, {})->state, server::TokenState::Unknown);
  }
}

TEST_F(ServerCli, APublishedReleaseGetsASignedManifestTheLauncherAccepts) {
  // The build's test profile is a data directory too; the test launcher trusts its key.
  fs::copy(KELO_TEST_PROFILE_DIR, data, fs::copy_options::recursive);
  for (const char* leftover : {"kelo.db", "kelo.db-wal", "kelo.db-shm", "releases"}) fs::remove_all(data / leftover);
  const fs::path jar = temp / "kelo-demo-1.21.11.jar";
  write_file(jar, make_bytes(100'000, 5));
  const auto added = server({"release", "add", "--data", data.string(), "--version", "1.21.11", "--jar", jar.string(),
                             "--dll", jar.string()});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  EXPECT_TRUE(added.out.starts_with("release 1.21.11 published\n  kelo-demo-1.21.11.jar  100000 bytes  sha256 "));
  EXPECT_EQ(read_file(data / "releases" / "1.21.11" / "keloguard.dll"), read_file(jar));
  const auto listed = server({"release", "list", "--data", data.string()});
  EXPECT_TRUE(listed.out.starts_with("1.21.11\n  kelo-demo-1.21.11.jar  100000 bytes")) << listed.out;

  const auto manifest = server({"sign-manifest", "--data", data.string(), "--release", "1.21.11"});
  ASSERT_EQ(manifest.exit_code, 0) << manifest.err;
  write_file(temp / "manifest.json", manifest.out);
  const auto verified = run_process(
      {std::string(KELO_BIN_DIR) + "/kelo-test", "--verify-release", (temp / "manifest.json").string(), jar.string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(verified.out, "CLIENT OK kelo-demo-1.21.11.jar (1.21.11)\n");

  const auto removed = server({"release", "remove", "1.21.11", "--data", data.string()});
  EXPECT_EQ(removed.out, "release 1.21.11 withdrawn\n") << removed.err;
  EXPECT_FALSE(fs::exists(data / "releases" / "1.21.11"));
  EXPECT_EQ(server({"release", "list", "--data", data.string()}).out, "");
}

// The operator's launcher commands, on the data directory's SQLite and on
// PostgreSQL: published under the platform's file name, listed newest first,
// the same version in another spelling refused, withdrawn. On SQLite the file
// sits in launchers/ under its digest as long as a launcher names it.
TEST_F(ServerCli, LaunchersArePublishedListedAndWithdrawnOnEitherStorage) {
  init();
  TestDatabase db;
  ASSERT_TRUE(db.ok()) << db.error();
  const std::string d = data.string();
  const fs::path build = temp / "build-output";
  write_file(build, launcher_bytes("1.2.6", 30'000, 41));
  const std::string sha = sha256_hex(std::string_view(read_file(build)));
  const fs::path newer = temp / "kelo-newer";
  write_file(newer, launcher_bytes("1.2.10", 31'000, 42));
  const std::string newer_sha = sha256_hex(std::string_view(read_file(newer)));
  struct StorageRow {
    const char* name;
    std::vector<std::string> database;
  };
  const StorageRow storages[] = {{"SQLite", {}}, {"PostgreSQL", {"--database", db.uri()}}};
  for (const auto& row : storages) {
    SCOPED_TRACE(row.name);
    const auto run = [&](std::vector<std::string> args) {
      args.insert(args.end(), {"--data", d});
      args.insert(args.end(), row.database.begin(), row.database.end());
      return server(args);
    };
    const auto added =
        run({"launcher", "add", "--version", "1.2.6", "--file", build.string(), "--platform", "linux-x86_64"});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    EXPECT_EQ(added.out, "launcher 1.2.6 for linux-x86_64 published\n  kelo  30000 bytes  sha256 " + sha +
                             "\n  served at /files/launcher/" + sha + "/kelo\n  offered to 100 % of players\n");
    ASSERT_EQ(run({"launcher", "add", "--version", "1.2.10", "--file", newer.string(), "--platform", "linux-x86_64"})
                  .exit_code,
              0);
    ASSERT_EQ(run({"launcher", "add", "--version", "1.2.6", "--file", build.string(), "--platform", "windows-x86_64"})
                  .exit_code,
              0);
    const auto again =
        run({"launcher", "add", "--version", "1.2.6.0", "--file", newer.string(), "--platform", "linux-x86_64"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.err, "kelo-server: launcher add: launcher 1.2.6 for linux-x86_64 is published already\n");
    EXPECT_EQ(run({"launcher", "list"}).out,
              "linux-x86_64 1.2.10\n  kelo  31000 bytes  sha256 " + newer_sha + "\n  served at /files/launcher/" +
                  newer_sha + "/kelo\n  offered to 100 % of players\nlinux-x86_64 1.2.6\n  kelo  30000 bytes  sha256 " +
                  sha + "\n  served at /files/launcher/" + sha +
                  "/kelo\n  offered to 100 % of players\nwindows-x86_64 1.2.6\n  kelo.exe  30000 bytes  sha256 " + sha +
                  "\n  served at /files/launcher/" + sha + "/kelo.exe\n  offered to 100 % of players\n");
    if (row.database.empty()) {
      EXPECT_EQ(read_file(data / "launchers" / sha), read_file(build));
    } else {
      EXPECT_FALSE(fs::exists(data / "launchers" / newer_sha));  // the database holds it
    }

    // A build published under a version it is not is refused, and nothing of
    // it stays.
    const auto mislabelled =
        run({"launcher", "add", "--version", "1.2.8", "--file", build.string(), "--platform", "windows-x86_64"});
    EXPECT_EQ(mislabelled.exit_code, 1);
    EXPECT_EQ(mislabelled.err, "kelo-server: launcher add: " + build.string() +
                                   " is launcher 1.2.6, not 1.2.8: publish it with --version 1.2.6\n");
    const std::string listed = run({"launcher", "list"}).out;
    EXPECT_EQ(listed.find("1.2.8"), std::string::npos) << listed;

    // The share of players a build reaches changes, is listed, and 1.2 names 1.2.0.
    EXPECT_EQ(run({"launcher", "rollout", "1.2.10", "--platform", "linux-x86_64", "--percent", "30"}).out,
              "launcher 1.2.10 for linux-x86_64 offered to 30 % of players\n");
    EXPECT_NE(run({"launcher", "list"}).out.find("/kelo\n  offered to 30 % of players\nlinux-x86_64 1.2.6\n"),
              std::string::npos);
    EXPECT_EQ(run({"launcher", "rollout", "1.2.10", "--platform", "linux-x86_64", "--percent", "0"}).out,
              "launcher 1.2.10 for linux-x86_64 halted: offered to nobody\n");

    EXPECT_EQ(run({"launcher", "remove", "1.2.6", "--platform", "linux-x86_64"}).out,
              "launcher 1.2.6 for linux-x86_64 withdrawn\n");
    // The Windows one has the same contents: on SQLite they stay.
    EXPECT_EQ(fs::exists(data / "launchers" / sha), row.database.empty());
    EXPECT_EQ(run({"launcher", "remove", "1.2.6", "--platform", "windows-x86_64"}).exit_code, 0);
    EXPECT_FALSE(fs::exists(data / "launchers" / sha));
    EXPECT_EQ(run({"launcher", "remove", "1.2.10", "--platform", "linux-x86_64"}).exit_code, 0);
    EXPECT_EQ(run({"launcher", "list"}).out, "");
  }
}

// The manifest of a published launcher is the plain form (a launcher entry
// cannot be signed); the launcher's own --verify-release checks the file
// with it, and refuses a file that is not the one published.
TEST_F(ServerCli, APublishedLauncherGetsAManifestTheLauncherChecks) {
  fs::copy(KELO_TEST_PROFILE_DIR, data, fs::copy_options::recursive);
  for (const char* leftover : {"kelo.db", "kelo.db-wal", "kelo.db-shm", "releases", "launchers"}) {
    fs::remove_all(data / leftover);
  }
  const std::string d = data.string();
  const fs::path build = temp / "build" / "kelo";
  fs::create_directories(build.parent_path());
  write_file(build, launcher_bytes("1.2.6", 50'000, 43));
  ASSERT_EQ(server({"launcher", "add", "--data", d, "--version", "1.2.6", "--file", build.string(), "--platform",
                    "linux-x86_64"})
                .exit_code,
            0);
  const auto no_release = server({"sign-manifest", "--data", d, "--launcher", "1.2.6"});
  EXPECT_EQ(no_release.exit_code, 1);
  EXPECT_EQ(no_release.err,
            "kelo-server: sign-manifest: a manifest names a client jar too, and no release is published (release "
            "add)\n");
  for (const char* version : {"1.21.1", "1.21.11"}) {
    const fs::path jar = temp / ("kelo-demo-" + std::string(version) + ".jar");
    write_file(jar, make_bytes(20'000, 44));
    ASSERT_EQ(server({"release", "add", "--data", d, "--version", version, "--jar", jar.string()}).exit_code, 0);
  }
  const auto manifest = server({"sign-manifest", "--data", d, "--launcher", "1.2.6"});
  ASSERT_EQ(manifest.exit_code, 0) << manifest.err;
  const auto json = parse_json_strict(manifest.out);
  ASSERT_TRUE(json && json->is_object()) << manifest.out;
  const std::string sha = sha256_hex(std::string_view(read_file(build)));
  auto profile = server::load_profile(server::DataDir{data});
  ASSERT_TRUE(profile);
  const std::string origin = profile->base_url.text.substr(0, profile->base_url.text.size() - 8);  // "/authapi"
  EXPECT_EQ((*json)["launcher"]["url"], origin + "/files/launcher/" + sha + "/kelo");
  EXPECT_EQ((*json)["clientVersion"], "1.21.11");  // the newest release names the client
  EXPECT_EQ((*json)["filename"], "kelo-demo-1.21.11.jar");
  write_file(temp / "launcher-manifest.json", manifest.out);

  const auto verify = [&](const fs::path& file) {
    return run_process({std::string(KELO_BIN_DIR) + "/kelo-test", "--verify-release",
                        (temp / "launcher-manifest.json").string(), file.string(), "--launcher"});
  };
  const auto verified = verify(build);
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(verified.out, "LAUNCHER OK kelo (1.2.6)\n");
  std::string tampered = read_file(build);
  tampered[100] = static_cast<char>(tampered[100] ^ 1);
  const fs::path other = temp / "other" / "kelo";
  fs::create_directories(other.parent_path());
  write_file(other, tampered);
  const auto refused = verify(other);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "VERIFY FAIL: 文件 SHA-256 与发行清单不匹配（损坏或被篡改）\n");

  // The same version for both platforms: the operator chooses one.
  ASSERT_EQ(server({"launcher", "add", "--data", d, "--version", "1.2.6", "--file", build.string(), "--platform",
                    "windows-x86_64"})
                .exit_code,
            0);
  const auto both = server({"sign-manifest", "--data", d, "--launcher", "1.2.6"});
  EXPECT_EQ(both.exit_code, 1);
  EXPECT_EQ(both.err,
            "kelo-server: sign-manifest: launcher 1.2.6 is published for linux-x86_64 and windows-x86_64; choose one "
            "with --platform\n");
  const auto windows = server({"sign-manifest", "--data", d, "--launcher", "1.2.6", "--platform", "windows-x86_64"});
  ASSERT_EQ(windows.exit_code, 0) << windows.err;
  EXPECT_EQ((*parse_json_strict(windows.out))["launcher"]["filename"], "kelo.exe");
}

// A kelo-server process in the background, stopped (SIGTERM) on request or
// killed when the test ends.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args) {
    args.insert(args.begin(), SERVER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (log_ = temp_.path() / "stderr").c_str(), O_WRONLY | O_CREAT, 0600);
    if (posix_spawn(&pid_, SERVER.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      (void)wait();
    }
  }
  // Sends SIGTERM and returns the exit code.
  int terminate() {
    kill(pid_, SIGTERM);
    return wait();
  }
  [[nodiscard]] std::string stderr_text() const { return read_file(log_); }
  [[nodiscard]] bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  int wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  TempDir temp_;
  fs::path log_;
  pid_t pid_ = -1;
};

// Asks for the health answer until the started server gives it (10 s at most).
bool answers_health(httplib::SSLClient& cli, const ServerProcess& process) {
  for (int i = 0; i < 200 && process.running(); ++i) {
    auto result = cli.Post("/authapi/api/health", "", "application/x-www-form-urlencoded");
    if (result && result->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(ServerCli, ServeAnswersUntilAskedToStop) {
  init();
  // What a `release add` killed midway left behind.
  fs::create_directories(data / "releases" / ".adding-0123456789ab");
  write_file(data / "releases" / ".adding-0123456789ab" / "kelo-big.jar", make_bytes(100'000, 1));
  const int port = free_loopback_port();
  ServerProcess process({"serve", "--data", data.string(), "--listen", "127.0.0.1:" + std::to_string(port)});
  httplib::SSLClient cli("127.0.0.1", port);
  cli.enable_server_certificate_verification(false);
  ASSERT_TRUE(answers_health(cli, process)) << process.stderr_text();
  EXPECT_FALSE(fs::exists(data / "releases" / ".adding-0123456789ab"));
  EXPECT_EQ(process.terminate(), 0);
  const std::string log = process.stderr_text();
  EXPECT_NE(log.find("kelo-server: serving https://127.0.0.1:8443/authapi on 127.0.0.1:" + std::to_string(port) +
                     " (version " + std::string(server::SERVER_VERSION) + ", data "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("POST /authapi/api/health 200"), std::string::npos) << log;
  EXPECT_NE(log.find("kelo-server: stopping after the requests in progress"), std::string::npos) << log;
}

// An operator adds a release while the node serves: within a few seconds
// its health answer names it, on connections kept open from before (which
// each I/O thread answers from a copy of its own) as on new ones.
TEST_F(ServerCli, HealthNamesAReleaseAddedWhileTheNodeServes) {
  init();
  const int port = free_loopback_port();
  ServerProcess process({"serve", "--data", data.string(), "--listen", "127.0.0.1:" + std::to_string(port)});
  std::vector<std::unique_ptr<httplib::SSLClient>> kept;
  for (int i = 0; i < 4; ++i) {
    kept.push_back(std::make_unique<httplib::SSLClient>("127.0.0.1", port));
    kept.back()->enable_server_certificate_verification(false);
    kept.back()->set_keep_alive(true);
    ASSERT_TRUE(answers_health(*kept.back(), process)) << process.stderr_text();
  }
  const auto names_release = [](httplib::SSLClient& cli) {
    auto answer = cli.Post("/authapi/api/health", "", "application/x-www-form-urlencoded");
    return answer && answer->status == 200 && answer->body.find("\"versions\":\"1.0\"") != std::string::npos;
  };
  EXPECT_FALSE(names_release(*kept[0]));
  const fs::path jar = temp / "kelo-demo-1.0.jar";
  write_file(jar, "jar bytes");
  ASSERT_EQ(server({"release", "add", "--data", data.string(), "--version", "1.0", "--jar", jar.string()}).exit_code,
            0);
  bool named = false;
  for (int tries = 0; tries < 50 && !named; ++tries) {
    named = names_release(*kept[0]);
    if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(named);
  // Once one answer names it, every later one does, on every connection.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    for (int k = 0; k < 5; ++k) EXPECT_TRUE(names_release(*kept[i])) << "kept connection " << i << ", answer " << k;
  }
  httplib::SSLClient fresh("127.0.0.1", port);
  fresh.enable_server_certificate_verification(false);
  EXPECT_TRUE(names_release(fresh));
  EXPECT_EQ(process.terminate(), 0);
}

// An operator checks a node as a launcher would: pinned certificate, signed
// answer; a profile with another pin is refused. The node warns that it
// listens on another port than the launchers use, and says it is ready.
TEST_F(ServerCli, CheckAsksANodeTheWayTheLauncherDoes) {
  init();
  const int port = free_loopback_port();
  ServerProcess process(
      {"serve", "--data", data.string(), "--listen", "127.0.0.1:" + std::to_string(port), "--name", "Kelo 检查"});
  httplib::SSLClient cli("127.0.0.1", port);
  cli.enable_server_certificate_verification(false);
  ASSERT_TRUE(answers_health(cli, process)) << process.stderr_text();
  EXPECT_NE(process.stderr_text().find("warning: launchers connect to port 8443 (https://127.0.0.1:8443/authapi) but "
                                       "this node listens on port " +
                                       std::to_string(port)),
            std::string::npos)
      << process.stderr_text();
  auto ready = cli.Get("/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  // Every kind of answer names the node's build: the cached health answer, a
  // refusal, the readiness answer and a served file.
  const std::string build = "kelo-server/" + std::string(server::SERVER_VERSION) + " (sqlite schema " +
                            std::to_string(server::SQLITE_SCHEMA_VERSION) + ")";
  EXPECT_EQ(ready->get_header_value("Server"), build);
  auto health = cli.Post("/authapi/api/health", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->get_header_value("Server"), build);
  auto missing = cli.Get("/authapi/api/nothing-here");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->get_header_value("Server"), build);
  auto font = cli.Get("/files/fonts/anthropic-serif-v1/anthropic-serif-regular.ttf");
  ASSERT_TRUE(font);
  EXPECT_EQ(font->status, 200);
  EXPECT_EQ(font->get_header_value("Server"), build);

  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/authapi";
  const auto checked = server({"check", "--data", data.string(), "--url", url});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_EQ(checked.out, "ok: " + url +
                             " answered as the profile's server (pinned certificate, signed answer)\n"
                             "  name      Kelo 检查\n  versions  \n  server    kelo-server " +
                             std::string(server::SERVER_VERSION) + ", schema sqlite " +
                             std::to_string(server::SQLITE_SCHEMA_VERSION) +
                             "\n"
                             "  launcher  windows-x86_64: none published\n"
                             "  launcher  linux-x86_64: none published\n"
                             "  release   not fetched (--user <name> --password-stdin fetches one as that account)\n");
  std::string other = read_file(data / "profile.json");
  const auto pin = other.find("\"pinned_cert_sha256\"");
  ASSERT_NE(pin, std::string::npos);
  const auto value = other.find('"', other.find(':', pin)) + 1;
  other[value] = other[value] == '0' ? '1' : '0';
  write_file(temp / "other-profile.json", other);
  const auto refused = server({"check", "--profile", (temp / "other-profile.json").string(), "--url", url});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.err.starts_with("kelo-server: check: " + url + ": ")) << refused.err;
  const int nobody = free_loopback_port();
  const auto closed =
      server({"check", "--data", data.string(), "--url", "https://127.0.0.1:" + std::to_string(nobody) + "/authapi"});
  EXPECT_EQ(closed.exit_code, 1) << closed.out;
  EXPECT_EQ(process.terminate(), 0);
}

// The check downloads what a launcher would: each offered launcher from its
// path, and the newest release's files with a ticket of the given account.
// Files missing or altered behind the node's back (a restore that left out a
// folder) fail it, naming the file; so does a wrong password.
TEST_F(ServerCli, CheckFetchesTheOfferedLauncherAndAReleaseAsALauncherWould) {
  init();
  const std::string d = data.string();
  const fs::path jar = temp / "kelo-1.0.jar";
  const fs::path dll = temp / "keloguard.dll";
  const fs::path build = temp / "kelo";
  write_file(jar, make_bytes(150'000, 51));
  write_file(dll, make_bytes(40'000, 52));
  write_file(build, launcher_bytes("1.2.6", 60'000, 53));
  ASSERT_EQ(server({"release", "add", "--data", d, "--version", "1.0", "--jar", jar.string(), "--dll", dll.string()})
                .exit_code,
            0);
  ASSERT_EQ(server({"launcher", "add", "--data", d, "--version", "1.2.6", "--file", build.string(), "--platform",
                    "linux-x86_64"})
                .exit_code,
            0);
  ASSERT_EQ(server({"user", "add", "alice", "--data", d, "--password-stdin"}, "alice-password\n").exit_code, 0);
  const int port = free_loopback_port();
  ServerProcess process({"serve", "--data", d, "--listen", "127.0.0.1:" + std::to_string(port)});
  httplib::SSLClient cli("127.0.0.1", port);
  cli.enable_server_certificate_verification(false);
  ASSERT_TRUE(answers_health(cli, process)) << process.stderr_text();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/authapi";
  const std::string build_sha = sha256_hex(read_file(build));
  const auto check = [&](const std::string& password) {
    return server({"check", "--data", d, "--url", url, "--user", "alice", "--password-stdin"}, password + "\n");
  };

  const auto whole = check("alice-password");
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  EXPECT_NE(whole.out.find("  launcher  windows-x86_64: none published\n  launcher  linux-x86_64 1.2.6: "
                           "/files/launcher/" +
                           build_sha + "/kelo 60000 bytes, digest matches\n"),
            std::string::npos)
      << whole.out;
  EXPECT_NE(whole.out.find("  release   1.0: kelo-1.0.jar 150000 bytes, keloguard.dll 40000 bytes, digests match\n"),
            std::string::npos)
      << whole.out;

  const auto refused = check("wrong-password");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.err.starts_with("kelo-server: check: " + url + ": logging in as alice: ")) << refused.err;

  // Each stored file in turn: gone, then of the right length but other bytes.
  std::vector<fs::path> stored;
  for (const fs::path& folder : {data / "launchers", data / "releases"}) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) stored.push_back(entry.path());
    }
  }
  ASSERT_EQ(stored.size(), 3U);
  for (const fs::path& file : stored) {
    const std::string bytes = read_file(file);
    const bool launcher = file.string().starts_with((data / "launchers").string());
    const std::string named = launcher ? "at /files/launcher/" + build_sha + "/kelo: " : "release 1.0: kelo";
    fs::rename(file, temp / "aside");
    const auto missing = check("alice-password");
    EXPECT_EQ(missing.exit_code, 1) << file;
    EXPECT_NE(missing.err.find(named), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find("HTTP 500"), std::string::npos) << missing.err;
    std::string altered = bytes;
    altered[altered.size() / 2] = static_cast<char>(altered[altered.size() / 2] ^ 1);
    write_file(file, altered);
    const auto wrong = check("alice-password");
    EXPECT_EQ(wrong.exit_code, 1) << file;
    EXPECT_NE(wrong.err.find(named), std::string::npos) << wrong.err;
    EXPECT_NE(wrong.err.find("SHA-256"), std::string::npos) << wrong.err;
    fs::remove(file);
    fs::rename(temp / "aside", file);
    EXPECT_EQ(check("alice-password").exit_code, 0) << file;
  }
  EXPECT_EQ(process.terminate(), 0);
}

TEST_F(ServerCli, EveryCommandExplainsItselfWithHelp) {
  for (const char* command : {"init", "serve", "user", "release", "launcher", "migrate", "check", "sign-manifest"}) {
    const auto r = shipped({command, "--help"});
    EXPECT_EQ(r.exit_code, 0) << command << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with(std::string("usage: kelo-server ") + command + " ")) << r.out;
    EXPECT_EQ(r.err, "") << command;
  }
  EXPECT_NE(shipped({"launcher", "--help"}).out.find("launcher remove <version> --platform <platform>"),
            std::string::npos);
  const auto user = shipped({"user", "ban", "--help"});
  EXPECT_NE(user.out.find("user unban <name>"), std::string::npos) << user.out;
  for (const char* task : {"password", "logout", "rename", "remove", "show", "list"}) {
    const auto r = shipped({"user", task, "--help"});
    EXPECT_EQ(r.exit_code, 0) << task;
    EXPECT_NE(r.out.find(std::string("\n  user ") + task + " "), std::string::npos) << task << ": " << r.out;
  }
  EXPECT_EQ(shipped({"nonsense", "--help"}).exit_code, 1);
}

// The program's version, alone on its line (help2man reads it for the manual
// page); --version is no option of a command.
TEST_F(ServerCli, SaysItsVersion) {
  const auto version = shipped({"--version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, "kelo-server " + std::string(server::SERVER_VERSION) + "\n");
  EXPECT_EQ(version.err, "");
  EXPECT_NE(shipped({"help"}).out.find("\n  --version\n"), std::string::npos);
  EXPECT_EQ(shipped({"--version", "extra"}).exit_code, 1);
}

TEST_F(ServerCli, ServeLogsToAFileAndCountsOnTheAdminListener) {
  init();
  const int port = free_loopback_port();
  const int admin_port = free_loopback_port();
  const fs::path log_file = temp / "access.log";
  ServerProcess process({"serve", "--data", data.string(), "--listen", "127.0.0.1:" + std::to_string(port), "--log",
                         log_file.string(), "--admin-listen", "127.0.0.1:" + std::to_string(admin_port),
                         "--trust-proxy", "127.0.0.42", "--trust-proxy", "::1"});
  httplib::SSLClient cli("127.0.0.1", port);
  cli.enable_server_certificate_verification(false);
  ASSERT_TRUE(answers_health(cli, process)) << process.stderr_text();
  httplib::Client admin("127.0.0.1", admin_port);
  auto metrics = admin.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  // The I/O threads count apart: the total holds every connection's answers,
  // whichever thread served them.
  const auto health_count = [&admin]() -> std::optional<long> {
    const std::string label = "kelo_requests_total{route=\"health\",status=\"200\"} ";
    auto text = admin.Get("/metrics");
    if (!text) return std::nullopt;
    const std::size_t at = text->body.find(label);
    if (at == std::string::npos) return std::nullopt;
    return std::stol(text->body.substr(at + label.size()));
  };
  const std::optional<long> before = health_count();
  ASSERT_TRUE(before.has_value()) << metrics->body;
  for (int i = 0; i < 6; ++i) {
    httplib::SSLClient fresh("127.0.0.1", port);
    fresh.enable_server_certificate_verification(false);
    auto answer = fresh.Post("/authapi/api/health", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(answer && answer->status == 200);
    auto again = fresh.Post("/authapi/api/health", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(again && again->status == 200);
  }
  EXPECT_EQ(health_count(), *before + 12);
  EXPECT_EQ(process.terminate(), 0);
  EXPECT_NE(read_file(log_file).find(" 127.0.0.1 POST /authapi/api/health 200 "), std::string::npos);
  EXPECT_EQ(process.stderr_text().find("POST /authapi"), std::string::npos) << process.stderr_text();

  const std::string d = data.string();
  const struct {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"--trust-proxy", "proxy.example"},
       "kelo-server: serve: trusted proxy \"proxy.example\" is not an IP address\n"},
      {{"--admin-listen", "9100"},
       "kelo-server: serve: --admin-listen must be <address>:<port> (found \"9100\")\n(kelo-server help lists the "
       "commands)\n"},
      {{"--log", (temp / "no-such-folder" / "access.log").string()}, ""},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args{"serve", "--data", d, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const auto result = server(args);
    EXPECT_EQ(result.exit_code, 1) << row.args[0];
    if (!row.err.empty()) {
      EXPECT_EQ(result.err, row.err);
    } else {
      EXPECT_TRUE(result.err.starts_with("kelo-server: serve: cannot open the log ")) << result.err;
    }
  }
}

TEST_F(ServerCli, ServeRefusesADataDirectoryThatDoesNotHoldTogether) {
  init();
  const std::string d = data.string();
  const auto serve = [&] { return server({"serve", "--data", d, "--listen", "127.0.0.1:0"}); };
  fs::permissions(data / "signing.key", fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  EXPECT_EQ(serve().err, "kelo-server: serve: " + (data / "signing.key").string() +
                             " must be readable by its owner only (chmod 600)\n");
  fs::permissions(data / "signing.key", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  fs::permissions(data / "tls.key", fs::perms::others_read, fs::perm_options::add);
  EXPECT_EQ(serve().err,
            "kelo-server: serve: " + (data / "tls.key").string() + " must be readable by its owner only (chmod 600)\n");
  fs::permissions(data / "tls.key", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

  const std::string font = read_file(data / "fonts" / "ib_zh.ttf");
  write_file(data / "fonts" / "ib_zh.ttf", font.substr(1));
  EXPECT_EQ(serve().err, "kelo-server: serve: font " + (data / "fonts" / "ib_zh.ttf").string() +
                             " is not the file described in profile.json\n");
  write_file(data / "fonts" / "ib_zh.ttf", font);

  const std::string key = read_file(data / "signing.key");
  write_file(data / "signing.key", std::string(64, '1'));
  EXPECT_EQ(serve().err, "kelo-server: serve: signing.key does not belong to server_public_key in " +
                             (data / "profile.json").string() + "\n");
  write_file(data / "signing.key", key);

  const auto taken = [&] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 1);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return std::pair{fd, static_cast<int>(ntohs(address.sin_port))};
  }();
  const auto busy = server({"serve", "--data", d, "--listen", "127.0.0.1:" + std::to_string(taken.second)});
  close(taken.first);
  EXPECT_EQ(busy.err, "kelo-server: serve: cannot listen on 127.0.0.1 port " + std::to_string(taken.second) +
                          " (in use, or not an address of this machine)\n");
}

TEST_F(ServerCli, TheDataStaysPrivate) {
  init();
  const std::string d = data.string();
  ASSERT_EQ(server({"user", "add", "steve", "--data", d}, "secret1\n").exit_code, 0);
  EXPECT_EQ(platform::private_to_owner(data), true);
  EXPECT_EQ(platform::private_to_owner(data / "kelo.db"), true);
  const auto serve = [&] { return server({"serve", "--data", d, "--listen", "127.0.0.1:0"}); };
  const auto rwx = fs::perms::owner_all;
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  struct Row {
    fs::path path;
    fs::perms opened;
    fs::perms owner_only;
    std::string err;
  };
  const Row rows[] = {
      {data, rwx | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec, rwx,
       "the data folder " + d + " must be accessible by its owner only (chmod 700)"},
      {data, rwx | fs::perms::others_exec, rwx,
       "the data folder " + d + " must be accessible by its owner only (chmod 700)"},
      {data / "kelo.db", rw | fs::perms::group_read | fs::perms::others_read, rw,
       "the database " + (data / "kelo.db").string() + " must be readable by its owner only (chmod 600)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.err);
    fs::permissions(row.path, row.opened, fs::perm_options::replace);
    EXPECT_EQ(serve().err, "kelo-server: serve: " + row.err + "\n");
    fs::permissions(row.path, row.owner_only, fs::perm_options::replace);
  }

  // init makes a new folder private and refuses an existing one that is not.
  const fs::path open_folder = temp / "open";
  fs::create_directory(open_folder);
  fs::permissions(open_folder, rwx | fs::perms::group_read | fs::perms::group_exec, fs::perm_options::replace);
  EXPECT_EQ(server({"init", "--data", open_folder.string(), "--url", "https://127.0.0.1:8443/authapi"}).err,
            "kelo-server: init: " + open_folder.string() +
                " may be used by others; make it accessible by its owner only (chmod 700) or choose a new folder\n");
  EXPECT_FALSE(fs::exists(open_folder / "signing.key"));
}

TEST_F(ServerCli, TheServerNameIsReadableText) {
  init();
  const std::string refused =
      "kelo-server: serve: --name must be 1 to 100 bytes of UTF-8 text without control characters\n(kelo-server help "
      "lists the commands)\n";
  for (const std::string& name :
       {std::string("Kelo\xff"), std::string("Kelo\n"), std::string("Kelo\x1b[31m"), std::string("Kelo\xc2\x85"),
        std::string("Kelo\x7f"), std::string(), std::string(101, 'k'), std::string("\xe6\xbc")}) {
    SCOPED_TRACE(name);
    const auto r = server({"serve", "--data", data.string(), "--listen", "127.0.0.1:0", "--name", name});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, refused);
  }
  for (const std::string& name : {std::string("Kelo"), std::string("Kelo 演示服务器"), std::string(100, 'k')}) {
    EXPECT_TRUE(server::is_valid_server_name(name)) << name;
  }
}

TEST_F(ServerCli, AnAddRemovesWhatAStoppedOneLeftButNotARunningOne) {
  init();
  const fs::path jar = temp / "kelo-demo-1.0.jar";
  write_file(jar, "jar bytes");
  const fs::path build = temp / "kelo";
  write_file(build, launcher_bytes("1.0", 100, 5));
  const std::string build_sha = sha256_hex(std::string_view(read_file(build)));
  struct AddRow {
    const char* folder;
    std::vector<std::string> command;
    std::string placed;  // what the addition itself leaves in the folder
  };
  const AddRow rows[] = {
      {"releases", {"release", "add", "--data", data.string(), "--version", "1.0", "--jar", jar.string()}, "1.0"},
      {"launchers",
       {"launcher", "add", "--data", data.string(), "--version", "1.0", "--file", build.string(), "--platform",
        "linux-x86_64"},
       build_sha},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folder);
    const fs::path folder = data / row.folder;
    fs::create_directories(folder / ".adding-stale" / "sub");
    write_file(folder / ".adding-stale" / "sub" / "kelo-big.jar", make_bytes(100'000, 1));
    // A stale one with its lock file, and a running one whose lock is held.
    fs::create_directories(folder / ".adding-stopped");
    write_file(folder / ".adding-stopped.lock", "");
    fs::create_directories(folder / ".adding-running");
    write_file(folder / ".adding-running" / "kelo-part.jar", "part");
    auto held = platform::File::open(folder / ".adding-running.lock", platform::OpenMode::CreateNew);
    ASSERT_TRUE(held && held->try_lock_exclusive());
    write_file(folder / ".adding-gone.lock", "");

    const auto added = server(row.command);
    ASSERT_EQ(added.exit_code, 0) << added.err;
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{row.placed, ".adding-running", ".adding-running.lock"}));
  }
}

}  // namespace
}  // namespace kelo::test
