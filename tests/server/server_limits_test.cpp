// Fair limits: rate buckets, lock-out per account and source with attempts
// reserved before the password check, the account-wide ceiling, tickets with a
// few uses, and the schema migration that brought them. The service is driven
// directly with callers from different addresses, and over HTTPS from
// different loopback addresses.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <thread>

#include "core/text.hpp"
#include "server_fixture.hpp"
#include "service/passwords.hpp"
#include "service/service.hpp"
#include "storage/sqlite_storage.hpp"

namespace kelo::test {
namespace {

constexpr const char* PASSWORD = "correct horse";
constexpr const char* MSG_LOCKED = "登录失败次数过多，账号已锁定，请 15 分钟后再试";
constexpr const char* MSG_TOO_FAST = "请求过于频繁，请稍后再试";
constexpr const char* MSG_WRONG = "账号或密码错误";

// ---- Storage ----------------------------------------------------------------

class LimitStorage : public ServerTest {
 public:
  LimitStorage() : storage(open_storage()) {
    if (storage->create_account("steve", "hash", 1) != true) throw std::runtime_error("no account");
    account = (*storage->find_account("steve"))->id;
  }
  server::AttemptVerdict reserve(const std::string& source, std::int64_t now) {
    auto attempt = storage->reserve_login_attempt(account, source, now, rules);
    EXPECT_TRUE(attempt) << attempt.error();
    return attempt ? attempt->verdict : server::AttemptVerdict::Crowded;
  }
  server::AttemptOutcome fail(const std::string& source, std::int64_t now) {
    auto attempt = storage->reserve_login_attempt(account, source, now, rules);
    EXPECT_TRUE(attempt && attempt->verdict == server::AttemptVerdict::Proceed);
    auto outcome = storage->finish_login_attempt(attempt ? attempt->id : 0, account, source, false, now, rules);
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome ? *outcome : server::AttemptOutcome{};
  }

  std::unique_ptr<server::Storage> storage;
  std::int64_t account = 0;
  server::LoginRules rules;
};

TEST_F(LimitStorage, ABucketGivesItsCapacityThenRefillsWithTime) {
  struct Row {
    std::int64_t at;
    bool taken;
  };
  // Capacity 2, one token every 2 seconds.
  const Row rows[] = {{100, true},  {100, true}, {100, false}, {101, false}, {102, true},
                      {102, false}, {110, true}, {110, true},  {110, false}, {109, false}};
  for (const auto& row : rows) {
    auto taken = storage->take_token("login 10.0.0.1", 2, 0.5, row.at);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(*taken, row.taken) << "at " << row.at;
  }
  // Buckets are apart, and a full bucket is forgotten by the purge.
  EXPECT_EQ(storage->take_token("login 10.0.0.2", 2, 0.5, 110), true);
  ASSERT_TRUE(storage->purge_expired(1'000));
  EXPECT_EQ(storage->take_token("login 10.0.0.1", 2, 0.5, 1'000), true);
}

TEST_F(LimitStorage, ReservationsCountAsFailuresUntilFinishedOrExpired) {
  using V = server::AttemptVerdict;
  // Five attempts in flight from one source: a sixth waits, another source not.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(reserve("10.0.0.1", 100), V::Proceed) << i;
  EXPECT_EQ(reserve("10.0.0.1", 100), V::Crowded);
  EXPECT_EQ(reserve("10.0.0.2", 100), V::Proceed);
  // Their requests died: the places come free when the reservations expire.
  EXPECT_EQ(reserve("10.0.0.1", 100 + rules.attempt_seconds - 1), V::Crowded);
  EXPECT_EQ(reserve("10.0.0.1", 100 + rules.attempt_seconds), V::Proceed);
}

TEST_F(LimitStorage, FailuresLockThePairThenTheAccountExceptForKnownSources) {
  using V = server::AttemptVerdict;
  rules.max_account_failures = 8;
  // The owner logs in once from home: a known source from now on.
  auto home = storage->reserve_login_attempt(account, "home", 100, rules);
  ASSERT_TRUE(home && home->verdict == V::Proceed);
  ASSERT_TRUE(storage->finish_login_attempt(home->id, account, "home", true, 100, rules));

  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(fail("a", 100).source_now_locked) << i;
  EXPECT_TRUE(fail("a", 100).source_now_locked);
  EXPECT_EQ(reserve("a", 100), V::SourceLocked);
  // Three more failures from b reach the account's ceiling of eight.
  EXPECT_FALSE(fail("b", 101).account_now_locked);
  EXPECT_FALSE(fail("b", 101).account_now_locked);
  EXPECT_TRUE(fail("b", 101).account_now_locked);
  EXPECT_EQ((*storage->find_account("steve"))->locked_until, 101 + rules.lock_seconds);
  EXPECT_EQ(reserve("c", 102), V::AccountLocked);
  EXPECT_EQ(reserve("home", 102), V::Proceed);
  // Fifteen minutes on, both locks are over.
  EXPECT_EQ(reserve("a", 101 + rules.lock_seconds), V::Proceed);
  EXPECT_EQ(reserve("c", 101 + rules.lock_seconds), V::Proceed);
  // Reinstating an account lifts every lock on it.
  for (int i = 0; i < 5; ++i) (void)fail("d", 2'000);
  EXPECT_EQ(reserve("d", 2'000), V::SourceLocked);
  ASSERT_EQ(storage->set_banned("steve", false), true);
  EXPECT_EQ(reserve("d", 2'000), V::Proceed);
}

TEST_F(LimitStorage, TheAccountCeilingLeaksEvenlyWithNoFreshAllowanceAtAWindowsTurn) {
  rules.max_account_failures = 10;  // one leaks out every 90 s
  struct Row {
    const char* what;
    std::int64_t at;
    int failures;   // each from a source of its own
    int locked_at;  // the failure of the row that locks the account; 0: none
  };
  const Row rows[] = {
      {"one at the start", 0, 1, 0},
      {"eight just before the 900 s turn", 890, 8, 0},
      {"just after the turn the ceiling is near", 910, 3, 2},
  };
  int source = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (int i = 1; i <= row.failures; ++i) {
      const auto outcome = fail("s" + std::to_string(++source), row.at);
      EXPECT_EQ(outcome.account_now_locked, i == row.locked_at) << i;
      if (outcome.account_now_locked) break;
    }
  }
  EXPECT_EQ(reserve("stranger", 911), server::AttemptVerdict::AccountLocked);
  // Spread out, guesses slower than the leak never lock it.
  rules.max_account_failures = 3;
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(fail("t" + std::to_string(i), 2000 + i * 300).account_now_locked) << i;
}

TEST_F(LimitStorage, FailuresLongAgoAreForgotten) {
  using V = server::AttemptVerdict;
  for (int i = 0; i < 4; ++i) (void)fail("a", 100);
  EXPECT_FALSE(fail("a", 100 + rules.lock_seconds).source_now_locked);
  for (int i = 0; i < 3; ++i) (void)fail("a", 100 + rules.lock_seconds);
  EXPECT_TRUE(fail("a", 100 + rules.lock_seconds).source_now_locked);
  EXPECT_EQ(reserve("a", 100 + rules.lock_seconds), V::SourceLocked);
}

TEST_F(LimitStorage, ATicketServesItsUsesUntilItExpires) {
  ASSERT_TRUE(
      storage->add_release({"1.0", 1, {server::FileKind::Client, "kelo-a.jar", "r/kelo-a.jar", 10, "", 1}, {}}));
  ASSERT_TRUE(storage->store_login_token("token", account, 1'000));
  const std::vector<server::TicketGrant> grants{{"ticket", 0, "1.0", server::FileKind::Client, "", 500, 3}};
  ASSERT_EQ(storage->exchange_token_for_tickets("token", 100, grants)->state, server::TokenState::Valid);
  using S = server::TicketState;
  for (const std::int64_t left : {2, 1, 0}) {
    auto use = storage->use_ticket("ticket", 100);
    ASSERT_TRUE(use) << use.error();
    EXPECT_EQ(use->state, S::Valid);
    EXPECT_EQ(use->grant.uses_left, left);
    EXPECT_EQ(use->grant.account_id, account);
  }
  EXPECT_EQ(storage->use_ticket("ticket", 100)->state, S::UsedUp);
  EXPECT_EQ(storage->use_ticket("ticket", 500)->state, S::Expired);
  EXPECT_EQ(storage->use_ticket("other", 100)->state, S::Unknown);
}

// A database as the previous version of the server left it.
constexpr const char* SCHEMA_1 = R"sql(
CREATE TABLE accounts (id INTEGER PRIMARY KEY, name TEXT NOT NULL COLLATE NOCASE UNIQUE, password_hash TEXT NOT NULL,
  banned INTEGER NOT NULL DEFAULT 0, failed_logins INTEGER NOT NULL DEFAULT 0, locked_until INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL);
CREATE TABLE login_tokens (token_hash TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, expires_at INTEGER NOT NULL);
CREATE INDEX login_tokens_expiry ON login_tokens(expires_at);
CREATE TABLE releases (version TEXT PRIMARY KEY, added_at INTEGER NOT NULL);
CREATE TABLE release_files (version TEXT NOT NULL REFERENCES releases(version) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('client', 'protection')), filename TEXT NOT NULL, stored_path TEXT NOT NULL,
  size INTEGER NOT NULL CHECK (size > 0), sha256 TEXT NOT NULL, modified_at INTEGER NOT NULL,
  PRIMARY KEY (version, kind));
CREATE TABLE download_tickets (ticket_hash TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, version TEXT NOT NULL, kind TEXT NOT NULL,
  install_fp TEXT NOT NULL, expires_at INTEGER NOT NULL,
  FOREIGN KEY (version, kind) REFERENCES release_files(version, kind) ON DELETE CASCADE);
CREATE INDEX download_tickets_expiry ON download_tickets(expires_at);
INSERT INTO accounts (name, password_hash, failed_logins, locked_until, created_at) VALUES ('steve', 'h', 3, 0, 1);
INSERT INTO releases VALUES ('1.0', 1);
INSERT INTO release_files VALUES ('1.0', 'client', 'kelo-a.jar', 'releases/1.0/kelo-a.jar', 10, 'x', 1);
INSERT INTO download_tickets VALUES ('ticket', 1, '1.0', 'client', '', 9999);
PRAGMA user_version = 1;
)sql";

TEST(ServerSchema, AVersionOneDatabaseIsCarriedOver) {
  TempDir temp;
  const auto path = temp / "kelo.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, SCHEMA_1, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);

  auto storage = server::open_sqlite_storage(path);
  ASSERT_TRUE(storage) << storage.error();
  auto account = (*storage)->find_account("STEVE");
  ASSERT_TRUE(account && *account);
  EXPECT_EQ((*account)->password_hash, "h");
  // A ticket issued before gets the uses every ticket gets now.
  auto use = (*storage)->use_ticket("ticket", 100);
  ASSERT_TRUE(use) << use.error();
  EXPECT_EQ(use->state, server::TicketState::Valid);
  EXPECT_EQ(use->grant.uses_left, 3);
  auto attempt = (*storage)->reserve_login_attempt((*account)->id, "10.0.0.1", 100, server::LoginRules{});
  ASSERT_TRUE(attempt) << attempt.error();
  EXPECT_EQ(attempt->verdict, server::AttemptVerdict::Proceed);
  EXPECT_EQ((*storage)->take_token("register", 1, 1, 100), true);
}

// ---- Service ------------------------------------------------------------------

TEST(ServerSourceKey, AddressesAreKeyedAsOneSubscriberAndItsNeighbours) {
  struct Row {
    const char* address;
    const char* source;
    const char* network;
  };
  const Row rows[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.0/24"},
      {"::ffff:10.1.2.3", "10.1.2.3", "10.1.2.0/24"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", "2001:db8:1::/56"},
      {"2001:db8:1:2::9", "2001:db8:1:2::/64", "2001:db8:1::/56"},
      {"2001:DB8:1:3::9", "2001:db8:1:3::/64", "2001:db8:1::/56"},
      {"2001:db8:1:1ff::1", "2001:db8:1:1ff::/64", "2001:db8:1:100::/56"},
      {"::1", "::/64", "::/56"},
      {"not an address", "not an address", "not an address"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(server::source_key(row.address), row.source) << row.address;
    EXPECT_EQ(server::network_key(row.address), row.network) << row.address;
  }
}

class ServiceLimits : public ServerTest {
 public:
  ServiceLimits() : storage(open_storage()), service{*storage, options()} {}

  void SetUp() override {
    publish_demo_releases();
    ASSERT_EQ(register_from("192.0.2.1", "steve", PASSWORD).status, 200);
  }

  server::ServiceOptions options() {
    server::ServiceOptions o;
    o.clock = [this] { return now_.load(); };
    return o;
  }
  // A sign-up or a login in the front's steps, all on the calling thread.
  server::Reply register_from(const std::string& address, const std::string& name, const std::string& password) {
    const server::Form form{{"username", name}, {"password", password}};
    const server::Caller caller{address};
    if (auto refused = server::admit_register(service, form, caller)) return *refused;
    auto sign_up = server::begin_register(service, form, caller);
    if (!sign_up) return sign_up.error();
    server::hash_sign_up(*sign_up);
    return server::end_register(service, *sign_up);
  }
  server::Reply login_from(const std::string& address, const std::string& name, const std::string& password) {
    const server::Form form{{"username", name}, {"password", password}};
    const server::Caller caller{address};
    if (auto refused = server::admit_login(service, form, caller)) return *refused;
    auto check = server::begin_login(service, form, caller);
    if (!check) return check.error();
    server::check_login_password(*check);
    return server::end_login(service, *check);
  }
  static std::string msg(const server::Reply& reply) {
    auto it = reply.data.find("msg");
    return it == reply.data.end() ? std::string() : it->second;
  }
  static bool has_token(const server::Reply& reply) { return reply.data.contains("token"); }

  std::unique_ptr<server::Storage> storage;
  server::Service service;
};

struct BurstRow {
  const char* name;
  bool right_one_inside;
};

TEST_F(ServiceLimits, AParallelBurstFromOneAddressChecksAtMostFivePasswords) {
  const BurstRow rows[] = {{"sixty wrong", false}, {"fifty-nine wrong and the right one", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    advance_clock(3600);  // a fresh start for the pair
    const std::string attacker = row.right_one_inside ? "203.0.113.9" : "203.0.113.8";
    constexpr int BURST = 60;
    std::vector<server::Reply> replies(BURST);
    const auto checks_before = server::password_verifications();
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < BURST; ++i) {
        const std::string password = row.right_one_inside && i == BURST / 2 ? PASSWORD : "guess" + std::to_string(i);
        threads.emplace_back([&, i, password] { replies[i] = login_from(attacker, "steve", password); });
      }
    }
    const auto checks = server::password_verifications() - checks_before;
    int tokens = 0;
    for (const auto& reply : replies) {
      if (has_token(reply)) {
        ++tokens;
        continue;
      }
      EXPECT_TRUE(msg(reply) == MSG_WRONG || msg(reply) == MSG_LOCKED || msg(reply) == MSG_TOO_FAST) << msg(reply);
    }
    EXPECT_LE(tokens, row.right_one_inside ? 1 : 0);
    // A success starts the count again (the owner typed it right), so each
    // token may be followed by five more checks.
    EXPECT_LE(checks, 5U * (1U + static_cast<unsigned>(tokens)));
    if (!row.right_one_inside) {
      // Five guesses were checked and failed: the address is locked, and the
      // right password from it now gets no token either.
      const server::Reply after = login_from(attacker, "steve", PASSWORD);
      EXPECT_EQ(after.status, 429);
      EXPECT_EQ(msg(after), MSG_LOCKED);
      EXPECT_FALSE(has_token(after));
      EXPECT_GE(service.lockouts.load(), 1U);
    }
  }
}

TEST_F(ServiceLimits, TheOwnerLogsInFromElsewhereWhileAnAttackerIsLockedOut) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(msg(login_from("203.0.113.8", "steve", "guess")), MSG_WRONG);
  EXPECT_EQ(msg(login_from("203.0.113.8", "steve", "guess")), MSG_LOCKED);
  EXPECT_EQ(msg(login_from("203.0.113.8", "steve", PASSWORD)), MSG_LOCKED);
  EXPECT_TRUE(has_token(login_from("198.51.100.4", "steve", PASSWORD)));
  // The owner's address behind IPv6 counts as one /64, whichever host in it.
  for (int i = 0; i < 5; ++i) (void)login_from("2001:db8:7:7::" + std::to_string(i + 1), "steve", "guess");
  EXPECT_EQ(msg(login_from("2001:db8:7:7::99", "steve", PASSWORD)), MSG_LOCKED);
  EXPECT_TRUE(has_token(login_from("2001:db8:7:8::1", "steve", PASSWORD)));
  advance_clock(15 * 60);
  EXPECT_TRUE(has_token(login_from("203.0.113.8", "steve", PASSWORD)));
}

TEST_F(ServiceLimits, GuessesFromManyAddressesLockTheAccountButNotItsKnownAddress) {
  service.limits.login.max_account_failures = 10;
  ASSERT_TRUE(has_token(login_from("198.51.100.4", "steve", PASSWORD)));  // the owner, at home
  for (int a = 0; a < 5; ++a) {
    for (int i = 0; i < 2; ++i) (void)login_from("203.0.113." + std::to_string(a), "steve", "guess");
  }
  const server::Reply stranger = login_from("203.0.113.200", "steve", PASSWORD);
  EXPECT_EQ(stranger.status, 429);
  EXPECT_EQ(msg(stranger), MSG_LOCKED);
  EXPECT_TRUE(has_token(login_from("198.51.100.4", "steve", PASSWORD)));
  advance_clock(15 * 60);
  EXPECT_TRUE(has_token(login_from("203.0.113.200", "steve", PASSWORD)));
}

TEST_F(ServiceLimits, BucketsRefuseFloodsPerAddressAndEverywhere) {
  service.limits.register_per_source = {3, 1.0 / 60};
  service.limits.register_everywhere = {6, 1.0 / 60};
  service.limits.login_per_source = {4, 1.0 / 60};
  struct Row {
    const char* what;
    std::function<server::Reply()> request;
    int status;
  };
  int n = 0;
  const auto sign_up = [&](const std::string& address) {
    return [&, address] { return register_from(address, "player" + std::to_string(++n), "secret"); };
  };
  const auto log_in = [&](const std::string& address) {
    return [&, address] { return login_from(address, "steve", PASSWORD); };
  };
  // Invalid forms are refused before any bucket; they cost nothing.
  const Row rows[] = {
      {"sign-up 1 from a", sign_up("10.0.0.1"), 200},
      {"bad sign-up from a", [&] { return register_from("10.0.0.1", "x", "secret"); }, 400},
      {"sign-up 2 from a", sign_up("10.0.0.1"), 200},
      {"sign-up 3 from a", sign_up("10.0.0.1"), 200},
      {"sign-up 4 from a", sign_up("10.0.0.1"), 429},
      {"sign-up from b", sign_up("10.0.0.2"), 200},
      {"taken name from b", [&] { return register_from("10.0.0.2", "steve", "secret"); }, 409},  // b's own only
      {"sign-up from c", sign_up("10.0.0.3"), 200},
      {"sign-up from d", sign_up("10.0.0.4"), 200},
      {"sign-up from e", sign_up("10.0.0.5"), 429},  // six taken everywhere
      {"login 1 from a", log_in("10.0.0.1"), 200},
      {"login 2 from a", log_in("10.0.0.1"), 200},
      {"login 3 from a", log_in("10.0.0.1"), 200},
      {"login 4 from a", log_in("10.0.0.1"), 200},
      {"login 5 from a", log_in("10.0.0.1"), 429},
      {"login from b", log_in("10.0.0.2"), 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const server::Reply reply = row.request();
    EXPECT_EQ(reply.status, row.status) << msg(reply);
    if (row.status == 429) {
      EXPECT_EQ(msg(reply), MSG_TOO_FAST);
    }
  }
  EXPECT_GE(service.rate_limited.load(), 3U);
  // A minute later one more of each is allowed.
  advance_clock(60);
  EXPECT_EQ(register_from("10.0.0.3", "latecomer", "secret").status, 200);
  EXPECT_EQ(login_from("10.0.0.1", "steve", PASSWORD).status, 200);
}

TEST_F(ServiceLimits, TheAnswerCostsTheSameWorkWhateverItSays) {
  // Sign-up: a taken name costs the hash a free one costs.
  for (const char* name : {"newcomer", "steve"}) {
    SCOPED_TRACE(name);
    const auto before = server::password_hashes();
    (void)register_from("10.0.0.1", name, "secret");
    EXPECT_EQ(server::password_hashes() - before, 1U);
  }
  // A banned account: one answer and one check, whatever the password.
  ASSERT_EQ(storage->set_banned("steve", true), true);
  for (const char* password : {PASSWORD, "guess"}) {
    SCOPED_TRACE(password);
    const auto before = server::password_verifications();
    const server::Reply reply = login_from("10.0.0.1", "steve", password);
    EXPECT_EQ(server::password_verifications() - before, 1U);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(msg(reply), "该账号已被封禁，请联系管理员");
  }
}

// ---- Over HTTPS from several loopback addresses --------------------------------

class ServerLimits : public ServerTest {
 public:
  void SetUp() override {
    publish_demo_releases();
    start();
    ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
  }
};

TEST_F(ServerLimits, AnAttackersAddressIsLockedAndTheOwnersIsNot) {
  // Twelve connections at once: more guesses than the lock allows, fewer
  // connections than a front door lets one address hold.
  constexpr int BURST = 12;
  std::vector<ApiAnswer> answers(BURST);
  const auto checks_before = server::password_verifications();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < BURST; ++i) {
      threads.emplace_back([&, i] { answers[i] = login_from("127.0.0.7", "steve", "guess" + std::to_string(i)); });
    }
  }
  EXPECT_LE(server::password_verifications() - checks_before, 5U);
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.status == 401 || answer.status == 429, true) << answer["msg"];
    EXPECT_EQ(answer["token"], "");
  }
  const ApiAnswer attacker = login_from("127.0.0.7", "steve", PASSWORD);
  EXPECT_EQ(attacker.status, 429);
  EXPECT_EQ(attacker["msg"], MSG_LOCKED);
  const ApiAnswer owner = login_from("127.0.0.8", "steve", PASSWORD);
  EXPECT_EQ(owner["ok"], "true") << owner["msg"];
  EXPECT_TRUE(is_hex_of_length(owner["token"], 64));
}

TEST_F(ServerLimits, ATicketServesAFewRequestsOnly) {
  const ApiAnswer t = prepare(login_token("steve", PASSWORD), "1.21.11", std::string(64, 'a'));
  ASSERT_EQ(t["ok"], "true");
  // A download, a resume, a restart and one more.
  for (const char* range : {"", "bytes=100-", "", "bytes=5-"}) {
    SCOPED_TRACE(range);
    auto result = *range != '\0' ? download(t["dl"], {{"Range", range}}) : download(t["dl"]);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, *range != '\0' ? 206 : 200);
    if (*range == '\0') {
      EXPECT_TRUE(result->body == published.at("1.21.11").jar);
    }
  }
  auto refused = download(t["dl"]);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(read_answer(refused)["msg"], "下载票据已用完，请重新登录后重试");
  // The other ticket of the same grant has its own uses.
  auto component = download(t["dllDl"]);
  ASSERT_TRUE(component);
  EXPECT_EQ(component->status, 200);
}

}  // namespace
}  // namespace kelo::test
