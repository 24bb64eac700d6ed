#include "storage/sqlite_storage.hpp"

#include <sqlite3.h>

#include <array>
#include <mutex>
#include <string_view>
#include <utility>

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
};

std::string_view kind_text(FileKind kind) { return kind == FileKind::Client ? "client" : "protection"; }
FileKind kind_from_text(std::string_view text) { return text == "client" ? FileKind::Client : FileKind::Protection; }

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, CloseDb>;

std::string db_error(sqlite3* db, std::string_view what) {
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

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

std::expected<void, std::string> exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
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

#define KELO_TRY(expr)                                                     \
  do {                                                                     \
    auto kelo_try_result = (expr);                                         \
    if (!kelo_try_result) return std::unexpected(kelo_try_result.error()); \
  } while (false)

Account read_account(const Statement& s) {
  Account a;
  a.id = s.integer(0);
  a.name = s.text(1);
  a.password_hash = s.text(2);
  a.banned = s.integer(3) != 0;
  a.failed_logins = s.integer(4);
  a.locked_until = s.integer(5);
  a.created_at = s.integer(6);
  return a;
}

constexpr std::string_view ACCOUNT_COLUMNS = "id, name, password_hash, banned, failed_logins, locked_until, created_at";

class SqliteStorage final : public Storage {
 public:
  explicit SqliteStorage(DbHandle db) : db_(std::move(db)) {}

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

  std::expected<bool, std::string> set_banned(const std::string& name, bool banned) override {
    std::lock_guard lock(mutex_);
    Transaction tx(db());
    KELO_TRY(tx.begin());
    auto s = Statement::prepare(db(), banned ? "UPDATE accounts SET banned = 1 WHERE name = ?1"
                                             : "UPDATE accounts SET banned = 0, failed_logins = 0, locked_until = 0 "
                                               "WHERE name = ?1");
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
    KELO_TRY(tx.commit());
    return found;
  }

  std::expected<FailureOutcome, std::string> record_login_failure(std::int64_t account_id, std::int64_t max_failures,
                                                                  std::int64_t lock_until) override {
    std::lock_guard lock(mutex_);
    Transaction tx(db());
    KELO_TRY(tx.begin());
    // Every expression sees the row as it was before the update.
    auto s = Statement::prepare(db(),
                                "UPDATE accounts SET "
                                "failed_logins = CASE WHEN failed_logins + 1 >= ?2 THEN 0 ELSE failed_logins + 1 END, "
                                "locked_until = CASE WHEN failed_logins + 1 >= ?2 THEN ?3 ELSE locked_until END "
                                "WHERE id = ?1 RETURNING locked_until = ?3");
    if (!s) return std::unexpected(s.error());
    s->bind(1, account_id).bind(2, max_failures).bind(3, lock_until);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    FailureOutcome outcome;
    outcome.now_locked = *row && s->integer(0) != 0;
    if (*row) KELO_TRY(s->step());
    KELO_TRY(tx.commit());
    return outcome;
  }

  std::expected<void, std::string> record_login_success(std::int64_t account_id) override {
    std::lock_guard lock(mutex_);
    Transaction tx(db());
    KELO_TRY(tx.begin());
    auto s = Statement::prepare(db(), "UPDATE accounts SET failed_logins = 0 WHERE id = ?1 AND failed_logins <> 0");
    if (!s) return std::unexpected(s.error());
    KELO_TRY(s->bind(1, account_id).run());
    return tx.commit();
  }

  std::expected<void, std::string> store_login_token(const std::string& token_hash, std::int64_t account_id,
                                                     std::int64_t expires_at) override {
    std::lock_guard lock(mutex_);
    Transaction tx(db());
    KELO_TRY(tx.begin());
    auto s =
        Statement::prepare(db(), "INSERT INTO login_tokens (token_hash, account_id, expires_at) VALUES (?1, ?2, ?3)");
    if (!s) return std::unexpected(s.error());
    KELO_TRY(s->bind(1, token_hash).bind(2, account_id).bind(3, expires_at).run());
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

  std::expected<ConsumedToken, std::string> exchange_token_for_tickets(
      const std::string& token_hash, std::int64_t now, const std::vector<TicketGrant>& tickets) override {
    std::lock_guard lock(mutex_);
    Transaction tx(db());
    KELO_TRY(tx.begin());
    ConsumedToken result;
    {
      auto s =
          Statement::prepare(db(), "DELETE FROM login_tokens WHERE token_hash = ?1 RETURNING account_id, expires_at");
      if (!s) return std::unexpected(s.error());
      s->bind(1, token_hash);
      auto row = s->step();
      if (!row) return std::unexpected(row.error());
      if (*row) {
        result.account_id = s->integer(0);
        result.state = s->integer(1) > now ? TokenState::Valid : TokenState::Expired;
        KELO_TRY(s->step());
      }
    }
    if (result.state == TokenState::Valid) {
      auto account = find_account_where("id = ?1", [&](Statement& s) { s.bind(1, result.account_id); });
      if (!account) return std::unexpected(account.error());
      result.banned = !*account || (*account)->banned;
    }
    if (result.state == TokenState::Valid && !result.banned) {
      for (const auto& t : tickets) {
        auto s = Statement::prepare(db(),
                                    "INSERT INTO download_tickets (ticket_hash, account_id, version, kind, install_fp, "
                                    "expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        if (!s) return std::unexpected(s.error());
        s->bind(1, t.ticket_hash).bind(2, result.account_id).bind(3, t.version).bind(4, kind_text(t.kind));
        s->bind(5, t.install_fp).bind(6, t.expires_at);
        KELO_TRY(s->run());
      }
    }
    KELO_TRY(tx.commit());
    return result;
  }

  std::expected<std::optional<TicketGrant>, std::string> find_ticket(const std::string& ticket_hash) override {
    std::lock_guard lock(mutex_);
    auto s = Statement::prepare(db(),
                                "SELECT ticket_hash, account_id, version, kind, install_fp, expires_at "
                                "FROM download_tickets WHERE ticket_hash = ?1");
    if (!s) return std::unexpected(s.error());
    s->bind(1, ticket_hash);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<TicketGrant>();
    TicketGrant t;
    t.ticket_hash = s->text(0);
    t.account_id = s->integer(1);
    t.version = s->text(2);
    t.kind = kind_from_text(s->text(3));
    t.install_fp = s->text(4);
    t.expires_at = s->integer(5);
    return std::optional<TicketGrant>(std::move(t));
  }

  std::expected<void, std::string> purge_expired(std::int64_t now) override {
    std::lock_guard lock(mutex_);
    Transaction tx(db());
    KELO_TRY(tx.begin());
    for (const char* sql :
         {"DELETE FROM login_tokens WHERE expires_at <= ?1", "DELETE FROM download_tickets WHERE expires_at <= ?1"}) {
      auto s = Statement::prepare(db(), sql);
      if (!s) return std::unexpected(s.error());
      KELO_TRY(s->bind(1, now).run());
    }
    return tx.commit();
  }

 private:
  sqlite3* db() { return db_.get(); }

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

std::expected<void, std::string> migrate(sqlite3* db) {
  for (;;) {
    Transaction tx(db);
    KELO_TRY(tx.begin());
    auto version = schema_version(db);
    if (!version) return std::unexpected(version.error());
    if (*version > SQLITE_SCHEMA_VERSION) {
      return std::unexpected("the database has schema version " + std::to_string(*version) +
                             ", newer than this kelo-server knows (" + std::to_string(SQLITE_SCHEMA_VERSION) +
                             "); use a newer kelo-server");
    }
    if (*version == SQLITE_SCHEMA_VERSION) return {};
    KELO_TRY(exec(db, std::string(MIGRATIONS[static_cast<std::size_t>(*version)])));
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
  KELO_TRY(exec(db.get(), "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL"));
  auto migrated = migrate(db.get());
  if (!migrated) return std::unexpected("cannot prepare database " + path.string() + ": " + migrated.error());
  return std::make_unique<SqliteStorage>(std::move(db));
}

}  // namespace kelo::server
