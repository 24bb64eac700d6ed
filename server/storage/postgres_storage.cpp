#include "storage/postgres_storage.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "build_info.hpp"
#include "core/sha256.hpp"
#include "core/try.hpp"
#include "metrics/metrics.hpp"
#include "net/net.hpp"
#include "storage/deadline.hpp"
#include "storage/policy.hpp"
#include "storage/redact.hpp"

namespace kelo::server {
namespace {

// Names compare ignoring ASCII case only, like the embedded backend's NOCASE;
// translate() is immutable, so the unique index can be built on it.
#define KELO_FOLD(x) "translate(" x ", 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')"

// Each entry moves the schema from version (index) to version (index + 1).
constexpr std::array<std::string_view, POSTGRES_SCHEMA_VERSION> MIGRATIONS{
    R"sql(
CREATE TABLE accounts (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  banned BOOLEAN NOT NULL DEFAULT false,
  failed_logins BIGINT NOT NULL DEFAULT 0,
  locked_until BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL
);
CREATE UNIQUE INDEX accounts_folded_name ON accounts ()sql" KELO_FOLD("name") R"sql();
CREATE TABLE login_tokens (
  token_hash TEXT PRIMARY KEY,
  account_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  expires_at BIGINT NOT NULL
);
CREATE INDEX login_tokens_expiry ON login_tokens(expires_at);
CREATE INDEX login_tokens_account ON login_tokens(account_id);
CREATE TABLE blobs (
  sha256 TEXT PRIMARY KEY,
  size BIGINT NOT NULL CHECK (size > 0),
  kind TEXT NOT NULL CHECK (kind IN ('release', 'font')),
  stored_at BIGINT NOT NULL
);
CREATE TABLE blob_chunks (
  sha256 TEXT NOT NULL REFERENCES blobs(sha256) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  data BYTEA NOT NULL,
  PRIMARY KEY (sha256, seq)
);
-- Jars and fonts are compressed already: store the chunks as they are.
ALTER TABLE blob_chunks ALTER COLUMN data SET STORAGE EXTERNAL;
CREATE TABLE releases (
  version TEXT PRIMARY KEY,
  added_at BIGINT NOT NULL
);
CREATE TABLE release_files (
  version TEXT NOT NULL REFERENCES releases(version) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('client', 'protection')),
  filename TEXT NOT NULL,
  size BIGINT NOT NULL CHECK (size > 0),
  sha256 TEXT NOT NULL REFERENCES blobs(sha256),
  modified_at BIGINT NOT NULL,
  PRIMARY KEY (version, kind)
);
CREATE INDEX release_files_blob ON release_files(sha256);
CREATE TABLE download_tickets (
  ticket_hash TEXT PRIMARY KEY,
  account_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  version TEXT NOT NULL,
  kind TEXT NOT NULL,
  install_fp TEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  FOREIGN KEY (version, kind) REFERENCES release_files(version, kind) ON DELETE CASCADE
);
CREATE INDEX download_tickets_expiry ON download_tickets(expires_at);
CREATE INDEX download_tickets_account ON download_tickets(account_id);
)sql",
    // Login failures per (account, source) with reservations for attempts in
    // flight, a window for the account-wide count, rate buckets, and tickets
    // that serve a bounded number of requests.
    R"sql(
ALTER TABLE accounts ADD COLUMN failure_window_start BIGINT NOT NULL DEFAULT 0;
CREATE TABLE login_sources (
  account_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  failures BIGINT NOT NULL DEFAULT 0,
  last_failure_at BIGINT NOT NULL DEFAULT 0,
  locked_until BIGINT NOT NULL DEFAULT 0,
  known_until BIGINT NOT NULL DEFAULT 0,
  forget_at BIGINT NOT NULL,
  PRIMARY KEY (account_id, source)
);
CREATE INDEX login_sources_forget ON login_sources(forget_at);
CREATE TABLE login_attempts (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  account_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  expires_at BIGINT NOT NULL
);
CREATE INDEX login_attempts_account ON login_attempts(account_id, expires_at);
CREATE INDEX login_attempts_expiry ON login_attempts(expires_at);
CREATE TABLE rate_buckets (
  bucket_key TEXT PRIMARY KEY,
  tokens DOUBLE PRECISION NOT NULL,
  updated_at BIGINT NOT NULL,
  full_at DOUBLE PRECISION NOT NULL
);
CREATE INDEX rate_buckets_full ON rate_buckets(full_at);
ALTER TABLE download_tickets ADD COLUMN uses_left BIGINT NOT NULL DEFAULT 4;
)sql",
    // Published launchers, one row per platform and version, their contents
    // stored blobs like the releases' files.
    R"sql(
CREATE TABLE launchers (
  platform TEXT NOT NULL,
  version TEXT NOT NULL,
  filename TEXT NOT NULL,
  size BIGINT NOT NULL CHECK (size > 0),
  sha256 TEXT NOT NULL REFERENCES blobs(sha256),
  added_at BIGINT NOT NULL,
  PRIMARY KEY (platform, version)
);
CREATE INDEX launchers_blob ON launchers(sha256);
)sql",
    // The time of each account's last login, and a random stamp that its
    // tokens and tickets carry, so that a row can only ever be its own
    // account's (ids come from an identity column and are never given twice;
    // the stamp holds the same where someone deleted and inserted by hand).
    R"sql(
ALTER TABLE accounts ADD COLUMN last_login_at BIGINT NOT NULL DEFAULT 0;
ALTER TABLE accounts ADD COLUMN stamp TEXT NOT NULL DEFAULT replace(gen_random_uuid()::text, '-', '');
ALTER TABLE login_tokens ADD COLUMN account_stamp TEXT NOT NULL DEFAULT '';
UPDATE login_tokens t SET account_stamp = a.stamp FROM accounts a WHERE a.id = t.account_id;
ALTER TABLE download_tickets ADD COLUMN account_stamp TEXT NOT NULL DEFAULT '';
UPDATE download_tickets t SET account_stamp = a.stamp FROM accounts a WHERE a.id = t.account_id;
)sql",
    // Staged launcher rollouts: the share of players offered each build.
    // Builds published before are offered to everyone, as they were.
    R"sql(
ALTER TABLE launchers ADD COLUMN rollout INTEGER NOT NULL DEFAULT 100 CHECK (rollout BETWEEN 0 AND 100);
)sql",
};

// Drops stored contents ($1) that no release file and no launcher names any
// more; fonts stay.
constexpr std::string_view DROP_UNNAMED_BLOB =
    "DELETE FROM blobs b WHERE b.sha256 = $1 AND b.kind = 'release' AND NOT EXISTS "
    "(SELECT 1 FROM release_files f WHERE f.sha256 = b.sha256) AND NOT EXISTS "
    "(SELECT 1 FROM launchers l WHERE l.sha256 = b.sha256)";

// Serialises schema changes between servers starting at the same time.
constexpr std::string_view MIGRATION_LOCK = "SELECT pg_advisory_xact_lock(4918012746501)";

// These words are stored in release_files, whose CHECK admits just these two, so a new kind needs
// a migration as well.
std::string_view kind_text(FileKind kind) { return kind == FileKind::Client ? "client" : "protection"; }
// Whatever is not "client" reads as Protection. The CHECK on release_files, and the foreign key
// from download_tickets to it, keep other words out of the tables.
FileKind kind_from_text(std::string_view text) { return text == "client" ? FileKind::Client : FileKind::Protection; }

// libpq ends its messages with a newline, which would break the line the text is put into. A null
// message gives an empty string.
std::string trimmed(const char* text) {
  std::string out = text != nullptr ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A double as text that reads back to the same value.
std::string real_text(double value) {
  // Seventeen significant digits, sign, point and exponent need at most 24 characters, as in
  // -2.2250738585072014e-308, so 32 leaves room for the terminator.
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// One bound parameter: text, or raw bytes (bytea).
struct Param {
  // data stays null for text. run() asks owned for its pointer at the moment of sending, because a
  // pointer taken here could dangle once the Param is moved: a short string may lie inside the
  // object itself.
  Param(std::string text) : owned(std::move(text)), data(nullptr) {}          // NOLINT: implicit on purpose
  Param(const char* text) : owned(text), data(nullptr) {}                     // NOLINT
  Param(std::int64_t value) : owned(std::to_string(value)), data(nullptr) {}  // NOLINT
  Param(double value) : owned(real_text(value)), data(nullptr) {}             // NOLINT
  static Param boolean(bool value) { return Param(std::string(value ? "true" : "false")); }
  // Borrows the memory instead of copying it, so raw has to stay in place and unchanged until
  // run() has sent the statement. store_blob() relies on this to send its buffer without a second
  // copy.
  static Param bytes(std::span<const std::uint8_t> raw) {
    Param p{std::string()};
    p.data = reinterpret_cast<const char*>(raw.data());
    // libpq takes lengths as int, so one parameter must stay below 2 GiB.
    p.length = static_cast<int>(raw.size());
    p.binary = true;
    return p;
  }

  std::string owned;
  const char* data;
  // Read for binary parameters; text ones are ended by their terminating zero.
  int length = 0;
  bool binary = false;
};

struct ClearResult {
  void operator()(PGresult* r) const { PQclear(r); }
};

// A finished statement's rows.
class Rows {
 public:
  explicit Rows(PGresult* result) : result_(result) {}
  [[nodiscard]] int count() const { return PQntuples(result_.get()); }
  [[nodiscard]] std::string text(int row, int column) const {
    return std::string(PQgetvalue(result_.get(), row, column),
                       static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
  }
  [[nodiscard]] std::int64_t integer(int row, int column) const {
    std::int64_t value = 0;
    const char* p = PQgetvalue(result_.get(), row, column);
    std::from_chars(p, p + PQgetlength(result_.get(), row, column), value);
    return value;
  }
  [[nodiscard]] double real(int row, int column) const {
    double value = 0;
    const char* p = PQgetvalue(result_.get(), row, column);
    std::from_chars(p, p + PQgetlength(result_.get(), row, column), value);
    return value;
  }
  [[nodiscard]] bool boolean(int row, int column) const { return text(row, column) == "t"; }
  // A value of a binary-format result.
  [[nodiscard]] std::span<const std::uint8_t> bytes(int row, int column) const {
    return {reinterpret_cast<const std::uint8_t*>(PQgetvalue(result_.get(), row, column)),
            static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
  }
  // Rows changed by an INSERT, UPDATE or DELETE.
  [[nodiscard]] std::int64_t changed() const {
    std::int64_t value = 0;
    const char* p = PQcmdTuples(result_.get());
    std::from_chars(p, p + std::char_traits<char>::length(p), value);
    return value;
  }

 private:
  std::unique_ptr<PGresult, ClearResult> result_;
};

// Waits until the connection's socket is ready for `events`; false when
// `until` passed first (or the socket is gone).
bool wait_socket(PGconn* conn, platform::SocketEvent event, DeadlineClock::time_point until) {
  // Rounded up, so that a remainder of 0.3 ms becomes a wait of 1 ms instead of counting as
  // already passed.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - DeadlineClock::now());
  if (left.count() <= 0) return false;
  return platform::wait_socket(PQsocket(conn), event, left) == platform::SocketWait::Ready;
}

// Gives up on a connection whose database did not answer in time: its socket
// is shut, so nothing waits on it any more (a late answer cannot be mistaken
// for the next statement's), and the pool drops it when it comes back.
void abandon(PGconn* conn) { platform::shutdown_socket(PQsocket(conn)); }

// A statement that could not be sent or whose answer could not be read: the
// link to the database failed.
std::string link_error(PGconn* conn) {
  metrics::count_storage_error("connection");
  return "database error: " + trimmed(PQerrorMessage(conn));
}

std::string no_answer() {
  metrics::count_storage_error("timeout");
  return "database error: the database did not answer in time (a request waits at most " +
         std::to_string(STATEMENT_LIMIT.count() / 1000) + " s for a statement)";
}

// The results of the statement(s) sent last, each waited for until `until`:
// the first failed one, or else the last one.
std::expected<Rows, std::string> collect(PGconn* conn, DeadlineClock::time_point until) {
  // The statement may not be out yet when the socket buffer was full.
  for (;;) {
    const int flushed = PQflush(conn);
    if (flushed == 0) break;
    if (flushed < 0) return std::unexpected(link_error(conn));
    if (!wait_socket(conn, platform::SocketEvent::ReadOrWrite, until)) {
      abandon(conn);
      return std::unexpected(no_answer());
    }
    if (PQconsumeInput(conn) != 1) return std::unexpected(link_error(conn));
  }
  std::optional<Rows> kept;
  std::string failure;
  for (;;) {
    while (PQisBusy(conn) == 1) {
      if (!wait_socket(conn, platform::SocketEvent::Read, until)) {
        abandon(conn);
        return std::unexpected(no_answer());
      }
      if (PQconsumeInput(conn) != 1) return std::unexpected(link_error(conn));
    }
    PGresult* result = PQgetResult(conn);
    if (result == nullptr) break;
    Rows rows(result);
    const auto status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      if (failure.empty()) {
        // The database's own cancel after STATEMENT_TIMEOUT is a timeout too.
        const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        metrics::count_storage_error(state != nullptr && std::string_view(state) == "57014" ? "timeout" : "statement");
        failure = "database error: " + trimmed(PQresultErrorMessage(result));
      }
    } else if (failure.empty()) {
      kept.emplace(std::move(rows));
    }
  }
  if (!failure.empty()) return std::unexpected(failure);
  if (!kept) return std::unexpected(link_error(conn));
  return std::move(*kept);
}

// Runs a statement (without parameters, possibly a script of several: the
// migrations) and waits for its answer until the step's deadline. Results in
// text form, or binary with `binary_result`.
std::expected<Rows, std::string> run(PGconn* conn, std::string_view sql, const std::vector<Param>& params = {},
                                     bool binary_result = false) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const auto& p : params) {
    values.push_back(p.binary ? p.data : p.owned.c_str());
    lengths.push_back(p.binary ? p.length : 0);
    formats.push_back(p.binary ? 1 : 0);
  }
  const auto until = StorageDeadline::next_step();
  if (DeadlineClock::now() >= until) {
    metrics::count_storage_error("timeout");
    return std::unexpected(std::string("database error: the request ran out of time"));
  }
  const std::string statement(sql);
  const int sent = params.empty() && !binary_result
                       ? PQsendQuery(conn, statement.c_str())
                       : PQsendQueryParams(conn, statement.c_str(), static_cast<int>(params.size()), nullptr,
                                           values.data(), lengths.data(), formats.data(), binary_result ? 1 : 0);
  if (sent != 1) return std::unexpected(link_error(conn));
  return collect(conn, until);
}

// Without a processor of its own, libpq prints notices to stderr, for instance when migrate()
// creates a table IF NOT EXISTS that is there already.
void ignore_notice(void*, const char*) {}

// A connection that failed to open needs PQfinish() as well, which is why connect() puts the
// pointer into a ConnHandle before looking at its state.
struct FinishConn {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnHandle = std::unique_ptr<PGconn, FinishConn>;

// What every connection is set up with, before the URI's own settings (which
// may override them): the database cancels a statement after
// STATEMENT_TIMEOUT and ends a transaction left idle; TCP keepalives and a
// user timeout find a link that went silent in seconds, not the kernel's
// quarter of an hour.
const std::string SESSION_OPTIONS = "-c statement_timeout=" + std::to_string(STATEMENT_TIMEOUT.count()) +
                                    " -c idle_in_transaction_session_timeout=30000";

std::expected<ConnHandle, std::string> connect(const std::string& url) {
  const char* keys[] = {"application_name", "connect_timeout",  "keepalives", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", "options",    "dbname",          nullptr};
  const std::string user_timeout = std::to_string(STATEMENT_LIMIT.count());
  const char* values[] = {"kelo-server",           "5",         "1",    "5", "2", "2", user_timeout.c_str(),
                          SESSION_OPTIONS.c_str(), url.c_str(), nullptr};
  const auto until = StorageDeadline::next_step();
  ConnHandle conn(PQconnectStartParams(keys, values, 1));
  if (!conn) return std::unexpected(std::string("cannot connect to the database: out of memory"));
  const auto failed = [&](const std::string& why) {
    metrics::count_storage_error("connect");
    return std::unexpected(redacted_database_message("cannot connect to the database " + url + ": " + why, url));
  };
  if (PQstatus(conn.get()) == CONNECTION_BAD) return failed(trimmed(PQerrorMessage(conn.get())));
  for (PostgresPollingStatusType step = PGRES_POLLING_WRITING; step != PGRES_POLLING_OK;) {
    if (step == PGRES_POLLING_FAILED) return failed(trimmed(PQerrorMessage(conn.get())));
    if (!wait_socket(conn.get(),
                     step == PGRES_POLLING_READING ? platform::SocketEvent::Read : platform::SocketEvent::Write,
                     until)) {
      return failed("no answer in time");
    }
    step = PQconnectPoll(conn.get());
  }
  // Statements are sent and waited for with deadlines (run()).
  if (PQsetnonblocking(conn.get(), 1) != 0) return failed(trimmed(PQerrorMessage(conn.get())));
  PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
  return conn;
}

// Whether an idle connection is still there. One the database closed while
// it lay in the pool (a restart, a failover, an administrator ending it) has
// the server's goodbye and the end of the stream waiting to be read, where an
// idle connection has nothing: such a one is replaced instead of failing the
// request that would have used it.
bool still_open(PGconn* conn) {
  // Not enough alone: libpq notices a closed connection when it next uses it, so the status can
  // still say OK.
  if (PQstatus(conn) != CONNECTION_OK) return false;
  // With no time to wait, TimedOut means that nothing is there to read, the normal state of an
  // idle connection. Readable data or an error both lead to a replacement.
  return platform::wait_socket(PQsocket(conn), platform::SocketEvent::Read, std::chrono::milliseconds(0)) ==
         platform::SocketWait::TimedOut;
}

// A few connections shared by the worker threads. A connection that broke is
// dropped when it comes back or when the server is found to have closed it
// meanwhile, and a new one is made when needed.
class Pool {
 public:
  explicit Pool(std::string url) : url_(std::move(url)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // One borrowed connection, given back when the lease ends. The Pool has to outlive its leases,
  // as each holds a pointer to it.
  class Lease {
   public:
    Lease(Pool& pool, ConnHandle conn) : pool_(&pool), conn_(std::move(conn)) {}
    // The default move leaves pool_ set in the source but empties its conn_, and the destructor
    // tests conn_, so a connection is given back once.
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (pool_ != nullptr && conn_) pool_->give_back(std::move(conn_));
    }
    [[nodiscard]] PGconn* get() const { return conn_.get(); }

   private:
    Pool* pool_;
    ConnHandle conn_;
  };

  [[nodiscard]] std::expected<Lease, std::string> take() {
    expect_storage_thread();
    std::unique_lock lock(mutex_);
    if (!available_.wait_until(lock, StorageDeadline::next_step(),
                               [&] { return !idle_.empty() || open_ < POSTGRES_POOL_SIZE; })) {
      metrics::count_storage_error("pool_exhausted");
      return std::unexpected(
          std::string("database error: every database connection is busy (the database may not be answering)"));
    }
    while (!idle_.empty()) {
      ConnHandle conn = std::move(idle_.back());
      idle_.pop_back();
      if (still_open(conn.get())) return Lease(*this, std::move(conn));
      --open_;
    }
    ++open_;
    lock.unlock();
    auto conn = connect(url_);
    if (!conn) {
      lock.lock();
      --open_;
      available_.notify_one();
      return std::unexpected(conn.error());
    }
    return Lease(*this, std::move(*conn));
  }

  [[nodiscard]] const std::string& url() const { return url_; }

 private:
  void give_back(ConnHandle conn) {
    // An open transaction, or a statement whose results were not read to the end, shows in the
    // transaction status. That covers connections given up by abandon() and those whose ROLLBACK
    // was not sent or failed, so no later user inherits them.
    const bool healthy = PQstatus(conn.get()) == CONNECTION_OK && PQtransactionStatus(conn.get()) == PQTRANS_IDLE;
    std::lock_guard lock(mutex_);
    if (healthy) {
      idle_.push_back(std::move(conn));
    } else {
      // Closing the connection makes the server roll back whatever transaction was still open on
      // it.
      conn.reset();
      --open_;
    }
    // In both cases one waiter can go on, with this connection or with the place it left.
    available_.notify_one();
  }

  std::string url_;
  std::mutex mutex_;
  std::condition_variable available_;
  // Connections nobody uses at the moment, guarded by mutex_ like open_.
  std::vector<ConnHandle> idle_;
  // Counts idle and leased connections and those being opened, and stays at or below
  // POSTGRES_POOL_SIZE.
  std::size_t open_ = 0;
};

// BEGIN ... COMMIT on one connection; rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(PGconn* conn) : conn_(conn) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // The result is ignored because a destructor has nobody to tell, and because the pool closes a
  // connection whose rollback did not work.
  ~Transaction() {
    if (open_) (void)run(conn_, "ROLLBACK");
  }
  [[nodiscard]] std::expected<void, std::string> begin() {
    KELO_TRY(run(conn_, "BEGIN"));
    // Set after BEGIN has succeeded, so a failed one is not followed by a ROLLBACK.
    open_ = true;
    return {};
  }
  [[nodiscard]] std::expected<void, std::string> commit() {
    // Cleared before COMMIT is sent, so that a failure is not followed by a ROLLBACK. If COMMIT
    // was refused, the server has ended the transaction; if it was not sent or not answered, the
    // pool closes the connection. When the answer is what went missing, the caller cannot tell
    // whether the changes were kept.
    open_ = false;
    KELO_TRY(run(conn_, "COMMIT"));
    return {};
  }

 private:
  PGconn* conn_;
  bool open_ = false;
};

constexpr std::string_view ACCOUNT_COLUMNS =
    "SELECT id, name, password_hash, banned, failed_logins, locked_until, created_at, last_login_at FROM accounts ";

// Whether a row of `table` (login_tokens, download_tickets) was issued to the
// account that has its account_id now.
std::string stamp_matches(std::string_view table) {
  const std::string t(table);
  return "EXISTS (SELECT 1 FROM accounts a WHERE a.id = " + t + ".account_id AND a.stamp = " + t + ".account_stamp)";
}

Account read_account(const Rows& rows, int row) {
  Account a;
  a.id = rows.integer(row, 0);
  a.name = rows.text(row, 1);
  a.password_hash = rows.text(row, 2);
  a.banned = rows.boolean(row, 3);
  a.failed_logins = rows.integer(row, 4);
  a.locked_until = rows.integer(row, 5);
  a.created_at = rows.integer(row, 6);
  a.last_login_at = rows.integer(row, 7);
  return a;
}

// The order is that of read_ticket(). use_ticket() also uses the list in RETURNING, where
// uses_left is the value after the update.
constexpr std::string_view TICKET_COLUMNS = "ticket_hash, account_id, version, kind, install_fp, expires_at, uses_left";

TicketGrant read_ticket(const Rows& rows, int row) {
  TicketGrant t;
  t.ticket_hash = rows.text(row, 0);
  t.account_id = rows.integer(row, 1);
  t.version = rows.text(row, 2);
  t.kind = kind_from_text(rows.text(row, 3));
  t.install_fp = rows.text(row, 4);
  t.expires_at = rows.integer(row, 5);
  t.uses_left = rows.integer(row, 6);
  return t;
}

// Inside a transaction: the account's failure count and lock, its row locked
// with `lock` until the end of the transaction; nullopt when there is no
// such account.
std::expected<std::optional<policy::AccountLocks>, std::string> locked_account_locks(PGconn* conn,
                                                                                     std::int64_t account_id,
                                                                                     std::string_view lock) {
  auto rows = run(
      conn, "SELECT failed_logins, failure_window_start, locked_until FROM accounts WHERE id = $1 " + std::string(lock),
      {account_id});
  if (!rows) return std::unexpected(rows.error());
  if (rows->count() == 0) return std::optional<policy::AccountLocks>();
  return std::optional<policy::AccountLocks>(
      policy::AccountLocks{rows->integer(0, 0), rows->integer(0, 1), rows->integer(0, 2)});
}

// The pair's record and, with `in_flight`, the account's reservations
// unexpired at `now`.
std::expected<policy::SourceRecord, std::string> read_source(PGconn* conn, std::int64_t account_id,
                                                             const std::string& source, std::int64_t now,
                                                             policy::InFlight* in_flight) {
  auto rows = in_flight == nullptr
                  ? run(conn,
                        "SELECT failures, last_failure_at, locked_until, known_until FROM login_sources "
                        "WHERE account_id = $1 AND source = $2",
                        {account_id, source})
                  : run(conn,
                        "SELECT s.failures, s.last_failure_at, s.locked_until, s.known_until, "
                        "(SELECT COUNT(*) FROM login_attempts WHERE account_id = $1 AND expires_at > $3), "
                        "(SELECT COUNT(*) FROM login_attempts WHERE account_id = $1 AND source = $2 AND "
                        "expires_at > $3) FROM (SELECT 1) one LEFT JOIN login_sources s "
                        "ON s.account_id = $1 AND s.source = $2",
                        {account_id, source, now});
  if (!rows) return std::unexpected(rows.error());
  policy::SourceRecord r;
  if (rows->count() == 1) r = {rows->integer(0, 0), rows->integer(0, 1), rows->integer(0, 2), rows->integer(0, 3)};
  if (rows->count() == 1 && in_flight != nullptr) *in_flight = {rows->integer(0, 4), rows->integer(0, 5)};
  return r;
}

policy::BucketRow read_bucket(const Rows& rows) {
  return policy::BucketRow{rows.real(0, 0), rows.integer(0, 1), rows.real(0, 2)};
}

// Inside a transaction: the bucket's row, locked until the end of the
// transaction; made `absent` first when there is none (racing servers both
// finding none: the second upsert waits for the first one's commit and then
// locks its row).
std::expected<policy::BucketRow, std::string> locked_bucket(PGconn* conn, const std::string& key,
                                                            const policy::BucketRow& absent) {
  auto rows =
      run(conn, "SELECT tokens, updated_at, full_at FROM rate_buckets WHERE bucket_key = $1 FOR NO KEY UPDATE", {key});
  if (!rows) return std::unexpected(rows.error());
  if (rows->count() == 1) return read_bucket(*rows);
  rows = run(conn,
             "INSERT INTO rate_buckets AS b (bucket_key, tokens, updated_at, full_at) VALUES ($1, $2, $3, $4) "
             "ON CONFLICT (bucket_key) DO UPDATE SET bucket_key = b.bucket_key RETURNING tokens, updated_at, full_at",
             {key, absent.tokens, absent.updated_at, absent.full_at});
  if (!rows) return std::unexpected(rows.error());
  if (rows->count() != 1) return std::unexpected(std::string("database error: a rate bucket was not stored"));
  return read_bucket(*rows);
}

std::expected<void, std::string> write_bucket(PGconn* conn, const std::string& key, const policy::BucketRow& row) {
  KELO_TRY(run(conn, "UPDATE rate_buckets SET tokens = $2, updated_at = $3, full_at = $4 WHERE bucket_key = $1",
               {key, row.tokens, row.updated_at, row.full_at}));
  return {};
}

// The ticket when it is its account's; `lock` is appended to the query.
std::expected<std::optional<TicketGrant>, std::string> find_ticket_row(PGconn* conn, const std::string& ticket_hash,
                                                                       std::string_view lock) {
  auto rows = run(conn,
                  "SELECT " + std::string(TICKET_COLUMNS) + " FROM download_tickets WHERE ticket_hash = $1 AND " +
                      stamp_matches("download_tickets") + std::string(lock),
                  {ticket_hash});
  if (!rows) return std::unexpected(rows.error());
  if (rows->count() == 0) return std::optional<TicketGrant>();
  return std::optional<TicketGrant>(read_ticket(*rows, 0));
}

// Takes the outcome of run() directly: an error is passed on, and no row is an empty optional and
// not an error.
std::expected<std::optional<Account>, std::string> one_account(std::expected<Rows, std::string> rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->count() == 0) return std::optional<Account>();
  return std::optional<Account>(read_account(*rows, 0));
}

std::expected<std::vector<Account>, std::string> all_accounts(std::expected<Rows, std::string> rows) {
  if (!rows) return std::unexpected(rows.error());
  std::vector<Account> out;
  for (int i = 0; i < rows->count(); ++i) out.push_back(read_account(*rows, i));
  return out;
}

// Inside a transaction: the id of the named account, its row locked until
// the end of the transaction; nullopt when there is none. The lock leaves
// the foreign-key checks of a token being spent meanwhile free to go on:
// that transaction holds the token's row, which the caller's DELETE of the
// account's tokens then waits for (with a stronger lock here, each would
// wait for the other).
std::expected<std::optional<std::int64_t>, std::string> locked_account(PGconn* conn, const std::string& name) {
  auto rows =
      run(conn, "SELECT id FROM accounts WHERE " KELO_FOLD("name") " = " KELO_FOLD("$1") " FOR NO KEY UPDATE", {name});
  if (!rows) return std::unexpected(rows.error());
  if (rows->count() == 0) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(rows->integer(0, 0));
}

// Inside a transaction: drops the account's tokens and tickets.
std::expected<EndedSessions, std::string> delete_sessions(PGconn* conn, std::int64_t account_id) {
  EndedSessions ended;
  for (auto [sql, count] : {std::pair{"DELETE FROM login_tokens WHERE account_id = $1", &ended.login_tokens},
                            std::pair{"DELETE FROM download_tickets WHERE account_id = $1", &ended.download_tickets}}) {
    auto rows = run(conn, sql, {account_id});
    if (!rows) return std::unexpected(rows.error());
    *count = rows->changed();
  }
  return ended;
}

class PostgresStorage final : public Storage {
 public:
  explicit PostgresStorage(std::string url) : pool_(std::move(url)) {}

  std::expected<bool, std::string> create_account(const std::string& name, const std::string& password_hash,
                                                  std::int64_t now) override {
    return with_connection([&](PGconn* conn) -> std::expected<bool, std::string> {
      // The unique index on the folded name decides between racing servers:
      // the second insert waits for the first and then does nothing.
      auto rows = run(conn,
                      "INSERT INTO accounts (name, password_hash, created_at) VALUES ($1, $2, $3) "
                      "ON CONFLICT DO NOTHING",
                      {name, password_hash, now});
      if (!rows) return std::unexpected(rows.error());
      return rows->changed() == 1;
    });
  }

  std::expected<std::optional<Account>, std::string> find_account(const std::string& name) override {
    return with_connection([&](PGconn* conn) {
      return one_account(
          run(conn, std::string(ACCOUNT_COLUMNS) + "WHERE " KELO_FOLD("name") " = " KELO_FOLD("$1"), {name}));
    });
  }

  std::expected<std::optional<Account>, std::string> find_account_by_id(std::int64_t id) override {
    return with_connection(
        [&](PGconn* conn) { return one_account(run(conn, std::string(ACCOUNT_COLUMNS) + "WHERE id = $1", {id})); });
  }

  std::expected<std::vector<Account>, std::string> list_accounts() override {
    return with_connection([&](PGconn* conn) {
      return all_accounts(run(conn, std::string(ACCOUNT_COLUMNS) + "ORDER BY " KELO_FOLD("name") ", id"));
    });
  }

  std::expected<std::vector<Account>, std::string> search_accounts(const std::string& match,
                                                                   std::int64_t limit) override {
    return with_connection([&](PGconn* conn) {
      // The folded pattern still escapes what it should: folding leaves %, _
      // and backslashes alone. The index on the folded name gives the order.
      return all_accounts(
          run(conn,
              std::string(ACCOUNT_COLUMNS) + "WHERE " KELO_FOLD("name") " LIKE " KELO_FOLD(
                                                 "$1") " ESCAPE '\\' ORDER BY " KELO_FOLD("name") ", id LIMIT $2",
              {like_containing(match), limit > 0 ? limit : std::numeric_limits<std::int64_t>::max()}));
    });
  }

  std::expected<bool, std::string> set_password_hash(const std::string& name,
                                                     const std::string& password_hash) override {
    return transaction([&](PGconn* conn) -> std::expected<bool, std::string> {
      auto rows = run(
          conn, "UPDATE accounts SET password_hash = $2 WHERE " KELO_FOLD("name") " = " KELO_FOLD("$1") " RETURNING id",
          {name, password_hash});
      if (!rows) return std::unexpected(rows.error());
      if (rows->count() != 1) return false;
      // Whoever held the old password holds no session past this.
      KELO_TRY(delete_sessions(conn, rows->integer(0, 0)));
      return true;
    });
  }

  std::expected<RenameResult, std::string> rename_account(const std::string& name,
                                                          const std::string& new_name) override {
    return transaction([&](PGconn* conn) -> std::expected<RenameResult, std::string> {
      auto account = locked_account(conn, name);
      if (!account) return std::unexpected(account.error());
      if (!*account) return RenameResult::NoAccount;
      // A racing sign-up of the same name loses to the unique index (an error
      // here, or a taken name there).
      auto renamed = run(conn,
                         "UPDATE accounts SET name = $2 WHERE id = $1 AND NOT EXISTS (SELECT 1 FROM accounts b WHERE "
                         "b.id <> $1 AND " KELO_FOLD("b.name") " = " KELO_FOLD("$2") ")",
                         {**account, new_name});
      if (!renamed) return std::unexpected(renamed.error());
      return renamed->changed() == 1 ? RenameResult::Renamed : RenameResult::NameTaken;
    });
  }

  std::expected<std::optional<EndedSessions>, std::string> end_sessions(const std::string& name) override {
    return transaction([&](PGconn* conn) -> std::expected<std::optional<EndedSessions>, std::string> {
      auto account = locked_account(conn, name);
      if (!account) return std::unexpected(account.error());
      if (!*account) return std::optional<EndedSessions>();
      return std::optional<EndedSessions>(KELO_TRY(delete_sessions(conn, **account)));
    });
  }

  std::expected<std::optional<AccountRemoval>, std::string> remove_account(const std::string& name) override {
    return transaction([&](PGconn* conn) -> std::expected<std::optional<AccountRemoval>, std::string> {
      auto account = locked_account(conn, name);
      if (!account) return std::unexpected(account.error());
      if (!*account) return std::optional<AccountRemoval>();
      const std::int64_t id = **account;
      AccountRemoval removed;
      // The rate buckets first, while the login records still say which
      // addresses were the account's.
      auto buckets = run(conn,
                         "DELETE FROM rate_buckets WHERE strpos(' ' || bucket_key || ' ', ' ' || "
                         "(SELECT " KELO_FOLD("name") " FROM accounts WHERE id = $1) || ' ') > 0 "
                         "OR EXISTS (SELECT 1 FROM login_sources s WHERE s.account_id = $1 "
                         "AND strpos(' ' || bucket_key || ' ', ' ' || s.source || ' ') > 0) "
                         "OR EXISTS (SELECT 1 FROM login_attempts s WHERE s.account_id = $1 "
                         "AND strpos(' ' || bucket_key || ' ', ' ' || s.source || ' ') > 0)",
                         {id});
      if (!buckets) return std::unexpected(buckets.error());
      removed.rate_entries = buckets->changed();
      const EndedSessions sessions = KELO_TRY(delete_sessions(conn, id));
      removed.login_tokens = sessions.login_tokens;
      removed.download_tickets = sessions.download_tickets;
      std::int64_t accounts = 0;
      for (auto [sql, count] : {std::pair{"DELETE FROM login_sources WHERE account_id = $1", &removed.login_records},
                                std::pair{"DELETE FROM login_attempts WHERE account_id = $1", &removed.login_attempts},
                                std::pair{"DELETE FROM accounts WHERE id = $1", &accounts}}) {
        auto rows = run(conn, sql, {id});
        if (!rows) return std::unexpected(rows.error());
        *count = rows->changed();
      }
      return std::optional<AccountRemoval>(removed);
    });
  }

  std::expected<bool, std::string> set_banned(const std::string& name, bool banned) override {
    return transaction([&](PGconn* conn) -> std::expected<bool, std::string> {
      auto rows = run(
          conn,
          banned ? "UPDATE accounts SET banned = true WHERE " KELO_FOLD("name") " = " KELO_FOLD("$1") " RETURNING id"
                 : "UPDATE accounts SET banned = false, failed_logins = 0, locked_until = 0 WHERE " KELO_FOLD(
                       "name") " = " KELO_FOLD("$1") " RETURNING id",
          {name});
      if (!rows) return std::unexpected(rows.error());
      if (rows->count() != 1) return false;
      const std::int64_t id = rows->integer(0, 0);
      if (banned) {
        // A banned account keeps no way in: its open login tokens and tickets go.
        KELO_TRY(delete_sessions(conn, id));
      } else {
        // Reinstating lifts every lock on the account, the per-source ones too.
        KELO_TRY(run(conn, "UPDATE login_sources SET failures = 0, locked_until = 0 WHERE account_id = $1", {id}));
      }
      return true;
    });
  }

  std::expected<LoginAttempt, std::string> reserve_login_attempt(std::int64_t account_id, const std::string& source,
                                                                 std::int64_t now, const LoginRules& rules) override {
    return transaction([&](PGconn* conn) -> std::expected<LoginAttempt, std::string> {
      // The account row's lock orders every attempt on the account, on every
      // server: the counts read after it stay true until this one commits.
      auto account = locked_account_locks(conn, account_id, "FOR UPDATE");
      if (!account) return std::unexpected(account.error());
      if (!*account) return LoginAttempt{AttemptVerdict::AccountLocked, 0};
      policy::InFlight in_flight;
      auto pair = read_source(conn, account_id, source, now, &in_flight);
      if (!pair) return std::unexpected(pair.error());
      const AttemptVerdict verdict = policy::attempt_verdict(**account, *pair, in_flight, now, rules);
      if (verdict != AttemptVerdict::Proceed) return LoginAttempt{verdict, 0};
      auto inserted =
          run(conn, "INSERT INTO login_attempts (account_id, source, expires_at) VALUES ($1, $2, $3) RETURNING id",
              {account_id, source, now + rules.attempt_seconds});
      if (!inserted) return std::unexpected(inserted.error());
      return LoginAttempt{AttemptVerdict::Proceed, inserted->integer(0, 0)};
    });
  }

  std::expected<AttemptOutcome, std::string> finish_login_attempt(std::int64_t attempt_id, std::int64_t account_id,
                                                                  const std::string& source, bool success,
                                                                  std::int64_t now, const LoginRules& rules) override {
    return transaction([&](PGconn* conn) -> std::expected<AttemptOutcome, std::string> {
      auto account = locked_account_locks(conn, account_id, "FOR UPDATE");
      if (!account) return std::unexpected(account.error());
      KELO_TRY(run(conn, "DELETE FROM login_attempts WHERE id = $1", {attempt_id}));
      auto pair = read_source(conn, account_id, source, now, nullptr);
      if (!pair) return std::unexpected(pair.error());
      policy::Settlement settled =
          policy::settle_attempt(account->value_or(policy::AccountLocks{}), *pair, success, now, rules);
      if (settled.logged_in) {
        KELO_TRY(run(conn, "UPDATE accounts SET last_login_at = $2 WHERE id = $1", {account_id, now}));
      }
      // An account gone meanwhile locks nothing (and its pair's record is refused below).
      if (!*account) settled.outcome.account_now_locked = false;
      if (settled.account && *account) {
        KELO_TRY(run(conn,
                     "UPDATE accounts SET failed_logins = $2, failure_window_start = $3, locked_until = $4 "
                     "WHERE id = $1",
                     {account_id, settled.account->failed_logins, settled.account->failure_window_start,
                      settled.account->locked_until}));
      }
      const policy::SourceRecord& p = settled.pair;
      KELO_TRY(
          run(conn,
              "INSERT INTO login_sources (account_id, source, failures, last_failure_at, locked_until, "
              "known_until, forget_at) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (account_id, source) DO "
              "UPDATE SET failures = excluded.failures, last_failure_at = excluded.last_failure_at, "
              "locked_until = excluded.locked_until, known_until = excluded.known_until, "
              "forget_at = excluded.forget_at",
              {account_id, source, p.failures, p.last_failure_at, p.locked_until, p.known_until, settled.forget_at}));
      return settled.outcome;
    });
  }

  std::expected<bool, std::string> take_token(const std::string& bucket, double capacity, double per_second,
                                              std::int64_t now) override {
    if (!policy::gives_tokens(capacity, per_second)) return false;
    return transaction([&](PGconn* conn) -> std::expected<bool, std::string> {
      // A bucket without a row is full: the row is made so, and locked, in
      // one upsert (a racing server's take waits for this one's commit).
      auto row = locked_bucket(conn, bucket, policy::BucketRow{capacity, now, static_cast<double>(now)});
      if (!row) return std::unexpected(row.error());
      const auto taken = policy::take_token(*row, capacity, per_second, now);
      if (!taken) return false;
      KELO_TRY(write_bucket(conn, bucket, *taken));
      return true;
    });
  }

  std::expected<bool, std::string> strike(const std::string& key, std::int64_t now, std::int64_t max,
                                          std::int64_t window, bool add) override {
    if (!add) {
      return with_connection([&](PGconn* conn) -> std::expected<bool, std::string> {
        auto rows = run(conn, "SELECT tokens, updated_at, full_at FROM rate_buckets WHERE bucket_key = $1", {key});
        if (!rows) return std::unexpected(rows.error());
        if (rows->count() == 0) return false;
        return policy::strike_locked(read_bucket(*rows), now);
      });
    }
    return transaction([&](PGconn* conn) -> std::expected<bool, std::string> {
      // A key without a row has no failures: the row is made so, and locked,
      // in one upsert, so racing servers count every failure.
      auto row = locked_bucket(conn, key, policy::BucketRow{0, now, static_cast<double>(now)});
      if (!row) return std::unexpected(row.error());
      const policy::BucketRow next = policy::strike(*row, now, max, window);
      KELO_TRY(write_bucket(conn, key, next));
      return policy::strike_locked(next, now);
    });
  }

  std::expected<void, std::string> store_login_token(const std::string& token_hash, std::int64_t account_id,
                                                     std::int64_t expires_at) override {
    auto conn = pool_.take();
    if (!conn) return std::unexpected(conn.error());
    auto stored = run(conn->get(),
                      "INSERT INTO login_tokens (token_hash, account_id, expires_at, account_stamp) "
                      "SELECT $1, id, $3, stamp FROM accounts WHERE id = $2",
                      {token_hash, account_id, expires_at});
    if (!stored) return std::unexpected(stored.error());
    if (stored->changed() != 1) {
      return std::unexpected("no account has the id " + std::to_string(account_id) + " (removed meanwhile?)");
    }
    return {};
  }

  // The contents have to be stored beforehand, because release_files refers to blobs by digest and
  // an unknown digest fails the insert. False means that the version exists; its files are neither
  // compared nor replaced.
  std::expected<bool, std::string> add_release(const Release& release) override {
    auto conn = pool_.take();
    if (!conn) return std::unexpected(conn.error());
    Transaction tx(conn->get());
    KELO_TRY(tx.begin());
    auto inserted = run(conn->get(), "INSERT INTO releases (version, added_at) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                        {release.version, release.added_at});
    if (!inserted) return std::unexpected(inserted.error());
    // The return rolls back a transaction that has inserted nothing.
    if (inserted->changed() != 1) return false;
    for (const ReleaseFile* file : {&release.client, release.protection ? &*release.protection : nullptr}) {
      if (file == nullptr) continue;
      KELO_TRY(run(conn->get(),
                   "INSERT INTO release_files (version, kind, filename, size, sha256, modified_at) "
                   "VALUES ($1, $2, $3, $4, $5, $6)",
                   {release.version, std::string(kind_text(file->kind)), file->filename,
                    static_cast<std::int64_t>(file->size), file->sha256, file->modified_at}));
    }
    KELO_TRY(tx.commit());
    return true;
  }

  // Takes no lease here, as load_releases() takes its own.
  std::expected<std::optional<Release>, std::string> find_release(const std::string& version) override {
    auto all = load_releases("WHERE r.version = $1", {version});
    if (!all) return std::unexpected(all.error());
    if (all->empty()) return std::optional<Release>();
    return std::optional<Release>(std::move(all->front()));
  }

  std::expected<std::vector<Release>, std::string> list_releases() override { return load_releases("", {}); }

  std::expected<bool, std::string> remove_release(const std::string& version) override {
    auto conn = pool_.take();
    if (!conn) return std::unexpected(conn.error());
    Transaction tx(conn->get());
    KELO_TRY(tx.begin());
    // Read before the delete, which removes the release_files rows by cascade and with them the
    // knowledge of which contents to look at.
    auto files = run(conn->get(), "SELECT sha256 FROM release_files WHERE version = $1", {version});
    if (!files) return std::unexpected(files.error());
    auto removed = run(conn->get(), "DELETE FROM releases WHERE version = $1", {version});
    if (!removed) return std::unexpected(removed.error());
    // Contents that no other release or launcher names go too (fonts stay).
    for (int i = 0; i < files->count(); ++i) {
      // Has to follow the delete: while a release file still names the digest, the statement keeps
      // the blob. If both files of a release share a digest, the second round finds nothing to do.
      KELO_TRY(run(conn->get(), std::string(DROP_UNNAMED_BLOB), {files->text(i, 0)}));
    }
    KELO_TRY(tx.commit());
    return removed->changed() == 1;
  }

  std::expected<bool, std::string> add_launcher(const Launcher& launcher) override {
    auto conn = pool_.take();
    if (!conn) return std::unexpected(conn.error());
    auto inserted =
        run(conn->get(),
            "INSERT INTO launchers (platform, version, filename, size, sha256, added_at, rollout) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT DO NOTHING",
            {launcher.platform, launcher.version, launcher.filename, static_cast<std::int64_t>(launcher.size),
             launcher.sha256, launcher.added_at, static_cast<std::int64_t>(launcher.rollout)});
    if (!inserted) return std::unexpected(inserted.error());
    return inserted->changed() == 1;
  }

  std::expected<std::vector<Launcher>, std::string> list_launchers() override {
    auto conn = pool_.take();
    if (!conn) return std::unexpected(conn.error());
    auto rows = run(conn->get(),
                    "SELECT platform, version, filename, size, sha256, added_at, rollout FROM launchers "
                    "ORDER BY platform, added_at DESC, version");
    if (!rows) return std::unexpected(rows.error());
    std::vector<Launcher> out;
    for (int i = 0; i < rows->count(); ++i) {
      out.push_back(Launcher{rows->text(i, 0), rows->text(i, 1), rows->text(i, 2), "",
                             static_cast<std::uint64_t>(rows->integer(i, 3)), rows->text(i, 4), rows->integer(i, 5),
                             static_cast<int>(rows->integer(i, 6))});
    }
    return out;
  }

  std::expected<bool, std::string> remove_launcher(const std::string& platform, const std::string& version) override {
    auto conn = pool_.take();
    if (!conn) return std::unexpected(conn.error());
    Transaction tx(conn->get());
    KELO_TRY(tx.begin());
    // RETURNING hands over the digest in the delete itself, so no query is needed before it. No
    // row means there was no such launcher, and no blob is touched.
    auto removed = run(conn->get(), "DELETE FROM launchers WHERE platform = $1 AND version = $2 RETURNING sha256",
                       {platform, version});
    if (!removed) return std::unexpected(removed.error());
    if (removed->count() == 1) KELO_TRY(run(conn->get(), std::string(DROP_UNNAMED_BLOB), {removed->text(0, 0)}));
    KELO_TRY(tx.commit());
    return removed->count() == 1;
  }

  std::expected<bool, std::string> set_launcher_rollout(const std::string& platform, const std::string& version,
                                                        int percent) override {
    auto conn = pool_.take();
    if (!conn) return std::unexpected(conn.error());
    auto updated = run(conn->get(), "UPDATE launchers SET rollout = $3 WHERE platform = $1 AND version = $2",
                       {platform, version, static_cast<std::int64_t>(percent)});
    if (!updated) return std::unexpected(updated.error());
    return updated->changed() == 1;
  }

  std::expected<ConsumedToken, std::string> exchange_token_for_tickets(
      const std::string& token_hash, std::int64_t now, const std::vector<TicketGrant>& tickets) override {
    auto conn = pool_.take();
    if (!conn) return std::unexpected(conn.error());
    Transaction tx(conn->get());
    KELO_TRY(tx.begin());
    ConsumedToken result;
    // Of two servers deleting the same token, the second waits for the first
    // to commit and then finds no row: a token is spent once.
    auto token = run(conn->get(),
                     "DELETE FROM login_tokens WHERE token_hash = $1 RETURNING account_id, expires_at, account_stamp",
                     {token_hash});
    if (!token) return std::unexpected(token.error());
    std::string stamp;
    if (token->count() == 1) {
      result.account_id = token->integer(0, 0);
      result.state = token->integer(0, 1) > now ? TokenState::Valid : TokenState::Expired;
      stamp = token->text(0, 2);
    }
    if (result.state == TokenState::Valid) {
      auto account =
          run(conn->get(), "SELECT banned FROM accounts WHERE id = $1 AND stamp = $2", {result.account_id, stamp});
      if (!account) return std::unexpected(account.error());
      // The account it was issued to is gone: the token is nobody's.
      if (account->count() == 0) {
        result = ConsumedToken{};
      } else {
        result.banned = account->boolean(0, 0);
      }
    }
    if (result.state == TokenState::Valid && !result.banned) {
      for (const auto& t : tickets) {
        KELO_TRY(run(conn->get(),
                     "INSERT INTO download_tickets (ticket_hash, account_id, version, kind, install_fp, expires_at, "
                     "uses_left, account_stamp) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                     {t.ticket_hash, result.account_id, t.version, std::string(kind_text(t.kind)), t.install_fp,
                      t.expires_at, t.uses_left, stamp}));
      }
    }
    KELO_TRY(tx.commit());
    return result;
  }

  std::expected<std::optional<TicketGrant>, std::string> find_ticket(const std::string& ticket_hash) override {
    return with_connection([&](PGconn* conn) { return find_ticket_row(conn, ticket_hash, ""); });
  }

  std::expected<TicketUse, std::string> use_ticket(const std::string& ticket_hash, std::int64_t now) override {
    return transaction([&](PGconn* conn) -> std::expected<TicketUse, std::string> {
      // Racing servers each take a use under the row lock, and none takes
      // the last one twice.
      auto found = find_ticket_row(conn, ticket_hash, " FOR NO KEY UPDATE");
      if (!found) return std::unexpected(found.error());
      TicketUse use = policy::use_ticket(std::move(*found), now);
      if (use.state != TicketState::Valid) return use;
      KELO_TRY(run(conn, "UPDATE download_tickets SET uses_left = $2 WHERE ticket_hash = $1",
                   {ticket_hash, use.grant.uses_left}));
      return use;
    });
  }

  // The bounds mirror the checks elsewhere, where a row counts while its time is greater than now,
  // so no row in force is deleted. A rate bucket past full_at is full, or its strikes have lapsed,
  // and behaves like a missing one. There is no transaction: if one statement fails, the earlier
  // deletions stay and the next call does the rest.
  std::expected<void, std::string> purge_expired(std::int64_t now) override {
    auto conn = pool_.take();
    if (!conn) return std::unexpected(conn.error());
    for (const char* sql :
         {"DELETE FROM login_tokens WHERE expires_at <= $1", "DELETE FROM download_tickets WHERE expires_at <= $1",
          "DELETE FROM login_attempts WHERE expires_at <= $1", "DELETE FROM login_sources WHERE forget_at <= $1",
          "DELETE FROM rate_buckets WHERE full_at <= $1"}) {
      KELO_TRY(run(conn->get(), sql, {now}));
    }
    return {};
  }

  bool keeps_file_contents() const override { return true; }
  int schema_version() const override { return POSTGRES_SCHEMA_VERSION; }

  // store_blob() commits the row together with its chunks, so a digest found here has its contents
  // complete.
  std::expected<bool, std::string> has_blob(const std::string& sha256) override {
    auto conn = pool_.take();
    if (!conn) return std::unexpected(conn.error());
    auto rows = run(conn->get(), "SELECT 1 FROM blobs WHERE sha256 = $1", {sha256});
    if (!rows) return std::unexpected(rows.error());
    return rows->count() == 1;
  }

  // Stores the contents in numbered chunks under their digest, and keeps them if size and digest
  // prove right. A size of 0 is refused by the CHECK on blobs.
  std::expected<void, std::string> store_blob(const std::string& sha256, std::uint64_t size, BlobKind kind,
                                              std::int64_t now, const BlobReader& read) override {
    auto conn = pool_.take();
    if (!conn) return std::unexpected(conn.error());
    Transaction tx(conn->get());
    KELO_TRY(tx.begin());
    // The first writer of a digest holds its row until commit; a second one
    // waits, then finds it and stores nothing.
    auto claimed = run(conn->get(),
                       "INSERT INTO blobs (sha256, size, kind, stored_at) VALUES ($1, $2, $3, $4) "
                       "ON CONFLICT DO NOTHING",
                       {sha256, static_cast<std::int64_t>(size), kind == BlobKind::Font ? "font" : "release", now});
    if (!claimed) return std::unexpected(claimed.error());
    // The contents are there already, so read is not called at all.
    if (claimed->changed() == 0) return {};
    // One buffer for all chunks, so memory use does not grow with the size of the file.
    std::vector<std::uint8_t> chunk(BLOB_CHUNK_BYTES);
    Sha256 digest;
    std::uint64_t total = 0;
    for (std::int64_t seq = 0;; ++seq) {
      std::size_t filled = 0;
      // A reader may return less than asked for. Filling the buffer up makes all chunks but the
      // last equally long, however the data arrives.
      while (filled < chunk.size()) {
        // The transaction is idle while this reads, and the session options end one that idles for
        // 30 s, so a reader that stalls that long costs the whole upload.
        auto n = read(std::span<std::uint8_t>(chunk.data() + filled, chunk.size() - filled));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        filled += *n;
      }
      // Reached when the file is empty or its length is a multiple of the chunk size: after two
      // full chunks the third round reads nothing, and no empty chunk is stored.
      if (filled == 0) break;
      const std::span<const std::uint8_t> piece(chunk.data(), filled);
      digest.update(piece);
      total += filled;
      // A file that grew is given up here, before more of it is sent; the check after the loop
      // reports it.
      if (total > size) break;
      // The parameter borrows the buffer. libpq has copied it by the time run() returns, so the
      // next round may overwrite it.
      KELO_TRY(run(conn->get(), "INSERT INTO blob_chunks (sha256, seq, data) VALUES ($1, $2, $3)",
                   {sha256, seq, Param::bytes(piece)}));
      if (filled < chunk.size()) break;
    }
    // The return rolls back, which removes the claimed row and the chunks sent so far, so a retry
    // can claim the digest again.
    if (total != size || digest.finish_hex() != sha256) {
      return std::unexpected("the file changed while it was being stored (expected " + std::to_string(size) +
                             " bytes with SHA-256 " + sha256 + "); try again");
    }
    return tx.commit();
  }

  // Gives the contents to sink in order. The lease is held until the last piece is through, so a
  // slow sink keeps one connection of the pool busy.
  std::expected<void, std::string> read_blob(const std::string& sha256, const BlobSink& sink) override {
    auto conn = pool_.take();
    if (!conn) return std::unexpected(conn.error());
    // Chunk by chunk, each a statement of its own with its own deadline: a
    // large file never sits in memory whole, and a slow link only has to
    // bring one chunk within the time of a statement.
    auto counted = run(conn->get(), "SELECT count(*) FROM blob_chunks WHERE sha256 = $1", {sha256});
    if (!counted) return std::unexpected(counted.error());
    // Chunks are numbered from 0 without gaps, so their count gives the range of seq.
    const std::int64_t chunks = counted->integer(0, 0);
    if (chunks == 0) return std::unexpected("the database holds no file with SHA-256 " + sha256);
    for (std::int64_t seq = 0; seq < chunks; ++seq) {
      // Asks for binary form, so that bytes() sees the data itself.
      auto rows = run(conn->get(), "SELECT data FROM blob_chunks WHERE sha256 = $1 AND seq = $2", {sha256, seq}, true);
      if (!rows) return std::unexpected(rows.error());
      // There is no transaction around the statements, so the contents may be removed in between.
      // sink has then received the earlier pieces and its caller has to discard them.
      if (rows->count() != 1) return std::unexpected("the database lost part of the file with SHA-256 " + sha256);
      // The span points into rows and ends with this round, so sink must copy what it wants to
      // keep.
      KELO_TRY(sink(rows->bytes(0, 0)));
    }
    return {};
  }

  std::expected<void, std::string> ping() override {
    auto conn = pool_.take();
    if (!conn) return std::unexpected(conn.error());
    KELO_TRY(run(conn->get(), "SELECT 1"));
    return {};
  }

  // The schema's one row written as it is: a commit like every other, which
  // waits where they wait (a synchronous standby, a full disk), and nothing
  // else changes.
  std::expected<void, std::string> ping_write() override {
    auto conn = pool_.take();
    if (!conn) return std::unexpected(conn.error());
    KELO_TRY(run(conn->get(), "UPDATE kelo_schema SET version = version"));
    return {};
  }

  // Brings the schema up to date; the first server to start does it, the
  // others wait for it on the advisory lock.
  std::expected<void, std::string> migrate() {
    auto conn = pool_.take();
    if (!conn) return std::unexpected(conn.error());
    Transaction tx(conn->get());
    KELO_TRY(tx.begin());
    KELO_TRY(run(conn->get(), MIGRATION_LOCK));
    KELO_TRY(run(conn->get(), "CREATE TABLE IF NOT EXISTS kelo_schema (version INTEGER NOT NULL)"));
    auto rows = run(conn->get(), "SELECT version FROM kelo_schema");
    if (!rows) return std::unexpected(rows.error());
    std::int64_t version = 0;
    if (rows->count() == 0) {
      KELO_TRY(run(conn->get(), "INSERT INTO kelo_schema (version) VALUES (0)"));
    } else {
      version = rows->integer(0, 0);
    }
    if (version > POSTGRES_SCHEMA_VERSION) {
      return std::unexpected(
          "the database has schema version " + std::to_string(version) + ", newer than this kelo-server " +
          std::string(SERVER_VERSION) + " knows (" + std::to_string(POSTGRES_SCHEMA_VERSION) +
          "): a newer kelo-server has upgraded it. Install that newer kelo-server on this node, or go back to the "
          "dump taken before the upgrade (what changed since is lost): stop every node, then run\n"
          "  pg_restore --clean --if-exists --no-owner --exit-on-error --dbname=<this database> <the dump>");
    }
    for (; version < POSTGRES_SCHEMA_VERSION; ++version) {
      KELO_TRY(run(conn->get(), MIGRATIONS[static_cast<std::size_t>(version)]));
      KELO_TRY(run(conn->get(), "UPDATE kelo_schema SET version = $1", {version + 1}));
    }
    return tx.commit();
  }

 private:
  // Runs `work` on a connection from the pool.
  template <typename Work>
  auto with_connection(Work work) -> std::invoke_result_t<Work&, PGconn*> {
    auto conn = pool_.take();
    if (!conn) return std::unexpected(conn.error());
    return work(conn->get());
  }

  // Runs `work` on a connection from the pool, in one transaction that
  // commits when `work` succeeds and is rolled back when it fails.
  template <typename Work>
  auto transaction(Work work) -> std::invoke_result_t<Work&, PGconn*> {
    auto conn = pool_.take();
    if (!conn) return std::unexpected(conn.error());
    Transaction tx(conn->get());
    KELO_TRY(tx.begin());
    auto result = work(conn->get());
    if (!result) return result;
    KELO_TRY(tx.commit());
    return result;
  }

  // Releases with their files, newest addition first.
  std::expected<std::vector<Release>, std::string> load_releases(std::string_view where,
                                                                 const std::vector<Param>& params) {
    // where is pasted into the statement and so has to be fixed text; values belong in params.
    auto conn = pool_.take();
    if (!conn) return std::unexpected(conn.error());
    // One row per file. Ordering by version after added_at keeps the rows of a release next to
    // each other even when two were added in the same second, which the grouping below depends on.
    // The join leaves out a release without files.
    auto rows = run(conn->get(),
                    "SELECT r.version, r.added_at, f.kind, f.filename, f.size, f.sha256, f.modified_at "
                    "FROM releases r JOIN release_files f ON f.version = r.version " +
                        std::string(where) + " ORDER BY r.added_at DESC, r.version, f.kind",
                    params);
    if (!rows) return std::unexpected(rows.error());
    std::vector<Release> out;
    for (int i = 0; i < rows->count(); ++i) {
      const std::string version = rows->text(i, 0);
      // A change of version starts a new release; further rows with the same version add to the
      // last one.
      if (out.empty() || out.back().version != version) {
        out.emplace_back();
        out.back().version = version;
        out.back().added_at = rows->integer(i, 1);
      }
      ReleaseFile file;
      file.kind = kind_from_text(rows->text(i, 2));
      file.filename = rows->text(i, 3);
      file.size = static_cast<std::uint64_t>(rows->integer(i, 4));
      file.sha256 = rows->text(i, 5);
      file.modified_at = rows->integer(i, 6);
      if (file.kind == FileKind::Client) {
        out.back().client = std::move(file);
      } else {
        out.back().protection = std::move(file);
      }
    }
    return out;
  }

  Pool pool_;
};

}  // namespace

// libpq accepts both spellings of the scheme.
bool is_postgres_url(std::string_view text) {
  return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

std::string redacted_postgres_url(std::string_view text) { return redacted_database_text(text); }

// The storage is handed out after the database has answered and its schema is up to date, so the
// statements in the class can rely on their tables.
std::expected<std::unique_ptr<Storage>, std::string> open_postgres_storage(const std::string& url,
                                                                           const DatabaseWait& wait) {
  auto storage = std::make_unique<PostgresStorage>(url);
  // Without a report function there is no waiting: migrate() makes the first connection, and its
  // failure is returned at once.
  if (wait.report) {
    // Tries without end, doubling the pause up to wait.longest: with 30 s the pauses are 1, 2, 4,
    // 8, 16, 30 and then 30 each time.
    for (std::chrono::seconds pause{1};; pause = std::min(pause * 2, wait.longest)) {
      auto reached = storage->ping();
      if (reached) break;
      wait.report(redacted_database_message(reached.error(), url) + "; trying again in " +
                  std::to_string(pause.count()) + " s");
      std::this_thread::sleep_for(pause);
    }
  }
  // Its errors may quote the URI, so they are redacted once more together with the text put before
  // them.
  if (auto migrated = storage->migrate(); !migrated) {
    return std::unexpected(
        redacted_database_message("cannot prepare the database " + url + ": " + migrated.error(), url));
  }
  return std::unique_ptr<Storage>(std::move(storage));
}

}  // namespace kelo::server
