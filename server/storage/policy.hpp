// The decisions behind the limits, apart from any database: whether a login
// attempt may check its password, what its result does to the failure
// counts and locks, when a name without an account locks, whether a rate
// bucket has a token, and whether a ticket serves one more request. Each is a
// pure function of the rows as a backend read them (in the transaction that
// then writes what it returns), so both backends decide alike.
#pragma once

#include <cstdint>
#include <optional>

#include "storage/storage.hpp"

namespace kelo::server::policy {

// An account's own failure count (a leaky bucket, see account_failures_left)
// and lock.
struct AccountLocks {
  std::int64_t failed_logins = 0;
  std::int64_t failure_window_start = 0;
  std::int64_t locked_until = 0;
};

// What is recorded about one (account, source) pair; zeros when nothing is.
struct SourceRecord {
  std::int64_t failures = 0;
  std::int64_t last_failure_at = 0;
  std::int64_t locked_until = 0;
  std::int64_t known_until = 0;
};

// Unexpired reservations of the account: all of them, and those of the source.
struct InFlight {
  std::int64_t all = 0;
  std::int64_t from_source = 0;
};

// The account-wide failures still counted at `now`: max_account_failures
// leak out every lock_seconds, evenly, since `since` (a leaky bucket, so a
// guesser gets no fresh allowance at the turn of a window).
[[nodiscard]] std::int64_t account_failures_left(std::int64_t failures, std::int64_t since, std::int64_t now,
                                                 const LoginRules& rules);

// Whether an attempt from the pair's source may check a password now: not
// while the pair is locked, nor while the account is locked and does not
// know the source, nor while the pair's live failures plus its reservations
// reach max_source_failures, nor (for an unknown source) while the account's
// failures plus all its reservations reach max_account_failures.
[[nodiscard]] AttemptVerdict attempt_verdict(const AccountLocks& account, const SourceRecord& pair,
                                             const InFlight& in_flight, std::int64_t now, const LoginRules& rules);

// What a finished attempt leaves behind.
struct Settlement {
  SourceRecord pair;                    // stored in place of the pair's record
  std::int64_t forget_at = 0;           // when the purge may drop that record
  bool logged_in = false;               // the account's last login is `now`
  std::optional<AccountLocks> account;  // the account's new count and lock (a failure)
  AttemptOutcome outcome;
};

// A success clears the pair's failures and makes the source known for
// known_source_seconds; a failure counts for the pair (from scratch when its
// previous one is lock_seconds old) and for the account, and a count that
// reaches its limit locks for lock_seconds and starts again.
[[nodiscard]] Settlement settle_attempt(const AccountLocks& account, const SourceRecord& pair, bool success,
                                        std::int64_t now, const LoginRules& rules);

// A row of the rate buckets. A token bucket holds its level in `tokens`,
// the time of its last take in `updated_at`, and when it is full again in
// `full_at`. A failure count (strike) holds the failures so far in `tokens`,
// or -1 while locked, the last failure (or the lock's start) in `updated_at`,
// and the end of its window in `full_at`. The purge drops a row at full_at.
struct BucketRow {
  double tokens = 0;
  std::int64_t updated_at = 0;
  double full_at = 0;
};

// Whether a token bucket of that rule ever holds a token: a capacity of one
// at least, and a gain.
[[nodiscard]] bool gives_tokens(double capacity, double per_second);

// A token bucket of `capacity` that gains `per_second` tokens a second (a
// bucket without a row is full): the row after taking one token, or nullopt
// when less than one is there (or the rule gives none).
[[nodiscard]] std::optional<BucketRow> take_token(const std::optional<BucketRow>& row, double capacity,
                                                  double per_second, std::int64_t now);

// Whether a failure count locks its key at `now`.
[[nodiscard]] bool strike_locked(const std::optional<BucketRow>& row, std::int64_t now);

// The count after one more failure at `now`: `max` failures, each within
// `window` of the one before, lock the key for `window`; a failure while
// locked changes nothing.
[[nodiscard]] BucketRow strike(const std::optional<BucketRow>& row, std::int64_t now, std::int64_t max,
                               std::int64_t window);

// Whether a ticket (nullopt: none, or not its account's) serves one more
// request at `now`: an expired one does not, nor one without uses left.
[[nodiscard]] TicketState ticket_state(const std::optional<TicketGrant>& ticket, std::int64_t now);
// One use of that ticket at `now`: its state, and when Valid the ticket as
// it is after the use (one use fewer), for the backend to write.
[[nodiscard]] TicketUse use_ticket(std::optional<TicketGrant> ticket, std::int64_t now);

}  // namespace kelo::server::policy
