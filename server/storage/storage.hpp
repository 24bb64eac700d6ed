// What the account server keeps: accounts, login tokens, releases and download
// tickets. The service talks only to this interface; SQLite is the embedded
// backend (sqlite_storage.hpp), and a backend for a database server can sit
// beside it. Every change is one transaction; secrets are stored only as
// SHA-256 digests (tokens, tickets) or Argon2id hashes (passwords). Times are
// Unix seconds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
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
};

enum class FileKind { Client, Protection };

struct ReleaseFile {
  FileKind kind = FileKind::Client;
  std::string filename;     // what the launcher installs it as
  std::string stored_path;  // relative to the data directory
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
};

}  // namespace kelo::server
