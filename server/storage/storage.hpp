// What the account server keeps: accounts, login tokens, releases and download
// tickets. The service talks only to this interface; SQLite is the embedded
// backend (sqlite_storage.hpp), PostgreSQL the backend that several servers
// share (postgres_storage.hpp). Every change is one transaction; secrets are
// stored only as SHA-256 digests (tokens, tickets) or Argon2id hashes
// (passwords). Times are Unix seconds. What the limits decide (login
// attempts, lock-outs, rate buckets, ticket uses) both backends take from
// policy.hpp, on the rows they read in the transaction that writes the result.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::server {

struct Account {
  std::int64_t id = 0;
  std::string name;
  std::string password_hash;
  bool banned = false;
  // Failed logins from every source not yet leaked out, and the end of an
  // account-wide lock (see LoginRules).
  std::int64_t failed_logins = 0;
  std::int64_t locked_until = 0;
  std::int64_t created_at = 0;
  std::int64_t last_login_at = 0;  // 0: never
};

// What erasing an account took with it, for the operator.
struct AccountRemoval {
  std::int64_t login_tokens = 0;
  std::int64_t download_tickets = 0;
  std::int64_t login_records = 0;   // (account, source) failure and known-source rows
  std::int64_t login_attempts = 0;  // reservations in flight
  std::int64_t rate_entries = 0;    // rate buckets and failure counts naming its name or addresses
};

// The sessions an operator ended.
struct EndedSessions {
  std::int64_t login_tokens = 0;
  std::int64_t download_tickets = 0;
};

enum class RenameResult { Renamed, NoAccount, NameTaken };

// `text` as a LIKE pattern (escaped by backslash) that matches any text
// containing it: its own %, _ and backslashes are escaped, so they match
// themselves.
[[nodiscard]] inline std::string like_containing(std::string_view text) {
  std::string out = "%";
  for (const char ch : text) {
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "%";
}

enum class FileKind { Client, Protection };

struct ReleaseFile {
  FileKind kind = FileKind::Client;
  std::string filename;     // what the launcher installs it as
  std::string stored_path;  // relative to the data directory; empty where the database keeps the contents
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex
  std::int64_t modified_at = 0;
};

struct Release {
  std::string version;
  std::int64_t added_at = 0;
  ReleaseFile client;
  std::optional<ReleaseFile> protection;
};

// A published build of the launcher for one platform. Its contents are named
// by their SHA-256 (launchers/<sha256> in the data directory, or a stored
// blob), so a version's bytes never change behind a path.
struct Launcher {
  std::string platform;     // contract::PLATFORM_WINDOWS or PLATFORM_LINUX
  std::string version;      // a release number
  std::string filename;     // what the launcher is saved as ("kelo.exe", "kelo")
  std::string stored_path;  // relative to the data directory; empty where the database keeps the contents
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex
  std::int64_t added_at = 0;
  // The share of players (by source network, 0 to 100 %) offered this build;
  // 0 halts it, 100 offers it to everyone.
  int rollout = 100;
};

struct TicketGrant {
  std::string ticket_hash;
  std::int64_t account_id = 0;
  std::string version;
  FileKind kind = FileKind::Client;
  std::string install_fp;
  std::int64_t expires_at = 0;
  std::int64_t uses_left = 0;  // requests the ticket may still serve
};

enum class TicketState { Valid, Expired, UsedUp, Unknown };

struct TicketUse {
  TicketState state = TicketState::Unknown;
  TicketGrant grant;  // as it is after this use (when Valid)
};

enum class TokenState { Valid, Expired, Unknown };

struct ConsumedToken {
  TokenState state = TokenState::Unknown;
  std::int64_t account_id = 0;
  bool banned = false;  // the token's account is banned (then no ticket is stored)
};

// How failed logins lock. A source is the client's address as the service
// keys it. Failures are counted per (account, source): max_source_failures of
// them lock that pair for lock_seconds; a failure more than lock_seconds after
// the pair's previous one starts the count again, and a success clears it.
// Failures are also counted per account from every source, as a leaky
// bucket that lets max_account_failures out every lock_seconds:
// max_account_failures of them lock the account for lock_seconds, except for sources that logged into it successfully
// within known_source_seconds (the owner's usual address stays usable while a guessing attack from many addresses locks
// everybody else out).
struct LoginRules {
  std::int64_t max_source_failures = 5;
  std::int64_t max_account_failures = 50;
  std::int64_t lock_seconds = 15 * 60;
  std::int64_t known_source_seconds = 30 * 24 * 60 * 60;
  // A reserved attempt holds its place until finished, or this long when its
  // request died before finishing.
  std::int64_t attempt_seconds = 60;
};

enum class AttemptVerdict {
  Proceed,        // the password may be checked
  SourceLocked,   // this (account, source) pair is locked
  AccountLocked,  // the account is locked for sources it does not know
  Crowded,        // failures plus attempts in flight already reach a limit
};

struct LoginAttempt {
  AttemptVerdict verdict = AttemptVerdict::Crowded;
  std::int64_t id = 0;  // the reservation, for finish_login_attempt (when Proceed)
};

struct AttemptOutcome {
  bool source_now_locked = false;
  bool account_now_locked = false;
};

// What a stored file's contents are for: release files go with the last
// release that names them, font files stay.
enum class BlobKind { Release, Font };

// Gives the next piece of a file being stored: fills the buffer and returns the
// number of bytes written into it, 0 at the end.
using BlobReader = std::function<std::expected<std::size_t, std::string>(std::span<std::uint8_t>)>;
// Takes the next piece of a stored file being read.
using BlobSink = std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>;

class Storage {
 public:
  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  virtual ~Storage() = default;

  // false when the name is taken (names compare ignoring ASCII case).
  [[nodiscard]] virtual std::expected<bool, std::string> create_account(const std::string& name,
                                                                        const std::string& password_hash,
                                                                        std::int64_t now) = 0;
  [[nodiscard]] virtual std::expected<std::optional<Account>, std::string> find_account(const std::string& name) = 0;
  [[nodiscard]] virtual std::expected<std::optional<Account>, std::string> find_account_by_id(std::int64_t id) = 0;
  // Every account, by name.
  [[nodiscard]] virtual std::expected<std::vector<Account>, std::string> list_accounts() = 0;
  // The accounts whose name contains `match` (ignoring ASCII case; every
  // character stands for itself), by name, at most `limit` of them (0: all).
  [[nodiscard]] virtual std::expected<std::vector<Account>, std::string> search_accounts(const std::string& match,
                                                                                         std::int64_t limit) = 0;
  // false when no such account. Unbanning also lifts a lock-out.
  [[nodiscard]] virtual std::expected<bool, std::string> set_banned(const std::string& name, bool banned) = 0;
  // Replaces an account's password hash and, in the same transaction, ends
  // its login tokens and download tickets; false when no such account.
  [[nodiscard]] virtual std::expected<bool, std::string> set_password_hash(const std::string& name,
                                                                           const std::string& password_hash) = 0;
  // Gives an account another name; NameTaken when another account has it
  // (ignoring ASCII case: a change of case alone is a rename). Tokens and
  // tickets stay valid: they name the account, not its name.
  [[nodiscard]] virtual std::expected<RenameResult, std::string> rename_account(const std::string& name,
                                                                                const std::string& new_name) = 0;
  // Ends every login token and download ticket of the account now; nullopt
  // when no such account.
  [[nodiscard]] virtual std::expected<std::optional<EndedSessions>, std::string> end_sessions(
      const std::string& name) = 0;
  // Erases the account and, in the same transaction, everything that names
  // it or the addresses it logged in from: tokens, tickets, login records and
  // reservations, and the rate buckets with its name or one of those
  // addresses as a word of their key. nullopt when no such account. Its id
  // is never given to another account.
  [[nodiscard]] virtual std::expected<std::optional<AccountRemoval>, std::string> remove_account(
      const std::string& name) = 0;

  // Login attempts. One transaction that serialises on the account row (row
  // lock where the database has them): refuses while the pair or the account
  // is locked, or while the pair's live failures plus its unexpired
  // reservations reach max_source_failures, or (for a source the account does
  // not know) the account's failures in the window plus all its unexpired
  // reservations reach max_account_failures; otherwise stores a reservation
  // that expires at now + attempt_seconds and returns its id. So parallel
  // guesses from one source get at most max_source_failures password checks
  // (until one of them succeeds and clears the pair's failures).
  [[nodiscard]] virtual std::expected<LoginAttempt, std::string> reserve_login_attempt(std::int64_t account_id,
                                                                                       const std::string& source,
                                                                                       std::int64_t now,
                                                                                       const LoginRules& rules) = 0;
  // Drops the reservation and, in the same transaction, records the result: a
  // success clears the pair's failures, marks the source known to the
  // account and notes the login's time; a failure counts for the pair and for
  // the account and may lock either (a lock starts the count again). A
  // failure whose reservation had expired still counts.
  [[nodiscard]] virtual std::expected<AttemptOutcome, std::string> finish_login_attempt(std::int64_t attempt_id,
                                                                                        std::int64_t account_id,
                                                                                        const std::string& source,
                                                                                        bool success, std::int64_t now,
                                                                                        const LoginRules& rules) = 0;

  // Token bucket `bucket`: holds up to `capacity` tokens (a new bucket is
  // full) and gains `per_second` tokens a second. Takes one token and returns
  // true, or returns false and changes nothing when less than one is there.
  // One transaction that holds the bucket's row locked (policy::take_token
  // decides on it), so racing servers never take one token twice. The purge forgets
  // a bucket once it would be full again, which changes nothing it answers.
  // A bucket's key is words apart by single spaces ("login 203.0.113.7"):
  // erasing an account drops the buckets with its name or an address of its
  // as a word.
  [[nodiscard]] virtual std::expected<bool, std::string> take_token(const std::string& bucket, double capacity,
                                                                    double per_second, std::int64_t now) = 0;

  // Failed logins for a name that has no account, from one source, kept as
  // a row of the rate buckets (key apart from theirs) so that such a name
  // locks as an account's (account, source) pair does: `max` failures, each
  // within `window` of the one before, lock the key for `window`; the purge
  // forgets the row when its window ends. `add` counts one failure first
  // (one transaction on the row locked: every racing failure counts).
  // Returns whether the key is locked now.
  [[nodiscard]] virtual std::expected<bool, std::string> strike(const std::string& key, std::int64_t now,
                                                                std::int64_t max, std::int64_t window, bool add) = 0;

  // The token names the account by its id and by a random value the account
  // got when created, and so does every ticket it buys: a token or ticket
  // whose account is gone is unknown, whatever account holds its id later.
  // An error when there is no account with that id.
  [[nodiscard]] virtual std::expected<void, std::string> store_login_token(const std::string& token_hash,
                                                                           std::int64_t account_id,
                                                                           std::int64_t expires_at) = 0;
  // false when the version exists already.
  [[nodiscard]] virtual std::expected<bool, std::string> add_release(const Release& release) = 0;
  [[nodiscard]] virtual std::expected<std::optional<Release>, std::string> find_release(const std::string& version) = 0;
  [[nodiscard]] virtual std::expected<std::vector<Release>, std::string> list_releases() = 0;
  // false when no such release. Its files' records and download tickets go
  // with it; the caller removes files kept in the data directory.
  [[nodiscard]] virtual std::expected<bool, std::string> remove_release(const std::string& version) = 0;

  // Launchers. false when that platform has that version (the same text)
  // already.
  [[nodiscard]] virtual std::expected<bool, std::string> add_launcher(const Launcher& launcher) = 0;
  // Every published launcher, by platform and then newest addition first.
  [[nodiscard]] virtual std::expected<std::vector<Launcher>, std::string> list_launchers() = 0;
  // false when there is no such launcher. Contents kept in the database that
  // nothing else names go with it; the caller removes files kept in the data
  // directory.
  [[nodiscard]] virtual std::expected<bool, std::string> remove_launcher(const std::string& platform,
                                                                         const std::string& version) = 0;
  // Sets the share of players a launcher is offered to (0 to 100). false
  // when there is no such launcher.
  [[nodiscard]] virtual std::expected<bool, std::string> set_launcher_rollout(const std::string& platform,
                                                                              const std::string& version,
                                                                              int percent) = 0;

  // Removes the login token and, when it was valid at `now` and the account it
  // was issued to still exists and is not banned, stores the tickets for that
  // account, all in one transaction (a token whose account is gone is
  // Unknown). A token is consumed at most once even under concurrent callers.
  // The tickets' account_id is taken from the token; uses_left is stored as
  // given.
  [[nodiscard]] virtual std::expected<ConsumedToken, std::string> exchange_token_for_tickets(
      const std::string& token_hash, std::int64_t now, const std::vector<TicketGrant>& tickets) = 0;
  [[nodiscard]] virtual std::expected<std::optional<TicketGrant>, std::string> find_ticket(
      const std::string& ticket_hash) = 0;
  // Spends one use of a ticket that has not expired at `now` and has uses
  // left; otherwise says why not (and changes nothing). One transaction on
  // the ticket's row locked: racing servers never spend its last use twice.
  [[nodiscard]] virtual std::expected<TicketUse, std::string> use_ticket(const std::string& ticket_hash,
                                                                         std::int64_t now) = 0;

  // Drops what no longer matters at `now`: expired tokens, tickets and attempt
  // reservations, full rate buckets, and login records of sources that are
  // neither locked, known nor recently failed.
  [[nodiscard]] virtual std::expected<void, std::string> purge_expired(std::int64_t now) = 0;

  // File contents kept in the database, named by their SHA-256 (64 lower-case
  // hex), so that every server sharing the database can serve every file. The
  // embedded backend keeps files in the data directory instead: it answers
  // false here and refuses the calls below.
  [[nodiscard]] virtual bool keeps_file_contents() const { return false; }
  // Whether the contents with this digest are stored.
  [[nodiscard]] virtual std::expected<bool, std::string> has_blob(const std::string& /*sha256*/) {
    return std::unexpected(std::string("this storage keeps files in the data directory"));
  }
  // Stores `size` bytes from `read` under `sha256` unless they are stored
  // already; refuses (and stores nothing) when the bytes read do not have that
  // size and digest.
  [[nodiscard]] virtual std::expected<void, std::string> store_blob(const std::string& /*sha256*/,
                                                                    std::uint64_t /*size*/, BlobKind /*kind*/,
                                                                    std::int64_t /*now*/, const BlobReader& /*read*/) {
    return std::unexpected(std::string("this storage keeps files in the data directory"));
  }
  // Passes the stored contents to `sink` in order; an error when none are stored.
  [[nodiscard]] virtual std::expected<void, std::string> read_blob(const std::string& /*sha256*/,
                                                                   const BlobSink& /*sink*/) {
    return std::unexpected(std::string("this storage keeps files in the data directory"));
  }

  // The version of the schema this storage is at (the monitoring's build
  // information names it).
  [[nodiscard]] virtual int schema_version() const { return 0; }

  // Whether the storage answers a trivial question now (within the thread's
  // storage deadline): a node whose database does not is not ready to serve.
  [[nodiscard]] virtual std::expected<void, std::string> ping() { return {}; }
  // Whether the storage takes a write now (committed as durably as any other
  // write, within the thread's storage deadline): a database that answers
  // questions but holds every commit (a synchronous standby gone) is not
  // ready either. The plain ping where reads and writes fail together.
  [[nodiscard]] virtual std::expected<void, std::string> ping_write() { return ping(); }
};

// A database that cannot be reached when a node starts: with `report` set, it
// is tried again with growing pauses (up to `longest`), each failure reported,
// instead of failing at once.
struct DatabaseWait {
  std::function<void(const std::string&)> report;
  std::chrono::seconds longest{30};
};

}  // namespace kelo::server
