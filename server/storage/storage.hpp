// What the account server keeps: accounts, login tokens, releases and download
// tickets. The service talks only to this interface; SQLite is the embedded
// backend (sqlite_storage.hpp), PostgreSQL the backend that several servers
// share (postgres_storage.hpp). Every change is one transaction; secrets are
// stored only as SHA-256 digests (tokens, tickets) or Argon2id hashes
// (passwords). Times are Unix seconds.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelo::server {

struct Account {
  std::int64_t id = 0;
  std::string name;
  std::string password_hash;
  bool banned = false;
  std::int64_t failed_logins = 0;
  std::int64_t locked_until = 0;
  std::int64_t created_at = 0;
};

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

struct TicketGrant {
  std::string ticket_hash;
  std::int64_t account_id = 0;
  std::string version;
  FileKind kind = FileKind::Client;
  std::string install_fp;
  std::int64_t expires_at = 0;
};

enum class TokenState { Valid, Expired, Unknown };

struct ConsumedToken {
  TokenState state = TokenState::Unknown;
  std::int64_t account_id = 0;
  bool banned = false;  // the token's account is banned (then no ticket is stored)
};

// How a login failure changed the account.
struct FailureOutcome {
  bool now_locked = false;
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
  // false when no such account. Unbanning also lifts a lock-out.
  [[nodiscard]] virtual std::expected<bool, std::string> set_banned(const std::string& name, bool banned) = 0;
  // Counts a failed password; the failure that reaches max_failures locks the
  // account until `lock_until` and starts the count again.
  [[nodiscard]] virtual std::expected<FailureOutcome, std::string> record_login_failure(std::int64_t account_id,
                                                                                        std::int64_t max_failures,
                                                                                        std::int64_t lock_until) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> record_login_success(std::int64_t account_id) = 0;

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

  // Removes the login token and, when it was valid at `now` and its account is
  // not banned, stores the tickets for that account, all in one transaction. A
  // token is consumed at most once even under concurrent callers. The
  // tickets' account_id is taken from the token.
  [[nodiscard]] virtual std::expected<ConsumedToken, std::string> exchange_token_for_tickets(
      const std::string& token_hash, std::int64_t now, const std::vector<TicketGrant>& tickets) = 0;
  [[nodiscard]] virtual std::expected<std::optional<TicketGrant>, std::string> find_ticket(
      const std::string& ticket_hash) = 0;

  // Drops tokens and tickets that expired before `now`.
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
};

}  // namespace kelo::server
