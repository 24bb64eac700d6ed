// The storage table, run against both backends: SQLite in a temporary folder
// and a fresh database on the tests' PostgreSQL server. Races use two storage
// objects on the same data, as two servers (or a server and an operator
// command) would.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <random>
#include <thread>
#include <tuple>

#include "core/sha256.hpp"
#include "postgres_fixture.hpp"
#include "storage/deadline.hpp"
#include "storage/migrate.hpp"
#include "storage/postgres_storage.hpp"
#include "storage/sqlite_storage.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace kelo::test {
namespace {

using server::FileKind;
using server::Storage;
using server::TokenState;

// Exercises accounts, login tokens, download tickets, releases, launchers, file contents, rate
// limits and login locks through the abstract Storage interface, so one test body holds both
// backends to the same rules. The fixture opens a storage in SetUp, and its helpers create
// accounts and build releases; tests that need a second server call open() again on the same data.
// Times are plain numbers passed into the calls, so expiry and lock limits are checked to the
// exact second without waiting. Where the backends differ, tests branch on keeps_file_contents()
// or on the parameter. The last tests stand outside the fixture: two break the PostgreSQL pool's
// connections, and one migrates SQLite data into PostgreSQL over three runs.
enum class Backend { Sqlite, Postgres };

// The generator has a fixed seed, so each run gets the same bytes and a failure can be repeated.
// The bytes have no simple repeating pattern, so chunks stored or read back in the wrong order
// would change both the comparison and the digest.
std::string make_random(std::size_t size) {
  std::mt19937 rng(7);
  std::string out(size, '\0');
  for (auto& ch : out) ch = static_cast<char>(rng() & 0xff);
  return out;
}

class StorageTable : public ::testing::TestWithParam<Backend> {
 public:
  // A fatal failure here makes GoogleTest skip the test body, so bodies can use storage without a
  // null check.
  void SetUp() override {
    if (GetParam() == Backend::Postgres) {
      // For SQLite db stays null, so code that touches db must first know that the backend is
      // PostgreSQL.
      db = std::make_unique<TestDatabase>();
      ASSERT_TRUE(db->ok()) << db->error();
    }
    storage = open();
    ASSERT_TRUE(storage);
  }
  void TearDown() override {
    // The storage goes first, so that its connections are closed while the database object still
    // exists.
    storage.reset();
    db.reset();
  }

  // Another connection to the same data: another server.
  std::unique_ptr<Storage> open() {
    // The conditional evaluates one branch alone, which keeps db->uri() from being reached through
    // a null db on SQLite.
    auto opened = GetParam() == Backend::Sqlite ? server::open_sqlite_storage(temp / "kelo.db")
                                                : server::open_postgres_storage(db->uri());
    // The streamed error() is evaluated just when the check fails; calling it on an expected that
    // holds a value would be undefined. A failed open is recorded and gives null, so callers
    // assert on the pointer they get.
    EXPECT_TRUE(opened) << opened.error();
    return opened ? std::move(*opened) : nullptr;
  }

  // Returns the id the storage assigned, read back by name. The name must be new to the database,
  // because create_account has to answer true here.
  std::int64_t account(const std::string& name) {
    EXPECT_EQ(storage->create_account(name, "hash-of-" + name, 1000), true);
    return (*storage->find_account(name))->id;
  }

  // Builds a release without adding it; the test calls add_release itself. With a backend that
  // keeps contents, the blobs are stored here first, and the made-up digests and paths are
  // replaced by real ones. All client jars then hold the same ten bytes, so two releases share one
  // client blob, whatever their versions.
  server::Release release(const std::string& version, bool with_dll) {
    server::Release r;
    r.version = version;
    r.added_at = 2000;
    r.client = {FileKind::Client,
                "kelo-" + version + ".jar",
                "releases/" + version + "/kelo-" + version + ".jar",
                10,
                std::string(64, 'a'),
                2000};
    if (with_dll)
      r.protection = server::ReleaseFile{FileKind::Protection, "keloguard.dll", "", 5, std::string(64, 'b'), 2000};
    if (storage->keeps_file_contents()) {
      // The database names contents it holds.
      for (auto* f : {&r.client, r.protection ? &*r.protection : nullptr}) {
        // A release without a protection file puts a null in the list.
        if (f == nullptr) continue;
        // The length follows the declared size: ten times 'c' for the client, five times 'd' for
        // the protection file. Size, digest and contents therefore agree when the blob is checked
        // on its way in.
        const std::string bytes(f->size, f->kind == FileKind::Client ? 'c' : 'd');
        f->sha256 = sha256_hex(std::string_view(bytes));
        f->stored_path.clear();
        EXPECT_TRUE(store(*storage, bytes, f->sha256));
      }
    }
    return r;
  }

  // Feeds a string to store_blob through its pull callback, at most `piece` bytes a call. The
  // digest is passed separately from the bytes so that a test can claim a wrong one.
  static std::expected<void, std::string> store(Storage& s, const std::string& bytes, const std::string& sha256,
                                                std::size_t piece = 7919) {
    std::size_t at = 0;
    return s.store_blob(sha256, bytes.size(), server::BlobKind::Release, 3000,
                        [&](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, std::string> {
                          // Bounded by the buffer, by what is left and by the piece size, so `at`
                          // never passes the end. With 20000 bytes and room in the buffer, the
                          // calls give 7919, 7919, 4162 and then 0, which marks the end.
                          const std::size_t n = std::min({buffer.size(), bytes.size() - at, piece});
                          std::copy_n(bytes.data() + at, n, buffer.data());
                          at += n;
                          return n;
                        });
  }

  // The rows a query gives, each as its cells joined by '|', read past the
  // storage (as an operator's database shell would).
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    if (GetParam() == Backend::Sqlite) {
      sqlite3* raw = nullptr;
      EXPECT_EQ(sqlite3_open((temp / "kelo.db").c_str(), &raw), SQLITE_OK);
      const auto add = [](void* to, int n, char** cells, char**) {
        std::string row;
        for (int i = 0; i < n; ++i) row += (i > 0 ? "|" : "") + std::string(cells[i] != nullptr ? cells[i] : "");
        static_cast<std::vector<std::string>*>(to)->push_back(row);
        return 0;
      };
      EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), add, &out, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
      sqlite3_close(raw);
      return out;
    }
    PGconn* conn = PQconnectdb(db->uri().c_str());
    PGresult* result = PQexec(conn, sql.c_str());
    EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << PQresultErrorMessage(result);
    for (int r = 0; r < PQntuples(result); ++r) {
      std::string row;
      for (int c = 0; c < PQnfields(result); ++c) row += (c > 0 ? "|" : "") + std::string(PQgetvalue(result, r, c));
      out.push_back(row);
    }
    PQclear(result);
    PQfinish(conn);
    return out;
  }

  // Runs statements past the storage with foreign keys not enforced, the way
  // a hand-made DELETE in a database shell would.
  void without_foreign_keys(const std::string& sql) {
    if (GetParam() == Backend::Sqlite) {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open((temp / "kelo.db").c_str(), &raw), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
      sqlite3_close(raw);
      return;
    }
    auto done = db->exec("SET session_replication_role = replica; " + sql);
    ASSERT_TRUE(done) << done.error();
  }

  // Members are destroyed in reverse order, so even without TearDown the storage would go before
  // the database and the folder it uses.
  TempDir temp;
  std::unique_ptr<TestDatabase> db;
  std::unique_ptr<Storage> storage;
};

TEST_P(StorageTable, AccountNamesAreUniqueIgnoringCaseAndAreDataNotCode) {
  // Comparing an expected with a bool holds just when it has a value and that value matches, so a
  // storage error fails these checks as surely as a wrong answer does.
  ASSERT_EQ(storage->create_account("Steve", "h1", 1000), true);
  EXPECT_EQ(storage->create_account("sTEVE", "h2", 1001), false);
  // If names were pasted into the SQL text, this one would end the statement and drop the table.
  // Finding it again unchanged, and seeing both accounts listed, shows that it was handled as
  // data.
  const std::string hostile = "x'); DROP TABLE accounts; --";
  ASSERT_EQ(storage->create_account(hostile, "h3", 1002), true);
  auto found = storage->find_account("STEVE");
  // There are two layers: the expected says whether the query worked, the optional inside it
  // whether a row was found.
  ASSERT_TRUE(found && *found);
  // The lookup ignores case but the spelling and hash of the first sign-up are kept; the refused
  // "sTEVE" changed neither.
  EXPECT_EQ((*found)->name, "Steve");
  EXPECT_EQ((*found)->password_hash, "h1");
  EXPECT_EQ((*found)->created_at, 1000);
  EXPECT_EQ((*storage->find_account_by_id((*found)->id))->name, "Steve");
  EXPECT_EQ((*storage->find_account(hostile))->name, hostile);
  EXPECT_FALSE(*storage->find_account("x')"));
  EXPECT_FALSE(*storage->find_account_by_id(999999));
  auto all = storage->list_accounts();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2U);
  EXPECT_EQ((*all)[0].name, "Steve");
  EXPECT_EQ((*all)[1].name, hostile);
}

TEST_P(StorageTable, BanningClosesEveryWayIn) {
  const auto id = account("steve");
  ASSERT_TRUE(storage->add_release(release("1.0", false)));
  // Left unspent until after the ban, to show that a ban also ends tokens already issued.
  ASSERT_TRUE(storage->store_login_token("token", id, 5000));
  // "t0" was never stored, so this requires no more than that an unknown token comes back as a
  // result, not as a storage error.
  ASSERT_TRUE(storage->exchange_token_for_tickets("t0", 100, {}));
  ASSERT_TRUE(storage->store_login_token("t1", id, 5000));
  ASSERT_EQ(
      storage->exchange_token_for_tickets("t1", 100, {{"ticket", 0, "1.0", FileKind::Client, "", 5000, 4}})->state,
      TokenState::Valid);
  ASSERT_TRUE(*storage->find_ticket("ticket"));
  // The ban is given in another spelling than the sign-up, so it must find names without regard to
  // case, as the lookup does.
  EXPECT_EQ(storage->set_banned("STEVE", true), true);
  EXPECT_TRUE((*storage->find_account("steve"))->banned);
  EXPECT_FALSE(*storage->find_ticket("ticket"));
  // The token would have lasted until 5000 and the time is 100, so Unknown, not Expired, shows
  // that the ban deleted it.
  EXPECT_EQ(storage->exchange_token_for_tickets("token", 100, {})->state, TokenState::Unknown);
  // A token issued while banned is refused without tickets.
  ASSERT_TRUE(storage->store_login_token("t2", id, 5000));
  // Storing a token for a banned account still works; the refusal comes at the exchange, which
  // must report the ban and must not write the ticket it was handed.
  auto banned = storage->exchange_token_for_tickets("t2", 100, {{"t2-ticket", 0, "1.0", FileKind::Client, "", 5000}});
  EXPECT_TRUE(banned->banned);
  EXPECT_FALSE(*storage->find_ticket("t2-ticket"));
  EXPECT_EQ(storage->set_banned("steve", false), true);
  EXPECT_FALSE((*storage->find_account("steve"))->banned);
  // False means that no such account exists, which is different from an error.
  EXPECT_EQ(storage->set_banned("nobody", true), false);
}

TEST_P(StorageTable, TokensAreSpentOnceAndTicketsCarryTheirGrant) {
  const auto id = account("steve");
  ASSERT_TRUE(storage->add_release(release("1.21.11", true)));
  // Both tokens expire at 100, and the two exchanges below stand on either side of that limit: 99
  // is still valid, 100 is already expired.
  ASSERT_TRUE(storage->store_login_token("t1", id, 100));
  ASSERT_TRUE(storage->store_login_token("t2", id, 100));
  // The tickets passed in do not contain the account's id. The exchange takes it from the token,
  // which is why the ticket read back below belongs to `id`.
  auto spent = storage->exchange_token_for_tickets(
      "t1", 99,
      {{"c", 0, "1.21.11", FileKind::Client, "fp", 400}, {"p", 0, "1.21.11", FileKind::Protection, "fp", 400}});
  ASSERT_TRUE(spent);
  EXPECT_EQ(spent->state, TokenState::Valid);
  EXPECT_EQ(spent->account_id, id);
  // A spent token looks just like one that never existed.
  EXPECT_EQ(storage->exchange_token_for_tickets("t1", 99, {})->state, TokenState::Unknown);
  EXPECT_EQ(storage->exchange_token_for_tickets("t2", 100, {})->state, TokenState::Expired);
  auto ticket = storage->find_ticket("p");
  ASSERT_TRUE(ticket && *ticket);
  EXPECT_EQ((*ticket)->account_id, id);
  EXPECT_EQ((*ticket)->kind, FileKind::Protection);
  EXPECT_EQ((*ticket)->install_fp, "fp");
  EXPECT_EQ((*ticket)->expires_at, 400);
  // The limit counts as expired here too: tickets that end at 400 are removed by a purge at 400.
  ASSERT_TRUE(storage->purge_expired(400));
  EXPECT_FALSE(*storage->find_ticket("c"));
}

TEST_P(StorageTable, ReleasesAreAddedOnceListedNewestFirstAndRemovedWithTheirTickets) {
  const auto id = account("steve");
  auto first = release("1.0", false);
  ASSERT_EQ(storage->add_release(first), true);
  EXPECT_EQ(storage->add_release(first), false);
  auto second = release("2.0", true);
  // Later than the 2000 that release() sets, so that newest first has one definite order.
  second.added_at = 2500;
  ASSERT_EQ(storage->add_release(second), true);
  auto listed = storage->list_releases();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ((*listed)[0].version, "2.0");
  ASSERT_TRUE((*listed)[0].protection);
  EXPECT_EQ((*listed)[0].protection->size, 5U);
  EXPECT_EQ((*listed)[0].client.sha256, second.client.sha256);
  EXPECT_EQ((*listed)[0].client.stored_path, second.client.stored_path);
  EXPECT_FALSE((*listed)[1].protection);

  ASSERT_TRUE(storage->store_login_token("t", id, 5000));
  ASSERT_TRUE(storage->exchange_token_for_tickets("t", 100, {{"c", 0, "2.0", FileKind::Client, "", 5000}}));
  EXPECT_EQ(storage->remove_release("2.0"), true);
  // A second removal answers false instead of failing.
  EXPECT_EQ(storage->remove_release("2.0"), false);
  EXPECT_FALSE(*storage->find_release("2.0"));
  EXPECT_FALSE(*storage->find_ticket("c"));
  EXPECT_TRUE(*storage->find_release("1.0"));
  if (storage->keeps_file_contents()) {
    // Contents no release names any more go with the release.
    EXPECT_EQ(storage->has_blob(second.protection->sha256), false);
    EXPECT_EQ(storage->has_blob(first.client.sha256), true);
  }
}

TEST_P(StorageTable, LaunchersAreAddedOncePerPlatformAndTheirContentsStayWhileAnythingNamesThem) {
  // The Linux launcher has the very bytes of the release's jar; the stored
  // contents go only when neither names them any more.
  const auto jar = release("1.0", false);
  ASSERT_EQ(storage->add_release(jar), true);
  const std::string exe_bytes(7, 'w');
  const std::string exe_sha = sha256_hex(std::string_view(exe_bytes));
  // Just the Windows bytes need storing; release() has already stored the jar's bytes, which the
  // Linux launcher reuses.
  if (storage->keeps_file_contents()) {
    ASSERT_TRUE(store(*storage, exe_bytes, exe_sha));
  }
  // An empty prefix means that the database holds the contents, and the launchers below then carry
  // an empty path instead of a file name.
  const std::string stored = storage->keeps_file_contents() ? "" : "launchers/";
  const server::Launcher on_linux{
      "linux-x86_64",  "1.2.6",           "kelo", stored.empty() ? "" : stored + jar.client.sha256,
      jar.client.size, jar.client.sha256, 4000};
  const server::Launcher on_windows{"windows-x86_64", "1.2.6", "kelo.exe", stored.empty() ? "" : stored + exe_sha, 7,
                                    exe_sha,          4100};
  ASSERT_EQ(storage->add_launcher(on_linux), true);
  EXPECT_EQ(storage->add_launcher(on_linux), false);
  ASSERT_EQ(storage->add_launcher(on_windows), true);  // the same version for another platform
  // The copy keeps the digest and changes version and time, so the same contents now have three
  // names: the release and two Linux launchers.
  auto older = on_linux;
  older.version = "1.2.5";
  older.added_at = 3000;
  ASSERT_EQ(storage->add_launcher(older), true);
  auto listed = storage->list_launchers();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3U);
  const auto same = [](const server::Launcher& a, const server::Launcher& b) {
    return a.platform == b.platform && a.version == b.version && a.filename == b.filename &&
           a.stored_path == b.stored_path && a.size == b.size && a.sha256 == b.sha256 && a.added_at == b.added_at;
  };
  // The Windows launcher is the newest at 4100 and still comes last: the list is ordered by
  // platform first, and by newest first within a platform.
  EXPECT_TRUE(same((*listed)[0], on_linux));
  EXPECT_TRUE(same((*listed)[1], older));
  EXPECT_TRUE(same((*listed)[2], on_windows));

  EXPECT_EQ(storage->remove_release("1.0"), true);
  EXPECT_EQ(storage->remove_launcher("linux-x86_64", "1.2.6"), true);
  EXPECT_EQ(storage->remove_launcher("linux-x86_64", "1.2.6"), false);
  // Version 1.2.5 exists for Linux alone, so removal must match platform and version together.
  EXPECT_EQ(storage->remove_launcher("windows-x86_64", "1.2.5"), false);
  if (storage->keeps_file_contents()) {
    EXPECT_EQ(storage->has_blob(jar.client.sha256), true);  // 1.2.5 names it
  }
  EXPECT_EQ(storage->remove_launcher("linux-x86_64", "1.2.5"), true);
  EXPECT_EQ(storage->remove_launcher("windows-x86_64", "1.2.6"), true);
  if (storage->keeps_file_contents()) {
    // The last name for these bytes has just gone, and the contents must go with it.
    EXPECT_EQ(storage->has_blob(jar.client.sha256), false);
    EXPECT_EQ(storage->has_blob(exe_sha), false);
  }
  EXPECT_EQ(storage->list_launchers().value().size(), 0U);
}

// Two servers at once: every step that must be atomic holds.
TEST_P(StorageTable, RacingServersClaimANameOnceSpendTokensTicketsAndBucketsOnce) {
  auto other = open();
  ASSERT_TRUE(other);
  const auto id = account("steve");
  ASSERT_TRUE(storage->add_release(release("1.0", false)));
  // The threads spend t0 to t4; the other three stay unspent.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(storage->store_login_token("t" + std::to_string(i), id, 5000));
  ASSERT_TRUE(storage->store_login_token("for-ticket", id, 5000));
  // The trailing 4 is the number of uses the ticket allows, which the count of valid uses below
  // must match.
  ASSERT_TRUE(
      storage->exchange_token_for_tickets("for-ticket", 100, {{"ticket", 0, "1.0", FileKind::Client, "", 5000, 4}}));
  std::atomic<int> created{0};
  std::atomic<int> spent{0};
  std::atomic<int> uses{0};
  std::atomic<int> taken{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  // Eight threads with five rounds make 40 tries at each step, far more than any of them may
  // grant. Odd and even threads use different storage objects, so a lock inside one object would
  // not be enough to pass.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Storage& s = t % 2 == 0 ? *storage : *other;
      for (int round = 0; round < 5; ++round) {
        // The spelling alternates, so the rule that names are unique ignoring case is raced too,
        // not just exact equality.
        auto c = s.create_account(round % 2 == 0 ? "Racer" : "rACER", "h", 1);
        auto x = s.exchange_token_for_tickets("t" + std::to_string(round), 100, {});
        auto u = s.use_ticket("ticket", 100);
        // Every call passes the same time, so nothing is refilled between them and the bucket
        // gives out exactly its 10.
        auto b = s.take_token("login 10.0.0.1", 10, 0.001, 100);
        if (!c || !x || !u || !b) {
          // Counted instead of asserted in the thread. The total must be 0, so servers that
          // collide have to wait or retry inside the storage and not report a busy database.
          ++errors;
          continue;
        }
        created += *c ? 1 : 0;
        spent += x->state == TokenState::Valid ? 1 : 0;
        uses += u->state == server::TicketState::Valid ? 1 : 0;
        taken += *b ? 1 : 0;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(created.load(), 1);
  // Each of the five tokens is tried by eight threads and may succeed once.
  EXPECT_EQ(spent.load(), 5);
  EXPECT_EQ(uses.load(), 4);
  EXPECT_EQ(taken.load(), 10);
}

// An operator ending an account's sessions (a logout, a new password) while a
// server spends its tokens: neither side fails (no lock waits for one the
// other holds), and no ticket bought before the end survives it.
TEST_P(StorageTable, SessionsEndWhileAnotherServerSpendsTokens) {
  auto other = open();
  ASSERT_TRUE(other);
  const auto id = account("steve");
  ASSERT_TRUE(storage->add_release(release("1.0", false)));
  constexpr int TOKENS = 200;
  for (int i = 0; i < TOKENS; ++i) ASSERT_TRUE(storage->store_login_token("t" + std::to_string(i), id, 5000));
  std::atomic<int> finished{0};  // exchanges that returned
  std::vector<std::atomic<bool>> bought(TOKENS);
  std::atomic<int> errors{0};
  std::atomic<int> endings{0};
  std::thread spender([&] {
    for (int i = 0; i < TOKENS; ++i) {
      auto x = storage->exchange_token_for_tickets(
          "t" + std::to_string(i), 100, {{"k" + std::to_string(i), 0, "1.0", FileKind::Client, "", 5000, 4}});
      if (!x) ++errors;
      bought[static_cast<std::size_t>(i)] = x && x->state == TokenState::Valid;
      ++finished;
    }
  });
  for (int round = 0; round < 10'000 && finished.load() < TOKENS; ++round) {
    const int before = finished.load();
    // A logout, or a new password, which ends the sessions too.
    if (round % 2 == 0) {
      auto ended = other->end_sessions("steve");
      if (!ended || !*ended) {
        ++errors;
        continue;
      }
    } else if (other->set_password_hash("steve", "h" + std::to_string(round)) != true) {
      ++errors;
      continue;
    }
    ++endings;
    for (int i = 0; i < before; ++i) {
      if (bought[static_cast<std::size_t>(i)]) {
        EXPECT_FALSE(*other->find_ticket("k" + std::to_string(i))) << i;
      }
    }
  }
  spender.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_GT(endings.load(), 0);
  ASSERT_TRUE(other->end_sessions("steve"));
  for (int i = 0; i < TOKENS; ++i) EXPECT_FALSE(*storage->find_ticket("k" + std::to_string(i)));
}

// Parallel guesses from one address, landing on two servers: at most five
// reach the password check, and the lock they earn holds on both.
TEST_P(StorageTable, LoginAttemptsAreReservedAndCountedAcrossServers) {
  using server::AttemptVerdict;
  auto other = open();
  ASSERT_TRUE(other);
  const auto id = account("steve");
  const server::LoginRules rules;
  // One slot per thread, sized before the threads start, so they write results without a lock and
  // without the vector moving.
  std::vector<server::LoginAttempt> attempts(12);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < attempts.size(); ++t) {
    threads.emplace_back([&, t] {
      auto a = (t % 2 == 0 ? *storage : *other).reserve_login_attempt(id, "10.0.0.1", 100, rules);
      if (a) attempts[t] = *a;
    });
  }
  for (auto& t : threads) t.join();
  int proceeded = 0;
  int locks = 0;
  for (std::size_t t = 0; t < attempts.size(); ++t) {
    if (attempts[t].verdict != AttemptVerdict::Proceed) {
      // Those past the limit are turned away as crowded, not as locked: no attempt has been
      // finished yet, so no failure has been counted.
      EXPECT_EQ(attempts[t].verdict, AttemptVerdict::Crowded);
      continue;
    }
    ++proceeded;
    auto finished =
        (t % 2 == 0 ? *other : *storage).finish_login_attempt(attempts[t].id, id, "10.0.0.1", false, 101, rules);
    ASSERT_TRUE(finished) << finished.error();
    locks += finished->source_now_locked ? 1 : 0;
  }
  EXPECT_EQ(proceeded, 5);
  // Of the five failures, just the one that completes the count reports the lock, so a caller
  // acting on that flag does so once.
  EXPECT_EQ(locks, 1);
  EXPECT_EQ(other->reserve_login_attempt(id, "10.0.0.1", 102, rules)->verdict, AttemptVerdict::SourceLocked);
  EXPECT_EQ(storage->reserve_login_attempt(id, "10.0.0.1", 102, rules)->verdict, AttemptVerdict::SourceLocked);
  // The lock belongs to the source: the same account can still be tried from another one.
  EXPECT_EQ(storage->reserve_login_attempt(id, "10.0.0.2", 102, rules)->verdict, AttemptVerdict::Proceed);
  // The account was not banned. Lifting a ban also clears the login locks, as the next reservation
  // from the locked source shows.
  ASSERT_EQ(other->set_banned("steve", false), true);
  EXPECT_EQ(storage->reserve_login_attempt(id, "10.0.0.1", 102, rules)->verdict, AttemptVerdict::Proceed);
}

// Failures that land at once on two servers all count: the account's own
// count from fifty sources locks it exactly once, and so do a name's
// failures whose first ones find no row yet.
TEST_P(StorageTable, FailuresAtOnceOnTwoServersAllCount) {
  auto other = open();
  ASSERT_TRUE(other);
  const auto id = account("steve");
  const server::LoginRules rules;  // 50 per account
  constexpr int SOURCES = 50;
  std::vector<server::LoginAttempt> attempts(SOURCES);
  for (int i = 0; i < SOURCES; ++i) {
    auto a = storage->reserve_login_attempt(id, "10.0.1." + std::to_string(i), 100, rules);
    ASSERT_TRUE(a) << a.error();
    ASSERT_EQ(a->verdict, server::AttemptVerdict::Proceed) << i;
    attempts[static_cast<std::size_t>(i)] = *a;
  }
  std::atomic<int> account_locks{0};
  std::atomic<int> name_locks{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t) {
    threads.emplace_back([&, t] {
      Storage& s = t % 2 == 0 ? *storage : *other;
      for (int i = t; i < SOURCES; i += 10) {
        auto finished = s.finish_login_attempt(attempts[static_cast<std::size_t>(i)].id, id,
                                               "10.0.1." + std::to_string(i), false, 101, rules);
        auto struck = s.strike("nobody ghost 10.0.0.1", 101, SOURCES, 900, true);
        if (!finished || !struck) {
          ++errors;
          continue;
        }
        account_locks += finished->account_now_locked ? 1 : 0;
        name_locks += *struck ? 1 : 0;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(account_locks.load(), 1);
  EXPECT_EQ(name_locks.load(), 1);  // the fiftieth failure, and only it, locks
  EXPECT_EQ(other->reserve_login_attempt(id, "10.0.2.1", 102, rules)->verdict, server::AttemptVerdict::AccountLocked);
}

TEST_P(StorageTable, FailuresForANameWithoutAnAccountLockAndAreForgotten) {
  auto other = open();
  ASSERT_TRUE(other);
  // With `add` false a row asks about the lock without counting a failure; `locked` is the answer
  // expected after the row.
  struct Row {
    const char* what;
    std::int64_t at;
    bool add;
    bool locked;
  };
  // Five failures, each within 900 s of the one before, lock for 900 s; a
  // failure 900 s after the one before starts the count again.
  const Row rows[] = {
      {"1st", 100, true, false},        {"2nd", 200, true, false},           {"3rd, 900 s later", 1100, true, false},
      {"4th", 1200, true, false},       {"5th", 1300, true, false},          {"6th", 1400, true, false},
      {"7th locks", 1500, true, true},  {"still locked", 2399, false, true}, {"open again", 2400, false, false},
      {"1st again", 2400, true, false},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    // The rows alternate between the two storages, so the count is right just when both read and
    // write the same record.
    auto locked = (i % 2 == 0 ? *storage : *other).strike("nobody ghost 10.0.0.1", row.at, 5, 900, row.add);
    ASSERT_TRUE(locked) << locked.error();
    EXPECT_EQ(*locked, row.locked);
  }
  // Another source's count is its own; the purge forgets a count whose window ended.
  EXPECT_EQ(storage->strike("nobody ghost 10.0.0.2", 2400, 5, 900, false), false);
  // With a limit of 1 a single failure locks at once, from 2400 until 3300.
  ASSERT_TRUE(storage->strike("nobody ghost 10.0.0.2", 2400, 1, 900, true).value_or(false));
  ASSERT_TRUE(storage->purge_expired(3299));
  EXPECT_EQ(other->strike("nobody ghost 10.0.0.2", 3299, 1, 900, false), true);
  ASSERT_TRUE(storage->purge_expired(3300));
  // Asked for 3299, when the lock would still hold if its record were there. The answer false
  // therefore proves that the purge at 3300 deleted it, not that time ran out.
  EXPECT_EQ(other->strike("nobody ghost 10.0.0.2", 3299, 1, 900, false), false);
}

TEST_P(StorageTable, FileContentsAreStoredByDigestInChunksAndCheckedOnTheWayIn) {
  if (!storage->keeps_file_contents()) {
    // This tests the expected itself, so the call must fail with an error; a plain answer of false
    // would not pass.
    EXPECT_FALSE(storage->has_blob(std::string(64, '0')));  // the embedded backend keeps files on disk
    return;
  }
  // Two and a half chunks, fed in uneven pieces.
  const std::string bytes = make_random(server::BLOB_CHUNK_BYTES * 5 / 2);
  const std::string digest = sha256_hex(std::string_view(bytes));
  // One byte is dropped and the declared size follows the shorter string, so the digest alone is
  // wrong. The store must fail and leave no blob behind under that digest.
  auto bad = store(*storage, bytes.substr(1), digest);
  EXPECT_FALSE(bad);
  EXPECT_EQ(storage->has_blob(digest), false);
  auto other = open();
  // Two servers store the same contents at once, in pieces of different sizes. Both must report
  // success, whichever is first, and the result must be one intact blob.
  std::thread racer([&] { EXPECT_TRUE(store(*other, bytes, digest, 65536)); });
  EXPECT_TRUE(store(*storage, bytes, digest));
  racer.join();
  std::string back;
  std::size_t pieces = 0;
  ASSERT_TRUE(storage->read_blob(digest, [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
    back.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    ++pieces;
    return {};
  }));
  // Reading gives one piece per stored chunk, two full and one half, however unevenly the bytes
  // were fed in.
  EXPECT_EQ(pieces, 3U);
  // Compared as a bool, so a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(back == bytes);
  EXPECT_FALSE(storage->read_blob(std::string(64, 'f'), [](auto) -> std::expected<void, std::string> { return {}; }));
  // A reader that stops leaves the connection fit for the next call.
  auto stopped = storage->read_blob(
      digest, [](auto) -> std::expected<void, std::string> { return std::unexpected(std::string("disk full")); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "disk full");
  // Repeated, so that results left unread on a connection would show up in one of these calls.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(storage->has_blob(digest), true);
}

// The operator's account tasks and what each does to the account's sessions:
// a new password and a logout end every token and ticket, a rename keeps
// them. Each row starts from an account with one open token and one ticket.
TEST_P(StorageTable, PasswordLogoutAndRenameActOnTheAccountsSessions) {
  using server::RenameResult;
  ASSERT_TRUE(storage->add_release(release("1.0", false)));
  account("bob");
  const auto upper = [](std::string text) {
    for (auto& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
  };
  struct Row {
    const char* what;
    // Acts on the account named in the argument; gives its name after.
    std::function<std::string(Storage&, const std::string&)> act;
    bool sessions_end;
  };
  const Row table[] = {
      {"new password",
       [&](Storage& s, const std::string& name) {
         EXPECT_EQ(s.set_password_hash(upper(name), "new-hash"), true);
         EXPECT_EQ((*s.find_account(name))->password_hash, "new-hash");
         return name;
       },
       true},
      {"logout",
       [](Storage& s, const std::string& name) {
         auto ended = s.end_sessions(name);
         EXPECT_TRUE(ended && *ended);
         if (ended && *ended) {
           EXPECT_EQ((*ended)->login_tokens, 1);
           EXPECT_EQ((*ended)->download_tickets, 1);
         }
         EXPECT_EQ((*s.find_account(name))->password_hash, "hash-of-" + name);
         return name;
       },
       true},
      {"rename",
       [](Storage& s, const std::string& name) {
         EXPECT_EQ(s.rename_account(name, "BOB"), RenameResult::NameTaken);
         EXPECT_EQ(s.rename_account(name, "renamed_" + name), RenameResult::Renamed);
         return "renamed_" + name;
       },
       false},
      {"rename in case only",
       [&](Storage& s, const std::string& name) {
         EXPECT_EQ(s.rename_account(name, upper(name)), RenameResult::Renamed);
         return upper(name);
       },
       false},
  };
  int n = 0;
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    const std::string name = "user" + std::to_string(n++);
    const auto id = account(name);
    const std::string token = "token-" + name;
    const std::string ticket = "ticket-" + name;
    ASSERT_TRUE(storage->store_login_token("spent-" + name, id, 5000));
    ASSERT_EQ(
        storage->exchange_token_for_tickets("spent-" + name, 100, {{ticket, 0, "1.0", FileKind::Client, "", 5000, 4}})
            ->state,
        TokenState::Valid);
    ASSERT_TRUE(storage->store_login_token(token, id, 5000));
    const std::string after = row.act(*storage, name);
    auto found = storage->find_account(after);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->id, id);
    EXPECT_EQ((*found)->name, after);
    EXPECT_EQ(storage->use_ticket(ticket, 100)->state,
              row.sessions_end ? server::TicketState::Unknown : server::TicketState::Valid);
    EXPECT_EQ(storage->exchange_token_for_tickets(token, 100, {})->state,
              row.sessions_end ? TokenState::Unknown : TokenState::Valid);
  }
  EXPECT_EQ((*storage->find_account("bob"))->name, "bob");
  // Each task on a name nobody has.
  EXPECT_EQ(storage->set_password_hash("nobody", "h"), false);
  EXPECT_FALSE(*storage->end_sessions("nobody"));
  EXPECT_EQ(storage->rename_account("nobody", "somebody"), RenameResult::NoAccount);
  EXPECT_FALSE(*storage->remove_account("nobody"));
  EXPECT_FALSE(*storage->find_account("somebody"));
}

// A login records its time; the account's other fields stay as they were.
TEST_P(StorageTable, ALoginIsRemembered) {
  const auto id = account("steve");
  const server::LoginRules rules;
  EXPECT_EQ((*storage->find_account("steve"))->last_login_at, 0);
  for (const auto& [success, now, expected] : {std::tuple{false, 200, 0}, {true, 300, 300}, {false, 400, 300}}) {
    auto attempt = storage->reserve_login_attempt(id, "10.0.0.1", now, rules);
    ASSERT_TRUE(attempt);
    ASSERT_TRUE(storage->finish_login_attempt(attempt->id, id, "10.0.0.1", success, now, rules));
    EXPECT_EQ((*storage->find_account("steve"))->last_login_at, expected) << now;
  }
  EXPECT_EQ((*storage->find_account("steve"))->created_at, 1000);
}

// Erasing an account leaves no row that names it or an address it logged in
// from; its id is not given again, and a token it held buys nothing.
TEST_P(StorageTable, RemovingAnAccountLeavesNothingThatNamesIt) {
  ASSERT_TRUE(storage->add_release(release("1.0", false)));
  const auto bob = account("bob");
  const auto id = account("Steve");
  const server::LoginRules rules;
  ASSERT_TRUE(storage->store_login_token("bob-token", bob, 5000));
  ASSERT_TRUE(storage->store_login_token("steve-spent", id, 5000));
  ASSERT_EQ(
      storage
          ->exchange_token_for_tickets("steve-spent", 100, {{"steve-ticket", 0, "1.0", FileKind::Client, "", 5000, 4}})
          ->state,
      TokenState::Valid);
  ASSERT_TRUE(storage->store_login_token("steve-token", id, 5000));
  auto failed = storage->reserve_login_attempt(id, "203.0.113.7", 100, rules);
  ASSERT_TRUE(storage->finish_login_attempt(failed->id, id, "203.0.113.7", false, 100, rules));
  ASSERT_EQ(storage->reserve_login_attempt(id, "198.51.100.9", 100, rules)->verdict, server::AttemptVerdict::Proceed);
  // Rate entries: with one of its addresses or its name as a word of the key
  // (these go), and others that only look alike (these stay).
  for (const char* bucket : {"login 203.0.113.7", "register 198.51.100.9", "nobody-failures steve", "login 192.0.2.55",
                             "login 203.0.113.77", "nobody-failures steven"}) {
    ASSERT_EQ(storage->take_token(bucket, 10, 1, 100), true);
  }
  ASSERT_TRUE(storage->strike("nobody steve 192.0.2.1", 100, 5, 900, true));
  ASSERT_TRUE(storage->strike("nobody stevenson 192.0.2.1", 100, 5, 900, true));

  auto removed = storage->remove_account("STEVE");
  ASSERT_TRUE(removed && *removed) << (removed ? "" : removed.error());
  EXPECT_EQ((*removed)->login_tokens, 1);
  EXPECT_EQ((*removed)->download_tickets, 1);
  EXPECT_EQ((*removed)->login_records, 1);
  EXPECT_EQ((*removed)->login_attempts, 1);
  EXPECT_EQ((*removed)->rate_entries, 4);

  EXPECT_FALSE(*storage->find_account("steve"));
  EXPECT_FALSE(*storage->find_account_by_id(id));
  const std::vector<std::string> tables =
      rows(GetParam() == Backend::Sqlite ? "SELECT name FROM sqlite_master WHERE type = 'table'"
                                         : "SELECT tablename FROM pg_tables WHERE schemaname = 'public'");
  ASSERT_GE(tables.size(), 8U);
  for (const auto& table : tables) {
    for (const auto& row : rows("SELECT * FROM " + table)) {
      std::string words = " ";
      for (const char ch : row) words += ch == '|' || ch == ' ' ? ' ' : static_cast<char>(std::tolower(ch));
      words += " ";
      for (const char* what : {" steve ", " 203.0.113.7 ", " 198.51.100.9 "}) {
        EXPECT_EQ(words.find(what), std::string::npos) << table << ": " << row;
      }
    }
  }
  for (const char* table : {"login_tokens", "download_tickets", "login_sources", "login_attempts"}) {
    for (const auto& row : rows(std::string("SELECT account_id FROM ") + table)) {
      EXPECT_NE(row, std::to_string(id)) << table;
    }
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM rate_buckets"), std::vector<std::string>{"4"});
  EXPECT_EQ(storage->exchange_token_for_tickets("bob-token", 100, {})->state, TokenState::Valid);

  // The next account gets a new id, even when the erased one had the
  // highest; the erased token stays nobody's.
  const auto next = account("newcomer");
  EXPECT_GT(next, id);
  EXPECT_EQ(storage->exchange_token_for_tickets("steve-token", 100, {})->state, TokenState::Unknown);
  EXPECT_FALSE(storage->store_login_token("late-token", id, 5000));
}

// Tokens and tickets are checked against the account they were issued to: a
// row left by an account deleted by hand, with foreign keys off, is worth
// nothing to whoever holds its id next.
TEST_P(StorageTable, ATokenOrTicketIsOnlyEverItsOwnAccounts) {
  ASSERT_TRUE(storage->add_release(release("1.0", false)));
  const auto id = account("carol");
  ASSERT_TRUE(storage->store_login_token("spent", id, 5000));
  ASSERT_EQ(
      storage->exchange_token_for_tickets("spent", 100, {{"ticket", 0, "1.0", FileKind::Client, "", 5000, 4}})->state,
      TokenState::Valid);
  ASSERT_TRUE(storage->store_login_token("token", id, 5000));
  const std::string next_owner = GetParam() == Backend::Sqlite
                                     ? "INSERT INTO accounts (id, name, password_hash, created_at) VALUES "
                                     : "INSERT INTO accounts (id, name, password_hash, created_at) OVERRIDING "
                                       "SYSTEM VALUE VALUES ";
  without_foreign_keys("DELETE FROM accounts WHERE id = " + std::to_string(id) + "; " + next_owner + "(" +
                       std::to_string(id) + ", 'dave', 'h', 2000)");
  ASSERT_EQ((*storage->find_account_by_id(id))->name, "dave");
  EXPECT_EQ(storage->use_ticket("ticket", 100)->state, server::TicketState::Unknown);
  EXPECT_FALSE(*storage->find_ticket("ticket"));
  auto spent =
      storage->exchange_token_for_tickets("token", 100, {{"new-ticket", 0, "1.0", FileKind::Client, "", 5000, 4}});
  ASSERT_TRUE(spent);
  EXPECT_EQ(spent->state, TokenState::Unknown);
  EXPECT_FALSE(*storage->find_ticket("new-ticket"));
  // Dave's own token works.
  ASSERT_TRUE(storage->store_login_token("dave-token", id, 5000));
  EXPECT_EQ(storage->exchange_token_for_tickets("dave-token", 100, {})->state, TokenState::Valid);
}

// Listing by part of the name among many accounts: the text matches itself
// only (LIKE's wildcards and escape included), ignoring case; the limit
// keeps the first by name.
TEST_P(StorageTable, AccountsAreFoundByPartOfTheirNameAmongMany) {
  const std::string many =
      "INSERT INTO accounts (name, password_hash, created_at) SELECT 'pl' || " +
      std::string(GetParam() == Backend::Sqlite
                      ? "printf('%06d', i), 'h', 1000 FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                        "FROM n WHERE i < 100000) SELECT i FROM n)"
                      : "lpad(i::text, 6, '0'), 'h', 1000 FROM generate_series(1, 100000) AS i");
  if (GetParam() == Backend::Sqlite) {
    rows("BEGIN; " + many + "; COMMIT");
  } else {
    ASSERT_TRUE(db->exec(many));
  }
  for (const char* name : {"a_b1", "axb1", "Ab_2", "100%real", "50x", "back\\slash", "backxslash"}) {
    ASSERT_EQ(storage->create_account(name, "h", 1000), true) << name;
  }
  struct Row {
    std::string match;
    std::int64_t limit;
    std::vector<std::string> names;  // or, when empty, the count below
    std::size_t count;
  };
  const Row table[] = {
      {"_b", 0, {"a_b1"}, 0},
      {"B_", 0, {"Ab_2"}, 0},
      {"0%", 0, {"100%real"}, 0},
      {"\\", 0, {"back\\slash"}, 0},
      {"PL09999",
       0,
       {"pl099990", "pl099991", "pl099992", "pl099993", "pl099994", "pl099995", "pl099996", "pl099997", "pl099998",
        "pl099999"},
       0},
      {"pl0999", 3, {"pl099900", "pl099901", "pl099902"}, 0},
      {"", 2, {"100%real", "50x"}, 0},
      {"nobody", 0, {}, 0},
      {"pl", 0, {}, 100000},
      {"", 0, {}, 100007},
  };
  for (const auto& row : table) {
    SCOPED_TRACE("match \"" + row.match + "\" limit " + std::to_string(row.limit));
    auto found = storage->search_accounts(row.match, row.limit);
    ASSERT_TRUE(found) << found.error();
    if (row.count > 0) {
      EXPECT_EQ(found->size(), row.count);
      continue;
    }
    std::vector<std::string> names;
    for (const auto& a : *found) names.push_back(a.name);
    EXPECT_EQ(names, row.names);
  }
  auto everyone = storage->list_accounts();
  ASSERT_TRUE(everyone);
  EXPECT_EQ(everyone->size(), 100007U);
}

// A database of the previous schema, with rows hand-made DELETEs left behind
// (carol's, whose id dave got, and those of an id nobody has): every account
// is kept as it was, tokens and tickets of existing accounts keep working,
// rows that name no account go, and ids go on past the highest.
TEST(SqliteSchema, TheUpgradeKeepsEveryAccountAndDropsRowsOfNoAccount) {
  TempDir temp;
  const auto file = temp / "kelo.db";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    const std::string dump = read_file(std::filesystem::path(KELO_SOURCE_DIR) / "tests/server/data/accounts-v4.sql") +
                             "INSERT INTO login_tokens VALUES ('token-of-nobody', 99, 4102444800);"
                             "INSERT INTO download_tickets VALUES ('ticket-of-nobody', 99, '1.21.11', 'client', '', "
                             "4102444800, 4);"
                             "INSERT INTO login_sources VALUES (99, '192.0.2.1', 1, 1, 0, 0, 4102444800);";
    ASSERT_EQ(sqlite3_exec(raw, dump.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  auto opened = server::open_sqlite_storage(file);
  ASSERT_TRUE(opened) << opened.error();
  Storage& storage = **opened;
  auto accounts = storage.list_accounts();
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 3U);
  struct Kept {
    std::int64_t id;
    const char* name;
    bool banned;
  };
  const Kept kept[] = {{1, "alice", false}, {2, "bob", true}, {3, "dave", false}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& a = (*accounts)[i];
    EXPECT_EQ(a.id, kept[i].id);
    EXPECT_EQ(a.name, kept[i].name);
    EXPECT_EQ(a.banned, kept[i].banned);
    EXPECT_TRUE(a.password_hash.starts_with("$argon2id$")) << a.password_hash;
    EXPECT_GT(a.created_at, 1'700'000'000);
    EXPECT_EQ(a.last_login_at, 0);
  }
  // Alice's token and ticket of before still work; the rows of an id nobody
  // has are gone.
  EXPECT_EQ(storage.use_ticket("ticket-of-alice", 100)->state, server::TicketState::Valid);
  EXPECT_EQ(storage.exchange_token_for_tickets("token-of-alice", 100, {})->state, TokenState::Valid);
  EXPECT_EQ(storage.exchange_token_for_tickets("token-of-nobody", 100, {})->state, TokenState::Unknown);
  EXPECT_FALSE(*storage.find_ticket("ticket-of-nobody"));
  // Ids go on past the highest, and never back to an erased one.
  ASSERT_TRUE(storage.remove_account("dave").value());
  ASSERT_EQ(storage.create_account("erin", "h", 2000), true);
  EXPECT_EQ((*storage.find_account("erin"))->id, 4);
  ASSERT_EQ(storage.create_account("frank", "h", 2000), true);
  EXPECT_EQ((*storage.find_account("frank"))->id, 5);
  // Foreign keys hold from now on: an account's rows go with it.
  ASSERT_TRUE(storage.store_login_token("erin-token", 4, 5000));
  ASSERT_TRUE(storage.remove_account("erin").value());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  int problems = 0;
  EXPECT_EQ(sqlite3_exec(
                raw, "PRAGMA foreign_key_check",
                [](void* n, int, char**, char**) { return ++*static_cast<int*>(n), 0; }, &problems, nullptr),
            SQLITE_OK);
  EXPECT_EQ(problems, 0);
  int orphans = -1;
  EXPECT_EQ(sqlite3_exec(
                raw, "SELECT COUNT(*) FROM login_sources WHERE account_id NOT IN (SELECT id FROM accounts)",
                [](void* n, int, char** cells, char**) { return *static_cast<int*>(n) = std::atoi(cells[0]), 0; },
                &orphans, nullptr),
            SQLITE_OK);
  EXPECT_EQ(orphans, 0);
  sqlite3_close(raw);
}

// A launcher's share of players is kept, changed and bounded by the
// database; builds published before shares existed are offered to everyone.
TEST_P(StorageTable, ALaunchersRolloutIsKeptChangedAndUpgradedToEveryone) {
  const std::string sha = std::string(64, 'c');
  if (storage->keeps_file_contents()) {
    ASSERT_TRUE(store(*storage, "bytes", sha256_hex(std::string_view("bytes"))));
  }
  const std::string digest = storage->keeps_file_contents() ? sha256_hex(std::string_view("bytes")) : sha;
  const std::string stored = storage->keeps_file_contents() ? "" : "launchers/" + digest;
  ASSERT_EQ(storage->add_launcher({"linux-x86_64", "1.2.6", "kelo", stored, 5, digest, 4000, 30}), true);
  ASSERT_EQ(storage->add_launcher({"linux-x86_64", "1.2.5", "kelo", stored, 5, digest, 3000}), true);
  const auto shares = [&] {
    std::vector<int> out;
    const auto listed = storage->list_launchers();
    EXPECT_TRUE(listed) << listed.error();
    for (const auto& l : listed.value_or(std::vector<server::Launcher>{})) out.push_back(l.rollout);
    return out;
  };
  EXPECT_EQ(shares(), (std::vector<int>{30, 100}));
  EXPECT_EQ(storage->set_launcher_rollout("linux-x86_64", "1.2.6", 0), true);
  EXPECT_EQ(storage->set_launcher_rollout("windows-x86_64", "1.2.6", 50), false);
  EXPECT_FALSE(storage->set_launcher_rollout("linux-x86_64", "1.2.6", 101));
  EXPECT_FALSE(storage->add_launcher({"linux-x86_64", "1.2.7", "kelo", stored, 5, digest, 5000, -1}));
  EXPECT_EQ(shares(), (std::vector<int>{0, 100}));

  // Back to the schema before shares: the upgrade offers every build to all.
  storage.reset();
  if (GetParam() == Backend::Sqlite) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((temp / "kelo.db").c_str(), &raw), SQLITE_OK);
    const std::string back = "ALTER TABLE launchers DROP COLUMN rollout; PRAGMA user_version = " +
                             std::to_string(server::SQLITE_SCHEMA_VERSION - 1);
    ASSERT_EQ(sqlite3_exec(raw, back.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  } else {
    ASSERT_TRUE(db->exec("ALTER TABLE launchers DROP COLUMN rollout; UPDATE kelo_schema SET version = " +
                         std::to_string(server::POSTGRES_SCHEMA_VERSION - 1)));
  }
  storage = open();
  ASSERT_TRUE(storage);
  EXPECT_EQ(shares(), (std::vector<int>{100, 100}));
}

TEST_P(StorageTable, ANewerSchemaIsRefused) {
  // The fixture's own connection is closed first, so that the version is changed with no storage
  // open. TearDown can reset the empty pointer again without harm.
  storage.reset();
  if (GetParam() == Backend::Sqlite) {
    auto db_file = server::open_sqlite_storage(temp / "kelo.db");
    ASSERT_TRUE(db_file);
    // The arrow reaches the unique_ptr inside the expected, so this closes the storage and the
    // file is free for the raw connection.
    db_file->reset();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((temp / "kelo.db").c_str(), &raw), SQLITE_OK);
    // SQLite keeps user_version in the database file and leaves its meaning to the application;
    // the storage reads its schema version from there.
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    auto refused = server::open_sqlite_storage(temp / "kelo.db");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("schema version 99"), std::string::npos) << refused.error();
    return;
  }
  // PostgreSQL has no such field in the database, so the version is a row in a table of its own.
  ASSERT_TRUE(db->exec("UPDATE kelo_schema SET version = 99"));
  auto refused = server::open_postgres_storage(db->uri());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("schema version 99"), std::string::npos) << refused.error();
  // The password of a URI never shows in a message.
  EXPECT_EQ(server::redacted_postgres_url("postgresql://kelo:s3cret@db:5432/kelo"),
            "postgresql://kelo:***@db:5432/kelo");
}

// A database restart ends the connections the pool keeps: the next request
// gets a new connection instead of an error.
// A database of the schema before account stamps, with an open token and
// ticket: after the upgrade both still work (they take their account's
// stamp), and each account has a stamp of its own.
TEST(PostgresSchema, TheUpgradeStampsTheTokensAndTicketsOfBefore) {
  TestDatabase db;
  ASSERT_TRUE(db.ok()) << db.error();
  {
    auto fresh = server::open_postgres_storage(db.uri());
    ASSERT_TRUE(fresh) << fresh.error();
  }
  // Back to that schema, then rows as it kept them.
  ASSERT_TRUE(db.exec(
      "ALTER TABLE accounts DROP COLUMN last_login_at, DROP COLUMN stamp; "
      "ALTER TABLE login_tokens DROP COLUMN account_stamp; ALTER TABLE download_tickets DROP COLUMN account_stamp; "
      "ALTER TABLE launchers DROP COLUMN rollout; "
      "UPDATE kelo_schema SET version = 3; "
      "INSERT INTO accounts (name, password_hash, created_at) VALUES ('alice', 'h', 1000), ('bob', 'h', 1000); "
      "INSERT INTO blobs VALUES ('" +
      std::string(64, 'a') +
      "', 10, 'release', 1000); "
      "INSERT INTO releases VALUES ('1.0', 1000); "
      "INSERT INTO release_files VALUES ('1.0', 'client', 'kelo-1.0.jar', 10, '" +
      std::string(64, 'a') +
      "', 1000); "
      "INSERT INTO login_tokens SELECT 'token', id, 5000 FROM accounts WHERE name = 'alice'; "
      "INSERT INTO download_tickets SELECT 'ticket', id, '1.0', 'client', '', 5000, 4 FROM accounts "
      "WHERE name = 'alice'"));
  auto opened = server::open_postgres_storage(db.uri());
  ASSERT_TRUE(opened) << opened.error();
  Storage& storage = **opened;
  EXPECT_EQ(storage.use_ticket("ticket", 100)->state, server::TicketState::Valid);
  auto spent = storage.exchange_token_for_tickets("token", 100, {});
  ASSERT_TRUE(spent);
  EXPECT_EQ(spent->state, TokenState::Valid);
  EXPECT_EQ(spent->account_id, (*storage.find_account("alice"))->id);
  EXPECT_EQ((*storage.find_account("bob"))->last_login_at, 0);
  PGconn* conn = PQconnectdb(db.uri().c_str());
  PGresult* stamps = PQexec(conn, "SELECT COUNT(DISTINCT stamp), MIN(length(stamp)) FROM accounts");
  ASSERT_EQ(PQresultStatus(stamps), PGRES_TUPLES_OK) << PQresultErrorMessage(stamps);
  EXPECT_EQ(std::string(PQgetvalue(stamps, 0, 0)), "2");
  EXPECT_EQ(std::string(PQgetvalue(stamps, 0, 1)), "32");
  PQclear(stamps);
  PQfinish(conn);
}

// A database restart ends the connections the pool keeps: the next request
// gets a new connection instead of an error.
TEST(PostgresPool, ConnectionsTheDatabaseEndedAreReplacedNotReported) {
  TestDatabase db;
  ASSERT_TRUE(db.ok()) << db.error();
  auto storage = server::open_postgres_storage(db.uri());
  ASSERT_TRUE(storage) << storage.error();
  // Besides making the row, this call uses a connection, which the pool keeps and the test then
  // breaks.
  ASSERT_EQ((*storage)->create_account("pooled", "hash", 1000), true);
  // As a restart does; the call waits until the ended backends are gone.
  ASSERT_TRUE(
      db.exec("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
              "WHERE datname = current_database() AND pid <> pg_backend_pid()"));
  for (int i = 0; i < 3; ++i) {
    auto found = (*storage)->find_account("pooled");
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
  }
}

// A connection whose backend stops answering costs a call its deadline, not
// more; the pool then drops it and the next call gets a fresh one.
TEST(PostgresPool, ASilentConnectionFailsTheCallAtItsDeadlineAndIsReplaced) {
  TestDatabase db;
  ASSERT_TRUE(db.ok()) << db.error();
  auto storage = server::open_postgres_storage(db.uri());
  ASSERT_TRUE(storage) << storage.error();
  ASSERT_EQ((*storage)->create_account("pooled", "hash", 1000), true);
  // A separate connection that does not come from the pool, so it stays usable. PQfinish must run
  // even after a failed connect, which the deleter takes care of.
  std::unique_ptr<PGconn, decltype(&PQfinish)> admin(PQconnectdb(db.uri().c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(admin.get()), CONNECTION_OK);
  std::unique_ptr<PGresult, decltype(&PQclear)> rows(
      PQexec(
          admin.get(),
          "SELECT pid FROM pg_stat_activity WHERE application_name = 'kelo-server' AND datname = current_database()"),
      &PQclear);
  ASSERT_EQ(PQntuples(rows.get()), 1);  // the pool's one connection, idle
  const pid_t backend = std::stoi(PQgetvalue(rows.get(), 0, 0));
  // A stopped process keeps its socket open but never answers, so the client sees silence, not a
  // closed connection. This works just when the database server runs on this machine and the tests
  // may signal its processes.
  ASSERT_EQ(kill(backend, SIGSTOP), 0);
  // A failed ASSERT returns from the test at once, so the backend is woken by a destructor. It is
  // declared after db and is therefore destroyed first; the backend runs again before the database
  // is given up.
  struct Continue {
    pid_t pid;
    ~Continue() { kill(pid, SIGCONT); }
  } always_continue{backend};

  {
    // No call takes the deadline as an argument: it holds for the storage calls made while this
    // object lives, and ends with the block.
    const server::StorageDeadline deadline(server::DeadlineClock::now() + std::chrono::seconds(2));
    const auto start = std::chrono::steady_clock::now();
    auto found = (*storage)->find_account("pooled");
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().find("did not answer in time"), std::string::npos) << found.error();
    // The lower bound shows that the call really waited for the two seconds instead of failing for
    // another reason; the upper one leaves room for a slow machine.
    EXPECT_GT(waited, 1.5);
    EXPECT_LT(waited, 3.5);
    // Once the deadline has passed, the request's further calls fail at once.
    const auto again = std::chrono::steady_clock::now();
    EXPECT_FALSE((*storage)->find_account("pooled"));
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(500));
  }
  // The old backend is still stopped at this point, so an answer can come from a new connection
  // alone.
  auto found = (*storage)->find_account("pooled");
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->has_value());
  EXPECT_TRUE((*storage)->ping());
}

// A server on SQLite moved into PostgreSQL while it keeps running: each run
// carries what changed since the last one, and says so.
TEST(Migrate, ARunAgainCarriesWhatChangedSinceAndSaysWhat) {
  TestDatabase db;
  ASSERT_TRUE(db.ok()) << db.error();
  TempDir temp;
  auto from = server::open_sqlite_storage(temp / "kelo.db");
  ASSERT_TRUE(from) << from.error();
  auto to = server::open_postgres_storage(db.uri());
  ASSERT_TRUE(to) << to.error();
  server::Storage& source = **from;
  server::Storage& target = **to;
  const auto release = [](const std::string& version, const std::string& contents) {
    server::Release r;
    r.version = version;
    r.added_at = 1000;
    r.client = {server::FileKind::Client,
                "kelo-" + version + ".jar",
                "releases/" + version + "/kelo.jar",
                contents.size(),
                sha256_hex(std::string_view(contents)),
                1000};
    return r;
  };
  // The files come from the old server's data directory; here, from memory.
  std::map<std::string, std::string> files;
  const server::CopyReleaseFile copy = [&](const std::string&,
                                           const server::ReleaseFile& f) -> std::expected<void, std::string> {
    const std::string& bytes = files.at(f.sha256);
    std::size_t at = 0;
    return target.store_blob(f.sha256, f.size, server::BlobKind::Release, 1000,
                             [&](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, std::string> {
                               const std::size_t n = std::min(buffer.size(), bytes.size() - at);
                               std::copy_n(bytes.data() + at, n, buffer.data());
                               at += n;
                               return n;
                             });
  };
  const auto publish = [&](const std::string& version) {
    const std::string contents = "jar of " + version;
    files[sha256_hex(std::string_view(contents))] = contents;
    ASSERT_EQ(source.add_release(release(version, contents)), true);
  };
  std::vector<std::string> copied_for;
  const server::CopyReleaseFile copy_and_note = [&](const std::string& owner, const server::ReleaseFile& f) {
    copied_for.push_back(owner);
    return copy(owner, f);
  };
  const auto publish_launcher = [&](const std::string& platform, const std::string& version) {
    const std::string contents = "launcher " + version + " for " + platform;
    const std::string sha256 = sha256_hex(std::string_view(contents));
    files[sha256] = contents;
    ASSERT_EQ(source.add_launcher({platform, version, "kelo", "launchers/" + sha256, contents.size(), sha256, 1000}),
              true);
  };
  ASSERT_EQ(source.create_account("alex", "hash-a1", 1000), true);
  ASSERT_EQ(source.create_account("blair", "hash-b1", 1000), true);
  ASSERT_EQ(source.set_banned("blair", true), true);
  publish("1.0");
  publish_launcher("linux-x86_64", "1.2.5");
  publish_launcher("linux-x86_64", "1.2.6");

  auto first = server::migrate(source, target, copy_and_note);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->launchers_added, (std::vector<std::string>{"1.2.5 linux-x86_64", "1.2.6 linux-x86_64"}));
  EXPECT_EQ(copied_for, (std::vector<std::string>{"release 1.0", "launcher 1.2.5 for linux-x86_64",
                                                  "launcher 1.2.6 for linux-x86_64"}));
  EXPECT_EQ(first->accounts_added, (std::vector<std::string>{"alex", "blair"}));
  EXPECT_EQ(first->banned, (std::vector<std::string>{"blair"}));
  EXPECT_EQ(first->releases_added, (std::vector<std::string>{"1.0"}));

  // Meanwhile on the old server: a password change, a ban and an unban, a
  // sign-up, a release withdrawn and another published. The new one had a
  // sign-up of its own.
  ASSERT_EQ(source.set_password_hash("alex", "hash-a2"), true);
  ASSERT_EQ(source.set_banned("alex", true), true);
  ASSERT_EQ(source.set_banned("blair", false), true);
  ASSERT_EQ(source.create_account("casey", "hash-c1", 2000), true);
  ASSERT_EQ(source.remove_release("1.0"), true);
  publish("1.1");
  ASSERT_EQ(source.remove_launcher("linux-x86_64", "1.2.5"), true);
  publish_launcher("windows-x86_64", "1.2.6");
  ASSERT_EQ(source.set_launcher_rollout("linux-x86_64", "1.2.6", 40), true);
  ASSERT_EQ(target.create_account("dana", "hash-d1", 2000), true);

  auto second = server::migrate(source, target, copy);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->accounts_added, (std::vector<std::string>{"casey"}));
  EXPECT_EQ(second->passwords_changed, (std::vector<std::string>{"alex"}));
  EXPECT_EQ(second->banned, (std::vector<std::string>{"alex"}));
  EXPECT_EQ(second->unbanned, (std::vector<std::string>{"blair"}));
  EXPECT_EQ(second->releases_added, (std::vector<std::string>{"1.1"}));
  EXPECT_EQ(second->releases_removed, (std::vector<std::string>{"1.0"}));
  const std::string text = second->text();
  EXPECT_NE(text.find("passwords changed (1): alex\n"), std::string::npos) << text;
  EXPECT_NE(text.find("releases withdrawn (1): 1.0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("launchers added (1): 1.2.6 windows-x86_64\n"), std::string::npos) << text;
  EXPECT_NE(text.find("launchers withdrawn (1): 1.2.5 linux-x86_64\n"), std::string::npos) << text;
  EXPECT_NE(text.find("launcher rollouts changed (1): 1.2.6 linux-x86_64 at 40 %\n"), std::string::npos) << text;

  auto alex = target.find_account("alex");
  ASSERT_TRUE(alex && *alex);
  EXPECT_EQ((*alex)->password_hash, "hash-a2");
  EXPECT_TRUE((*alex)->banned);
  auto blair = target.find_account("blair");
  ASSERT_TRUE(blair && *blair);
  EXPECT_FALSE((*blair)->banned);
  EXPECT_TRUE(target.find_account("dana").value().has_value());  // signed up on the new server: stays
  auto releases = target.list_releases();
  ASSERT_TRUE(releases);
  ASSERT_EQ(releases->size(), 1U);
  EXPECT_EQ(releases->front().version, "1.1");
  EXPECT_EQ(target.has_blob(sha256_hex(std::string_view("jar of 1.0"))), false);
  auto launchers = target.list_launchers();
  ASSERT_TRUE(launchers);
  ASSERT_EQ(launchers->size(), 2U);
  EXPECT_EQ((*launchers)[0].version + " " + (*launchers)[0].platform, "1.2.6 linux-x86_64");
  EXPECT_EQ((*launchers)[0].stored_path, "");  // the database holds the contents
  EXPECT_EQ((*launchers)[0].rollout, 40);
  EXPECT_EQ((*launchers)[1].rollout, 100);
  EXPECT_EQ((*launchers)[1].version + " " + (*launchers)[1].platform, "1.2.6 windows-x86_64");
  EXPECT_EQ(target.has_blob(sha256_hex(std::string_view("launcher 1.2.5 for linux-x86_64"))), false);
  EXPECT_EQ(target.has_blob(sha256_hex(std::string_view("launcher 1.2.6 for windows-x86_64"))), true);

  auto third = server::migrate(source, target, copy);
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(third->changed_nothing()) << third->text();
}

INSTANTIATE_TEST_SUITE_P(Backends, StorageTable, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const ::testing::TestParamInfo<Backend>& row) {
                           return row.param == Backend::Sqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace kelo::test
