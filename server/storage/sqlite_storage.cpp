#include "storage/sqlite_storage.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>
#include <utility>

#include "build_info.hpp"
#include "core/try.hpp"
#include "metrics/metrics.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "storage/deadline.hpp"
#include "storage/policy.hpp"

namespace kelo::server {
namespace {

// Each entry moves the schema from version (index) to version (index + 1).
constexpr std::array<std::string_view, SQLITE_SCHEMA_VERSION> MIGRATIONS{
    R"sql(
CREATE TABLE accounts (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL COLLATE NOCASE UNIQUE,
  password_hash TEXT NOT NULL,
  banned INTEGER NOT NULL DEFAULT 0,
  failed_logins INTEGER NOT NULL DEFAULT 0,
  locked_until INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE login_tokens (
  token_hash TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE INDEX login_tokens_expiry ON login_tokens(expires_at);
CREATE TABLE releases (
  version TEXT PRIMARY KEY,
  added_at INTEGER NOT NULL
);
CREATE TABLE release_files (
  version TEXT NOT NULL REFERENCES releases(version) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('client', 'protection')),
  filename TEXT NOT NULL,
  stored_path TEXT NOT NULL,
  size INTEGER NOT NULL CHECK (size > 0),
  sha256 TEXT NOT NULL,
  modified_at INTEGER NOT NULL,
  PRIMARY KEY (version, kind)
);
CREATE TABLE download_tickets (
  ticket_hash TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  version TEXT NOT NULL,
  kind TEXT NOT NULL,
  install_fp TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  FOREIGN KEY (version, kind) REFERENCES release_files(version, kind) ON DELETE CASCADE
);
CREATE INDEX download_tickets_expiry ON download_tickets(expires_at);
)sql",
    // Login failures per (account, source) with reservations for attempts in
    // flight, a window for the account-wide count, rate buckets, and tickets
    // that serve a bounded number of requests.
    R"sql(
ALTER TABLE accounts ADD COLUMN failure_window_start INTEGER NOT NULL DEFAULT 0;
CREATE TABLE login_sources (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  failures INTEGER NOT NULL DEFAULT 0,
  last_failure_at INTEGER NOT NULL DEFAULT 0,
  locked_until INTEGER NOT NULL DEFAULT 0,
  known_until INTEGER NOT NULL DEFAULT 0,
  forget_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, source)
);
CREATE INDEX login_sources_forget ON login_sources(forget_at);
CREATE TABLE login_attempts (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX login_attempts_account ON login_attempts(account_id, expires_at);
CREATE INDEX login_attempts_expiry ON login_attempts(expires_at);
CREATE TABLE rate_buckets (
  bucket_key TEXT PRIMARY KEY,
  tokens REAL NOT NULL,
  updated_at INTEGER NOT NULL,
  full_at REAL NOT NULL
);
CREATE INDEX rate_buckets_full ON rate_buckets(full_at);
ALTER TABLE download_tickets ADD COLUMN uses_left INTEGER NOT NULL DEFAULT 4;
)sql",
    // The indexes PostgreSQL has: an account's tokens and tickets are found
    // without a scan (a ban, a password change).
    R"sql(
CREATE INDEX login_tokens_account ON login_tokens(account_id);
CREATE INDEX download_tickets_account ON download_tickets(account_id);
)sql",
    // Published launchers, one row per platform and version; the file is
    // named by its digest.
    R"sql(
CREATE TABLE launchers (
  platform TEXT NOT NULL,
  version TEXT NOT NULL,
  filename TEXT NOT NULL,
  stored_path TEXT NOT NULL,
  size INTEGER NOT NULL CHECK (size > 0),
  sha256 TEXT NOT NULL,
  added_at INTEGER NOT NULL,
  PRIMARY KEY (platform, version)
);
)sql",
    // Account ids are never given twice (AUTOINCREMENT), and every account
    // gets a random stamp that its tokens and tickets carry: a row that
    // outlives its account can never pass for another's. The table is
    // rebuilt with every row (foreign keys are off while migrating); rows
    // left by accounts deleted without foreign keys go, and every other token
    // and ticket takes the stamp of the account that has its id. New ids
    // start past the highest one kept.
    R"sql(
DELETE FROM login_tokens WHERE account_id NOT IN (SELECT id FROM accounts);
DELETE FROM download_tickets WHERE account_id NOT IN (SELECT id FROM accounts);
DELETE FROM login_sources WHERE account_id NOT IN (SELECT id FROM accounts);
DELETE FROM login_attempts WHERE account_id NOT IN (SELECT id FROM accounts);
CREATE TABLE accounts_rebuilt (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL COLLATE NOCASE UNIQUE,
  password_hash TEXT NOT NULL,
  banned INTEGER NOT NULL DEFAULT 0,
  failed_logins INTEGER NOT NULL DEFAULT 0,
  locked_until INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  failure_window_start INTEGER NOT NULL DEFAULT 0,
  last_login_at INTEGER NOT NULL DEFAULT 0,
  stamp TEXT NOT NULL DEFAULT (lower(hex(randomblob(16))))
);
INSERT INTO accounts_rebuilt (id, name, password_hash, banned, failed_logins, locked_until, created_at,
                              failure_window_start)
  SELECT id, name, password_hash, banned, failed_logins, locked_until, created_at, failure_window_start FROM accounts;
DROP TABLE accounts;
ALTER TABLE accounts_rebuilt RENAME TO accounts;
DELETE FROM sqlite_sequence WHERE name IN ('accounts', 'accounts_rebuilt');
INSERT INTO sqlite_sequence (name, seq) VALUES ('accounts', (SELECT COALESCE(MAX(id), 0) FROM accounts));
ALTER TABLE login_tokens ADD COLUMN account_stamp TEXT NOT NULL DEFAULT '';
UPDATE login_tokens SET account_stamp = (SELECT stamp FROM accounts WHERE accounts.id = login_tokens.account_id);
ALTER TABLE download_tickets ADD COLUMN account_stamp TEXT NOT NULL DEFAULT '';
UPDATE download_tickets
  SET account_stamp = (SELECT stamp FROM accounts WHERE accounts.id = download_tickets.account_id);
)sql",
    // Staged launcher rollouts: the share of players offered each build.
    // Builds published before are offered to everyone, as they were.
    R"sql(
ALTER TABLE launchers ADD COLUMN rollout INTEGER NOT NULL DEFAULT 100 CHECK (rollout BETWEEN 0 AND 100);
)sql",
};

std::string_view kind_text(FileKind kind) { return kind == FileKind::Client ? "client" : "protection"; }
FileKind kind_from_text(std::string_view text) { return text == "client" ? FileKind::Client : FileKind::Protection; }

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, CloseDb>;

// A failed step counts as one of the storage's errors: a database another
// writer held too long, or any other failure.
void count_error(sqlite3* db) {
  const int code = sqlite3_errcode(db) & 0xff;
  metrics::count_storage_error(code == SQLITE_BUSY || code == SQLITE_LOCKED ? "busy" : "statement");
}

std::string db_error(sqlite3* db, std::string_view what) {
  count_error(db);
  return "database error (" + std::string(what) + "): " + sqlite3_errmsg(db);
}

// One prepared statement, finalized when it goes out of scope.
class Statement {
 public:
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  [[nodiscard]] static std::expected<Statement, std::string> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
      return std::unexpected(db_error(db, "prepare"));
    }
    return Statement(db, stmt);
  }

  Statement& bind(int index, std::string_view text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  Statement& bind(int index, double value) {
    sqlite3_bind_double(stmt_, index, value);
    return *this;
  }

  // true while a row is available; false when done.
  [[nodiscard]] std::expected<bool, std::string> step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(db_error(db_, "step"));
  }
  // Runs a statement that returns no rows.
  [[nodiscard]] std::expected<void, std::string> run() {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    return {};
  }

  [[nodiscard]] std::string text(int column) const {
    const auto* p = sqlite3_column_text(stmt_, column);
    return p == nullptr ? std::string()
                        : std::string(reinterpret_cast<const char*>(p),
                                      static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  [[nodiscard]] std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  [[nodiscard]] double real(int column) const { return sqlite3_column_double(stmt_, column); }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

std::expected<void, std::string> exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    count_error(db);
    std::string text = "database error: " + std::string(message != nullptr ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return std::unexpected(text);
  }
  return {};
}

// BEGIN IMMEDIATE ... COMMIT; rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (open_) (void)exec(db_, "ROLLBACK");
  }
  [[nodiscard]] std::expected<void, std::string> begin() {
    auto r = exec(db_, "BEGIN IMMEDIATE");
    if (r) open_ = true;
    return r;
  }
  [[nodiscard]] std::expected<void, std::string> commit() {
    auto r = exec(db_, "COMMIT");
    if (r) open_ = false;
    return r;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

// Bookkeeping of limits (rate buckets, attempts, failure counts, ticket uses)
// need not outlive a power cut: while this lives, commits do not wait for the
// disk (the write-ahead log still keeps them across a crash of the process,
// and the next durable commit writes them out with its own).
class RelaxedDurability {
 public:
  explicit RelaxedDurability(sqlite3* db) : db_(db) { (void)exec(db_, "PRAGMA synchronous = NORMAL"); }
  RelaxedDurability(const RelaxedDurability&) = delete;
  RelaxedDurability& operator=(const RelaxedDurability&) = delete;
  ~RelaxedDurability() { (void)exec(db_, "PRAGMA synchronous = FULL"); }

 private:
  sqlite3* db_;
};

Account read_account(const Statement& s) {
  Account a;
  a.id = s.integer(0);
  a.name = s.text(1);
  a.password_hash = s.text(2);
  a.banned = s.integer(3) != 0;
  a.failed_logins = s.integer(4);
  a.locked_until = s.integer(5);
  a.created_at = s.integer(6);
  a.last_login_at = s.integer(7);
  return a;
}

constexpr std::string_view ACCOUNT_COLUMNS =
    "id, name, password_hash, banned, failed_logins, locked_until, created_at, last_login_at";

// Whether a row of `table` (login_tokens, download_tickets) was issued to the
// account that has its account_id now.
std::string stamp_matches(std::string_view table) {
  const std::string t(table);
  return "EXISTS (SELECT 1 FROM accounts a WHERE a.id = " + t + ".account_id AND a.stamp = " + t + ".account_stamp)";
}

constexpr std::string_view TICKET_COLUMNS = "ticket_hash, account_id, version, kind, install_fp, expires_at, uses_left";

TicketGrant read_ticket(const Statement& s) {
  TicketGrant t;
  t.ticket_hash = s.text(0);
  t.account_id = s.integer(1);
  t.version = s.text(2);
  t.kind = kind_from_text(s.text(3));
  t.install_fp = s.text(4);
  t.expires_at = s.integer(5);
  t.uses_left = s.integer(6);
  return t;
}

class SqliteStorage final : public Storage {
 public:
  explicit SqliteStorage(DbHandle db) : db_(std::move(db)) {}

  int schema_version() const override { return SQLITE_SCHEMA_VERSION; }

  std::expected<bool, std::string> create_account(const std::string& name, const std::string& password_hash,
                                                  std::int64_t now) override {
    std::lock_guard lock(mutex_);
    Transaction tx(db());
    KELO_TRY(tx.begin());
    auto s = Statement::prepare(
        db(), "INSERT INTO accounts (name, password_hash, created_at) VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING");
    if (!s) return std::unexpected(s.error());
    KELO_TRY(s->bind(1, name).bind(2, password_hash).bind(3, now).run());
    const bool created = sqlite3_changes(db()) == 1;
    KELO_TRY(tx.commit());
    return created;
  }

  std::expected<std::optional<Account>, std::string> find_account(const std::string& name) override {
    std::lock_guard lock(mutex_);
    return find_account_where("name = ?1", [&](Statement& s) { s.bind(1, name); });
  }

  std::expected<std::optional<Account>, std::string> find_account_by_id(std::int64_t id) override {
    std::lock_guard lock(mutex_);
    return find_account_where("id = ?1", [&](Statement& s) { s.bind(1, id); });
  }

  std::expected<std::vector<Account>, std::string> list_accounts() override {
    std::lock_guard lock(mutex_);
    auto s = Statement::prepare(
        db(), "SELECT " + std::string(ACCOUNT_COLUMNS) + " FROM accounts ORDER BY name COLLATE NOCASE, id");
    if (!s) return std::unexpected(s.error());
    std::vector<Account> out;
    for (;;) {
      auto row = s->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return out;
      out.push_back(read_account(*s));
    }
  }

  std::expected<std::vector<Account>, std::string> search_accounts(const std::string& match,
                                                                   std::int64_t limit) override {
    std::lock_guard lock(mutex_);
    // LIKE ignores ASCII case; the index on the name gives the order.
    auto s = Statement::prepare(db(), "SELECT " + std::string(ACCOUNT_COLUMNS) +
                                          " FROM accounts WHERE name LIKE ?1 ESCAPE '\\' "
                                          "ORDER BY name COLLATE NOCASE, id LIMIT ?2");
    if (!s) return std::unexpected(s.error());
    s->bind(1, like_containing(match)).bind(2, limit > 0 ? limit : std::int64_t{-1});
    std::vector<Account> out;
    for (;;) {
      auto row = s->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return out;
      out.push_back(read_account(*s));
    }
  }

  std::expected<bool, std::string> set_password_hash(const std::string& name,
                                                     const std::string& password_hash) override {
    std::lock_guard lock(mutex_);
    Transaction tx(db());
    KELO_TRY(tx.begin());
    auto s = Statement::prepare(db(), "UPDATE accounts SET password_hash = ?2 WHERE name = ?1 RETURNING id");
    if (!s) return std::unexpected(s.error());
    s->bind(1, name).bind(2, password_hash);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    const std::int64_t id = s->integer(0);
    KELO_TRY(s->step());
    // Whoever held the old password holds no session past this.
    auto ended = delete_sessions(id);
    if (!ended) return std::unexpected(ended.error());
    KELO_TRY(tx.commit());
    return true;
  }

  std::expected<RenameResult, std::string> rename_account(const std::string& name,
                                                          const std::string& new_name) override {
    std::lock_guard lock(mutex_);
    Transaction tx(db());
    KELO_TRY(tx.begin());
    auto account = find_account_where("name = ?1", [&](Statement& s) { s.bind(1, name); });
    if (!account) return std::unexpected(account.error());
    if (!*account) return RenameResult::NoAccount;
    auto other = find_account_where("name = ?1 AND id <> ?2", [&](Statement& s) {
      s.bind(1, new_name);
      s.bind(2, (*account)->id);
    });
    if (!other) return std::unexpected(other.error());
    if (*other) return RenameResult::NameTaken;
    auto s = Statement::prepare(db(), "UPDATE accounts SET name = ?2 WHERE id = ?1");
    if (!s) return std::unexpected(s.error());
    KELO_TRY(s->bind(1, (*account)->id).bind(2, new_name).run());
    KELO_TRY(tx.commit());
    return RenameResult::Renamed;
  }

  std::expected<std::optional<EndedSessions>, std::string> end_sessions(const std::string& name) override {
    std::lock_guard lock(mutex_);
    Transaction tx(db());
    KELO_TRY(tx.begin());
    auto account = find_account_where("name = ?1", [&](Statement& s) { s.bind(1, name); });
    if (!account) return std::unexpected(account.error());
    if (!*account) return std::optional<EndedSessions>();
    auto ended = delete_sessions((*account)->id);
    if (!ended) return std::unexpected(ended.error());
    KELO_TRY(tx.commit());
    return std::optional<EndedSessions>(*ended);
  }

  std::expected<std::optional<AccountRemoval>, std::string> remove_account(const std::string& name) override {
    std::lock_guard lock(mutex_);
    Transaction tx(db());
    KELO_TRY(tx.begin());
    auto account = find_account_where("name = ?1", [&](Statement& s) { s.bind(1, name); });
    if (!account) return std::unexpected(account.error());
    if (!*account) return std::optional<AccountRemoval>();
    const std::int64_t id = (*account)->id;
    AccountRemoval removed;
    // The rate buckets first, while the login records still say which
    // addresses were the account's.
    {
      auto s = Statement::prepare(db(),
                                  "DELETE FROM rate_buckets WHERE instr(' ' || bucket_key || ' ', ' ' || lower(?2) || "
                                  "' ') > 0 OR EXISTS (SELECT 1 FROM login_sources s WHERE s.account_id = ?1 "
                                  "AND instr(' ' || bucket_key || ' ', ' ' || s.source || ' ') > 0) "
                                  "OR EXISTS (SELECT 1 FROM login_attempts s WHERE s.account_id = ?1 "
                                  "AND instr(' ' || bucket_key || ' ', ' ' || s.source || ' ') > 0)");
      if (!s) return std::unexpected(s.error());
      KELO_TRY(s->bind(1, id).bind(2, (*account)->name).run());
      removed.rate_entries = sqlite3_changes(db());
    }
    auto sessions = delete_sessions(id);
    if (!sessions) return std::unexpected(sessions.error());
    removed.login_tokens = sessions->login_tokens;
    removed.download_tickets = sessions->download_tickets;
    std::int64_t accounts = 0;
    for (auto [sql, count] : {std::pair{"DELETE FROM login_sources WHERE account_id = ?1", &removed.login_records},
                              std::pair{"DELETE FROM login_attempts WHERE account_id = ?1", &removed.login_attempts},
                              std::pair{"DELETE FROM accounts WHERE id = ?1", &accounts}}) {
      auto s = Statement::prepare(db(), sql);
      if (!s) return std::unexpected(s.error());
      KELO_TRY(s->bind(1, id).run());
      *count = sqlite3_changes(db());
    }
    KELO_TRY(tx.commit());
    return std::optional<AccountRemoval>(removed);
  }

  std::expected<bool, std::string> set_banned(const std::string& name, bool banned) override {
    std::lock_guard lock(mutex_);
    Transaction tx(db());
    KELO_TRY(tx.begin());
    auto s = Statement::prepare(db(), banned ? "UPDATE accounts SET banned = 1 WHERE name = ?1"
                                             : "UPDATE accounts SET banned = 0, failed_logins = 0, locked_until = 0 "
                                               "WHERE name = ?1");
    // Reinstating lifts every lock on the account, the per-source ones too.
    const char* unlock_sources =
        "UPDATE login_sources SET failures = 0, locked_until = 0 WHERE account_id = "
        "(SELECT id FROM accounts WHERE name = ?1)";
    if (!s) return std::unexpected(s.error());
    KELO_TRY(s->bind(1, name).run());
    const bool found = sqlite3_changes(db()) == 1;
    if (banned && found) {
      // A banned account keeps no way in: its open login tokens and tickets go.
      for (const char* sql : {"DELETE FROM login_tokens WHERE account_id = (SELECT id FROM accounts WHERE name = ?1)",
                              "DELETE FROM download_tickets WHERE account_id = "
                              "(SELECT id FROM accounts WHERE name = ?1)"}) {
        auto d = Statement::prepare(db(), sql);
        if (!d) return std::unexpected(d.error());
        KELO_TRY(d->bind(1, name).run());
      }
    }
    if (!banned && found) {
      auto u = Statement::prepare(db(), unlock_sources);
      if (!u) return std::unexpected(u.error());
      KELO_TRY(u->bind(1, name).run());
    }
    KELO_TRY(tx.commit());
    return found;
  }

  std::expected<LoginAttempt, std::string> reserve_login_attempt(std::int64_t account_id, const std::string& source,
                                                                 std::int64_t now, const LoginRules& rules) override {
    std::lock_guard lock(mutex_);
    RelaxedDurability relaxed(db());
    Transaction tx(db());
    KELO_TRY(tx.begin());
    auto account = read_account_locks(account_id);
    if (!account) return std::unexpected(account.error());
    if (!*account) return LoginAttempt{AttemptVerdict::AccountLocked, 0};
    policy::InFlight in_flight;
    auto pair = read_source(account_id, source, now, &in_flight);
    if (!pair) return std::unexpected(pair.error());
    const AttemptVerdict verdict = policy::attempt_verdict(**account, *pair, in_flight, now, rules);
    if (verdict != AttemptVerdict::Proceed) return LoginAttempt{verdict, 0};
    auto insert =
        Statement::prepare(db(), "INSERT INTO login_attempts (account_id, source, expires_at) VALUES (?1, ?2, ?3)");
    if (!insert) return std::unexpected(insert.error());
    KELO_TRY(insert->bind(1, account_id).bind(2, source).bind(3, now + rules.attempt_seconds).run());
    const std::int64_t id = sqlite3_last_insert_rowid(db());
    KELO_TRY(tx.commit());
    return LoginAttempt{AttemptVerdict::Proceed, id};
  }

  std::expected<AttemptOutcome, std::string> finish_login_attempt(std::int64_t attempt_id, std::int64_t account_id,
                                                                  const std::string& source, bool success,
                                                                  std::int64_t now, const LoginRules& rules) override {
    std::lock_guard lock(mutex_);
    RelaxedDurability relaxed(db());
    Transaction tx(db());
    KELO_TRY(tx.begin());
    auto drop = Statement::prepare(db(), "DELETE FROM login_attempts WHERE id = ?1");
    if (!drop) return std::unexpected(drop.error());
    KELO_TRY(drop->bind(1, attempt_id).run());
    auto account = read_account_locks(account_id);
    if (!account) return std::unexpected(account.error());
    auto pair = read_source(account_id, source, now, nullptr);
    if (!pair) return std::unexpected(pair.error());
    policy::Settlement settled =
        policy::settle_attempt(account->value_or(policy::AccountLocks{}), *pair, success, now, rules);
    if (settled.logged_in) {
      auto seen = Statement::prepare(db(), "UPDATE accounts SET last_login_at = ?2 WHERE id = ?1");
      if (!seen) return std::unexpected(seen.error());
      KELO_TRY(seen->bind(1, account_id).bind(2, now).run());
    }
    // An account gone meanwhile locks nothing (and its pair's record is refused below).
    if (!*account) settled.outcome.account_now_locked = false;
    if (settled.account && *account) {
      auto count = Statement::prepare(
          db(), "UPDATE accounts SET failed_logins = ?2, failure_window_start = ?3, locked_until = ?4 WHERE id = ?1");
      if (!count) return std::unexpected(count.error());
      count->bind(1, account_id).bind(2, settled.account->failed_logins);
      KELO_TRY(count->bind(3, settled.account->failure_window_start).bind(4, settled.account->locked_until).run());
    }
    auto store = Statement::prepare(
        db(),
        "INSERT INTO login_sources (account_id, source, failures, last_failure_at, locked_until, known_until, "
        "forget_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (account_id, source) DO UPDATE SET "
        "failures = excluded.failures, last_failure_at = excluded.last_failure_at, "
        "locked_until = excluded.locked_until, known_until = excluded.known_until, forget_at = excluded.forget_at");
    if (!store) return std::unexpected(store.error());
    const policy::SourceRecord& p = settled.pair;
    store->bind(1, account_id).bind(2, source).bind(3, p.failures).bind(4, p.last_failure_at);
    store->bind(5, p.locked_until).bind(6, p.known_until).bind(7, settled.forget_at);
    KELO_TRY(store->run());
    KELO_TRY(tx.commit());
    return settled.outcome;
  }

  std::expected<bool, std::string> take_token(const std::string& bucket, double capacity, double per_second,
                                              std::int64_t now) override {
    if (!policy::gives_tokens(capacity, per_second)) return false;
    std::lock_guard lock(mutex_);
    RelaxedDurability relaxed(db());
    Transaction tx(db());
    KELO_TRY(tx.begin());
    auto row = read_bucket(bucket);
    if (!row) return std::unexpected(row.error());
    const auto taken = policy::take_token(*row, capacity, per_second, now);
    if (!taken) return false;
    KELO_TRY(write_bucket(bucket, *taken));
    KELO_TRY(tx.commit());
    return true;
  }

  std::expected<bool, std::string> strike(const std::string& key, std::int64_t now, std::int64_t max,
                                          std::int64_t window, bool add) override {
    std::lock_guard lock(mutex_);
    if (!add) {
      auto row = read_bucket(key);
      if (!row) return std::unexpected(row.error());
      return policy::strike_locked(*row, now);
    }
    RelaxedDurability relaxed(db());
    Transaction tx(db());
    KELO_TRY(tx.begin());
    auto row = read_bucket(key);
    if (!row) return std::unexpected(row.error());
    const policy::BucketRow next = policy::strike(*row, now, max, window);
    KELO_TRY(write_bucket(key, next));
    KELO_TRY(tx.commit());
    return policy::strike_locked(next, now);
  }

  std::expected<void, std::string> store_login_token(const std::string& token_hash, std::int64_t account_id,
                                                     std::int64_t expires_at) override {
    std::lock_guard lock(mutex_);
    Transaction tx(db());
    KELO_TRY(tx.begin());
    auto s = Statement::prepare(db(),
                                "INSERT INTO login_tokens (token_hash, account_id, expires_at, account_stamp) "
                                "SELECT ?1, id, ?3, stamp FROM accounts WHERE id = ?2");
    if (!s) return std::unexpected(s.error());
    KELO_TRY(s->bind(1, token_hash).bind(2, account_id).bind(3, expires_at).run());
    if (sqlite3_changes(db()) != 1) {
      return std::unexpected("no account has the id " + std::to_string(account_id) + " (removed meanwhile?)");
    }
    return tx.commit();
  }

  std::expected<bool, std::string> add_release(const Release& release) override {
    std::lock_guard lock(mutex_);
    Transaction tx(db());
    KELO_TRY(tx.begin());
    auto s =
        Statement::prepare(db(), "INSERT INTO releases (version, added_at) VALUES (?1, ?2) ON CONFLICT DO NOTHING");
    if (!s) return std::unexpected(s.error());
    KELO_TRY(s->bind(1, release.version).bind(2, release.added_at).run());
    if (sqlite3_changes(db()) != 1) return false;
    for (const ReleaseFile* file : {&release.client, release.protection ? &*release.protection : nullptr}) {
      if (file == nullptr) continue;
      auto f = Statement::prepare(db(),
                                  "INSERT INTO release_files (version, kind, filename, stored_path, size, sha256, "
                                  "modified_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      if (!f) return std::unexpected(f.error());
      f->bind(1, release.version).bind(2, kind_text(file->kind)).bind(3, file->filename).bind(4, file->stored_path);
      f->bind(5, static_cast<std::int64_t>(file->size)).bind(6, file->sha256).bind(7, file->modified_at);
      KELO_TRY(f->run());
    }
    KELO_TRY(tx.commit());
    return true;
  }

  std::expected<std::optional<Release>, std::string> find_release(const std::string& version) override {
    std::lock_guard lock(mutex_);
    auto all = load_releases("WHERE r.version = ?1", version);
    if (!all) return std::unexpected(all.error());
    if (all->empty()) return std::optional<Release>();
    return std::optional<Release>(std::move(all->front()));
  }

  std::expected<std::vector<Release>, std::string> list_releases() override {
    std::lock_guard lock(mutex_);
    return load_releases("", {});
  }

  std::expected<bool, std::string> remove_release(const std::string& version) override {
    std::lock_guard lock(mutex_);
    Transaction tx(db());
    KELO_TRY(tx.begin());
    // Tickets and file records go by their foreign keys.
    auto s = Statement::prepare(db(), "DELETE FROM releases WHERE version = ?1");
    if (!s) return std::unexpected(s.error());
    KELO_TRY(s->bind(1, version).run());
    const bool found = sqlite3_changes(db()) == 1;
    KELO_TRY(tx.commit());
    return found;
  }

  std::expected<bool, std::string> add_launcher(const Launcher& launcher) override {
    std::lock_guard lock(mutex_);
    auto s = Statement::prepare(db(),
                                "INSERT INTO launchers (platform, version, filename, stored_path, size, sha256, "
                                "added_at, rollout) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT DO NOTHING");
    if (!s) return std::unexpected(s.error());
    s->bind(1, launcher.platform).bind(2, launcher.version).bind(3, launcher.filename).bind(4, launcher.stored_path);
    s->bind(5, static_cast<std::int64_t>(launcher.size)).bind(6, launcher.sha256).bind(7, launcher.added_at);
    s->bind(8, static_cast<std::int64_t>(launcher.rollout));
    KELO_TRY(s->run());
    return sqlite3_changes(db()) == 1;
  }

  std::expected<std::vector<Launcher>, std::string> list_launchers() override {
    std::lock_guard lock(mutex_);
    auto s = Statement::prepare(db(),
                                "SELECT platform, version, filename, stored_path, size, sha256, added_at, rollout "
                                "FROM launchers ORDER BY platform, added_at DESC, version");
    if (!s) return std::unexpected(s.error());
    std::vector<Launcher> out;
    for (;;) {
      auto row = s->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return out;
      out.push_back(Launcher{s->text(0), s->text(1), s->text(2), s->text(3), static_cast<std::uint64_t>(s->integer(4)),
                             s->text(5), s->integer(6), static_cast<int>(s->integer(7))});
    }
  }

  std::expected<bool, std::string> remove_launcher(const std::string& platform, const std::string& version) override {
    std::lock_guard lock(mutex_);
    auto s = Statement::prepare(db(), "DELETE FROM launchers WHERE platform = ?1 AND version = ?2");
    if (!s) return std::unexpected(s.error());
    KELO_TRY(s->bind(1, platform).bind(2, version).run());
    return sqlite3_changes(db()) == 1;
  }

  std::expected<bool, std::string> set_launcher_rollout(const std::string& platform, const std::string& version,
                                                        int percent) override {
    std::lock_guard lock(mutex_);
    auto s = Statement::prepare(db(), "UPDATE launchers SET rollout = ?3 WHERE platform = ?1 AND version = ?2");
    if (!s) return std::unexpected(s.error());
    KELO_TRY(s->bind(1, platform).bind(2, version).bind(3, static_cast<std::int64_t>(percent)).run());
    return sqlite3_changes(db()) == 1;
  }

  std::expected<ConsumedToken, std::string> exchange_token_for_tickets(
      const std::string& token_hash, std::int64_t now, const std::vector<TicketGrant>& tickets) override {
    std::lock_guard lock(mutex_);
    Transaction tx(db());
    KELO_TRY(tx.begin());
    ConsumedToken result;
    std::string stamp;
    {
      auto s = Statement::prepare(db(),
                                  "DELETE FROM login_tokens WHERE token_hash = ?1 RETURNING account_id, "
                                  "expires_at, account_stamp");
      if (!s) return std::unexpected(s.error());
      s->bind(1, token_hash);
      auto row = s->step();
      if (!row) return std::unexpected(row.error());
      if (*row) {
        result.account_id = s->integer(0);
        result.state = s->integer(1) > now ? TokenState::Valid : TokenState::Expired;
        stamp = s->text(2);
        KELO_TRY(s->step());
      }
    }
    if (result.state == TokenState::Valid) {
      auto account = find_account_where("id = ?1 AND stamp = ?2", [&](Statement& s) {
        s.bind(1, result.account_id);
        s.bind(2, stamp);
      });
      if (!account) return std::unexpected(account.error());
      // The account it was issued to is gone: the token is nobody's.
      if (!*account) {
        result = ConsumedToken{};
      } else {
        result.banned = (*account)->banned;
      }
    }
    if (result.state == TokenState::Valid && !result.banned) {
      for (const auto& t : tickets) {
        auto s = Statement::prepare(db(),
                                    "INSERT INTO download_tickets (ticket_hash, account_id, version, kind, install_fp, "
                                    "expires_at, uses_left, account_stamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        if (!s) return std::unexpected(s.error());
        s->bind(1, t.ticket_hash).bind(2, result.account_id).bind(3, t.version).bind(4, kind_text(t.kind));
        s->bind(5, t.install_fp).bind(6, t.expires_at).bind(7, t.uses_left).bind(8, stamp);
        KELO_TRY(s->run());
      }
    }
    KELO_TRY(tx.commit());
    return result;
  }

  std::expected<std::optional<TicketGrant>, std::string> find_ticket(const std::string& ticket_hash) override {
    std::lock_guard lock(mutex_);
    return find_ticket_row(ticket_hash);
  }

  std::expected<TicketUse, std::string> use_ticket(const std::string& ticket_hash, std::int64_t now) override {
    std::lock_guard lock(mutex_);
    RelaxedDurability relaxed(db());
    Transaction tx(db());
    KELO_TRY(tx.begin());
    auto found = find_ticket_row(ticket_hash);
    if (!found) return std::unexpected(found.error());
    TicketUse use = policy::use_ticket(std::move(*found), now);
    if (use.state != TicketState::Valid) return use;
    auto s = Statement::prepare(db(), "UPDATE download_tickets SET uses_left = ?2 WHERE ticket_hash = ?1");
    if (!s) return std::unexpected(s.error());
    KELO_TRY(s->bind(1, ticket_hash).bind(2, use.grant.uses_left).run());
    KELO_TRY(tx.commit());
    return use;
  }

  std::expected<void, std::string> purge_expired(std::int64_t now) override {
    std::lock_guard lock(mutex_);
    Transaction tx(db());
    KELO_TRY(tx.begin());
    for (const char* sql :
         {"DELETE FROM login_tokens WHERE expires_at <= ?1", "DELETE FROM download_tickets WHERE expires_at <= ?1",
          "DELETE FROM login_attempts WHERE expires_at <= ?1", "DELETE FROM login_sources WHERE forget_at <= ?1",
          "DELETE FROM rate_buckets WHERE full_at <= ?1"}) {
      auto s = Statement::prepare(db(), sql);
      if (!s) return std::unexpected(s.error());
      KELO_TRY(s->bind(1, now).run());
    }
    return tx.commit();
  }

 private:
  // Every step goes through here.
  sqlite3* db() {
    expect_storage_thread();
    return db_.get();
  }

  // Inside a transaction: drops the account's tokens and tickets.
  std::expected<EndedSessions, std::string> delete_sessions(std::int64_t account_id) {
    EndedSessions ended;
    for (auto [sql, count] :
         {std::pair{"DELETE FROM login_tokens WHERE account_id = ?1", &ended.login_tokens},
          std::pair{"DELETE FROM download_tickets WHERE account_id = ?1", &ended.download_tickets}}) {
      auto s = Statement::prepare(db(), sql);
      if (!s) return std::unexpected(s.error());
      KELO_TRY(s->bind(1, account_id).run());
      *count = sqlite3_changes(db());
    }
    return ended;
  }

  // The account's failure count and lock; nullopt when there is no such account.
  std::expected<std::optional<policy::AccountLocks>, std::string> read_account_locks(std::int64_t account_id) {
    auto s = Statement::prepare(db(),
                                "SELECT failed_logins, failure_window_start, locked_until FROM accounts WHERE id = ?1");
    if (!s) return std::unexpected(s.error());
    s->bind(1, account_id);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<policy::AccountLocks>();
    return std::optional<policy::AccountLocks>(policy::AccountLocks{s->integer(0), s->integer(1), s->integer(2)});
  }

  // The pair's record and, with `in_flight`, the account's reservations
  // unexpired at `now`.
  std::expected<policy::SourceRecord, std::string> read_source(std::int64_t account_id, const std::string& source,
                                                               std::int64_t now, policy::InFlight* in_flight) {
    auto s = Statement::prepare(
        db(), in_flight == nullptr
                  ? "SELECT failures, last_failure_at, locked_until, known_until FROM login_sources "
                    "WHERE account_id = ?1 AND source = ?2"
                  : "SELECT s.failures, s.last_failure_at, s.locked_until, s.known_until, "
                    "(SELECT COUNT(*) FROM login_attempts WHERE account_id = ?1 AND expires_at > ?3), "
                    "(SELECT COUNT(*) FROM login_attempts WHERE account_id = ?1 AND source = ?2 AND expires_at > ?3) "
                    "FROM (SELECT 1) LEFT JOIN login_sources s ON s.account_id = ?1 AND s.source = ?2");
    if (!s) return std::unexpected(s.error());
    s->bind(1, account_id).bind(2, source);
    if (in_flight != nullptr) s->bind(3, now);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    policy::SourceRecord r;
    if (*row) r = policy::SourceRecord{s->integer(0), s->integer(1), s->integer(2), s->integer(3)};
    if (*row && in_flight != nullptr) *in_flight = policy::InFlight{s->integer(4), s->integer(5)};
    return r;
  }

  std::expected<std::optional<policy::BucketRow>, std::string> read_bucket(const std::string& key) {
    auto s = Statement::prepare(db(), "SELECT tokens, updated_at, full_at FROM rate_buckets WHERE bucket_key = ?1");
    if (!s) return std::unexpected(s.error());
    s->bind(1, key);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<policy::BucketRow>();
    return std::optional<policy::BucketRow>(policy::BucketRow{s->real(0), s->integer(1), s->real(2)});
  }

  std::expected<void, std::string> write_bucket(const std::string& key, const policy::BucketRow& row) {
    auto s =
        Statement::prepare(db(),
                           "INSERT INTO rate_buckets (bucket_key, tokens, updated_at, full_at) VALUES (?1, ?2, ?3, "
                           "?4) ON CONFLICT (bucket_key) DO UPDATE SET tokens = excluded.tokens, "
                           "updated_at = excluded.updated_at, full_at = excluded.full_at");
    if (!s) return std::unexpected(s.error());
    return s->bind(1, key).bind(2, row.tokens).bind(3, row.updated_at).bind(4, row.full_at).run();
  }

  std::expected<std::optional<TicketGrant>, std::string> find_ticket_row(const std::string& ticket_hash) {
    auto s = Statement::prepare(db(), "SELECT " + std::string(TICKET_COLUMNS) +
                                          " FROM download_tickets WHERE ticket_hash = ?1 AND " +
                                          stamp_matches("download_tickets"));
    if (!s) return std::unexpected(s.error());
    s->bind(1, ticket_hash);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<TicketGrant>();
    return std::optional<TicketGrant>(read_ticket(*s));
  }

  template <typename Bind>
  std::expected<std::optional<Account>, std::string> find_account_where(std::string_view where, Bind bind) {
    auto s = Statement::prepare(
        db(), "SELECT " + std::string(ACCOUNT_COLUMNS) + " FROM accounts WHERE " + std::string(where));
    if (!s) return std::unexpected(s.error());
    bind(*s);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Account>();
    return std::optional<Account>(read_account(*s));
  }

  // Releases with their files, newest addition first. `where` is a fixed
  // clause with at most the one parameter ?1.
  std::expected<std::vector<Release>, std::string> load_releases(std::string_view where, const std::string& param) {
    auto s = Statement::prepare(db(),
                                "SELECT r.version, r.added_at, f.kind, f.filename, f.stored_path, f.size, f.sha256, "
                                "f.modified_at FROM releases r JOIN release_files f ON f.version = r.version " +
                                    std::string(where) + " ORDER BY r.added_at DESC, r.version, f.kind");
    if (!s) return std::unexpected(s.error());
    if (!where.empty()) s->bind(1, param);
    std::vector<Release> out;
    for (;;) {
      auto row = s->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      const std::string version = s->text(0);
      if (out.empty() || out.back().version != version) {
        out.emplace_back();
        out.back().version = version;
        out.back().added_at = s->integer(1);
      }
      ReleaseFile file;
      file.kind = kind_from_text(s->text(2));
      file.filename = s->text(3);
      file.stored_path = s->text(4);
      file.size = static_cast<std::uint64_t>(s->integer(5));
      file.sha256 = s->text(6);
      file.modified_at = s->integer(7);
      if (file.kind == FileKind::Client) {
        out.back().client = std::move(file);
      } else {
        out.back().protection = std::move(file);
      }
    }
    return out;
  }

  std::mutex mutex_;
  DbHandle db_;
};

std::expected<int, std::string> schema_version(sqlite3* db) {
  auto s = Statement::prepare(db, "PRAGMA user_version");
  if (!s) return std::unexpected(s.error());
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  return static_cast<int>(s->integer(0));
}

// Migrations run with foreign keys off (a table rebuilt must not take the
// rows that refer to it along); each one is checked before it commits.
std::expected<void, std::string> check_foreign_keys(sqlite3* db) {
  auto s = Statement::prepare(db, "PRAGMA foreign_key_check");
  if (!s) return std::unexpected(s.error());
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  if (*row) return std::unexpected("a row of " + s->text(0) + " names a missing row of " + s->text(2));
  return {};
}

// A consistent copy of the database at `path`, taken by SQLite's backup API
// through a connection of its own, as `<path>.schema-<version>.bak` (private
// to its owner). It is written under a temporary name and renamed, so the
// copy's name never stands for half a copy. The caller holds the write lock,
// so the copy is the schema it read.
std::expected<void, std::string> copy_aside(const std::filesystem::path& path, int version) {
  const std::filesystem::path copy = sqlite_schema_copy(path, version);
  std::filesystem::path partial = copy;
  partial += ".partial";
  const auto failed = [&](const std::string& why) -> std::expected<void, std::string> {
    (void)platform::remove_file(partial);
    return std::unexpected("cannot copy the database to " + platform::path_text(copy) +
                           " before changing its schema: " + why);
  };
  if (auto gone = platform::remove_file(partial); !gone && !gone.error().not_found) return failed(gone.error().text);
  {
    auto made = platform::File::open_regular(partial, platform::OpenMode::CreateNew);
    if (!made) return failed(made.error().text);
  }
  sqlite3* raw_source = nullptr;
  const int source_rc = sqlite3_open_v2(path.c_str(), &raw_source, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  DbHandle source(raw_source);
  if (source_rc != SQLITE_OK)
    return failed(raw_source != nullptr ? sqlite3_errmsg(raw_source) : sqlite3_errstr(source_rc));
  sqlite3_busy_timeout(source.get(), 10'000);
  {
    sqlite3* raw_target = nullptr;
    const int target_rc =
        sqlite3_open_v2(partial.c_str(), &raw_target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    DbHandle target(raw_target);
    if (target_rc != SQLITE_OK) {
      return failed(raw_target != nullptr ? sqlite3_errmsg(raw_target) : sqlite3_errstr(target_rc));
    }
    sqlite3_backup* backup = sqlite3_backup_init(target.get(), "main", source.get(), "main");
    if (backup == nullptr) return failed(sqlite3_errmsg(target.get()));
    const int step_rc = sqlite3_backup_step(backup, -1);
    const int finish_rc = sqlite3_backup_finish(backup);
    if (step_rc != SQLITE_DONE) return failed(sqlite3_errstr(step_rc));
    if (finish_rc != SQLITE_OK) return failed(sqlite3_errmsg(target.get()));
  }
  {
    auto written = platform::File::open_regular(partial, platform::OpenMode::ReadWrite);
    if (!written) return failed(written.error().text);
    if (auto flushed = written->flush_to_device(); !flushed) return failed(flushed.error().text);
  }
  if (auto renamed = platform::rename_replace(partial, copy); !renamed) return failed(renamed.error().text);
  return {};
}

// What to do about a database a newer kelo-server has moved on: run that
// build, or put back the copy taken before the move, when there is one.
std::string newer_schema_advice(const std::filesystem::path& path, int version) {
  std::string text = "the database has schema version " + std::to_string(version) + ", newer than this kelo-server " +
                     std::string(SERVER_VERSION) + " knows (" + std::to_string(SQLITE_SCHEMA_VERSION) +
                     "): a newer kelo-server has upgraded it. Install that newer kelo-server";
  const std::filesystem::path copy = sqlite_schema_copy(path, SQLITE_SCHEMA_VERSION);
  auto opened = platform::File::open_regular(copy, platform::OpenMode::Read);
  if (!opened) return text + ".";
  const std::string db = platform::path_text(path);
  return text +
         ", or go back to the data as it was before that upgrade (what changed since is lost): stop "
         "every kelo-server using it, then run\n  rm -f " +
         db + "-wal " + db + "-shm && cp " + platform::path_text(copy) + " " + db;
}

std::expected<void, std::string> migrate(sqlite3* db, const std::filesystem::path& path) {
  for (bool first = true;; first = false) {
    Transaction tx(db);
    KELO_TRY(tx.begin());
    auto version = schema_version(db);
    if (!version) return std::unexpected(version.error());
    if (*version > SQLITE_SCHEMA_VERSION) return std::unexpected(newer_schema_advice(path, *version));
    if (*version == SQLITE_SCHEMA_VERSION) return {};
    // A database with data in it is copied aside once, before the first step.
    if (first && *version > 0) KELO_TRY(copy_aside(path, *version));
    KELO_TRY(exec(db, std::string(MIGRATIONS[static_cast<std::size_t>(*version)])));
    KELO_TRY(check_foreign_keys(db));
    KELO_TRY(exec(db, "PRAGMA user_version = " + std::to_string(*version + 1)));
    KELO_TRY(tx.commit());
  }
}

}  // namespace

std::expected<std::unique_ptr<Storage>, std::string> open_sqlite_storage(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected("cannot open database " + path.string() + ": " +
                           (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  // Commands run beside a live server wait for its write transactions.
  sqlite3_busy_timeout(db.get(), 10'000);
  {
    auto s = Statement::prepare(db.get(), "PRAGMA journal_mode = WAL");
    if (!s) return std::unexpected(s.error());
    auto row = s->step();
    if (!row) return std::unexpected("cannot open database " + path.string() + ": " + row.error());
    if (!*row || s->text(0) != "wal") {
      return std::unexpected("cannot open database " + path.string() + ": write-ahead logging is not available");
    }
  }
  KELO_TRY(exec(db.get(), "PRAGMA foreign_keys = OFF; PRAGMA synchronous = FULL"));
  auto migrated = migrate(db.get(), path);
  if (!migrated) return std::unexpected("cannot prepare database " + path.string() + ": " + migrated.error());
  // Every statement from here on keeps the rows that name an account with it.
  KELO_TRY(exec(db.get(), "PRAGMA foreign_keys = ON"));
  {
    auto s = Statement::prepare(db.get(), "PRAGMA foreign_keys");
    if (!s) return std::unexpected(s.error());
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row || s->integer(0) != 1) {
      return std::unexpected("cannot open database " + path.string() + ": this SQLite has no foreign keys");
    }
  }
  return std::make_unique<SqliteStorage>(std::move(db));
}

std::filesystem::path sqlite_schema_copy(const std::filesystem::path& path, int version) {
  std::filesystem::path copy = path;
  copy += ".schema-" + std::to_string(version) + ".bak";
  return copy;
}

}  // namespace kelo::server
