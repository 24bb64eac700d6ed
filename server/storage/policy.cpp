/*
 * Works out login throttling, rate limiting and ticket use with plain arithmetic on rows,
 * timestamps in seconds and limits passed in by the caller. A login passes through twice:
 * attempt_verdict weighs stored failures plus reservations before the password check, and
 * settle_attempt later turns the result into new records. Token buckets and strike counts share
 * BucketRow but read its fields differently, so a key must stay with one of the two. Nothing is
 * kept between calls, so the caller must hold its row locks from reading until the returned rows
 * are written.
 */
#include "storage/policy.hpp"

#include <algorithm>

namespace kelo::server::policy {
namespace {

// The pair's failures that still count at `now`: a failure lock_seconds
// after the one before starts the count again.
std::int64_t live_source_failures(const SourceRecord& pair, std::int64_t now, const LoginRules& rules) {
  return now - pair.last_failure_at < rules.lock_seconds ? pair.failures : 0;
}

}  // namespace

std::int64_t account_failures_left(std::int64_t failures, std::int64_t since, std::int64_t now,
                                   const LoginRules& rules) {
  // The floor of 1 keeps a zero setting from dividing by zero here or in settle_attempt.
  const std::int64_t window = std::max<std::int64_t>(rules.lock_seconds, 1);
  const std::int64_t rate = std::max<std::int64_t>(rules.max_account_failures, 1);
  const std::int64_t elapsed = std::max<std::int64_t>(now - since, 0);
  // Rounds down, so only whole failures leak: with 20 failures per 900 s, 44 s leaks none and 45 s
  // leaks one.
  const std::int64_t leaked = elapsed * rate / window;
  return leaked >= failures ? 0 : failures - leaked;
}

AttemptVerdict attempt_verdict(const AccountLocks& account, const SourceRecord& pair, const InFlight& in_flight,
                               std::int64_t now, const LoginRules& rules) {
  if (pair.locked_until > now) return AttemptVerdict::SourceLocked;
  const bool known = pair.known_until > now;
  if (account.locked_until > now && !known) return AttemptVerdict::AccountLocked;
  // Reservations count as if they had already failed, so parallel attempts cannot all slip under
  // the limit before the first one settles.
  if (live_source_failures(pair, now, rules) + in_flight.from_source >= rules.max_source_failures) {
    return AttemptVerdict::Crowded;
  }
  // A known source skips the account-wide count, so failures from elsewhere cannot shut out its
  // owner.
  if (!known &&
      account_failures_left(account.failed_logins, account.failure_window_start, now, rules) + in_flight.all >=
          rules.max_account_failures) {
    return AttemptVerdict::Crowded;
  }
  return AttemptVerdict::Proceed;
}

Settlement settle_attempt(const AccountLocks& account, const SourceRecord& pair, bool success, std::int64_t now,
                          const LoginRules& rules) {
  Settlement out;
  out.pair = pair;
  if (success) {
    out.pair.failures = 0;
    out.pair.known_until = now + rules.known_source_seconds;
    out.logged_in = true;
  } else {
    out.pair.failures = live_source_failures(pair, now, rules) + 1;
    out.pair.last_failure_at = now;
    if (out.pair.failures >= rules.max_source_failures) {
      out.pair.failures = 0;
      out.pair.locked_until = now + rules.lock_seconds;
      out.outcome.source_now_locked = true;
    }
    // The account-wide bucket: the whole failures that leaked out since the
    // window's start go, and the start moves on by their time (to now when
    // none are left).
    const std::int64_t window = std::max<std::int64_t>(rules.lock_seconds, 1);
    const std::int64_t rate = std::max<std::int64_t>(rules.max_account_failures, 1);
    const std::int64_t elapsed = std::max<std::int64_t>(now - account.failure_window_start, 0);
    // Capped at the stored count, so the new count is at least 1 after a long quiet spell.
    const std::int64_t leaked = std::min(account.failed_logins, elapsed * rate / window);
    AccountLocks next = account;
    next.failed_logins = account.failed_logins - leaked + 1;
    // Moving the start only by the leaked failures' time keeps the remainder. With 20 per 900 s, 5
    // failures and 100 s elapsed, 2 leak, the count becomes 4 and the start moves 90 s, leaving 10
    // s towards the next leak.
    next.failure_window_start =
        account.failed_logins == leaked ? now : account.failure_window_start + leaked * window / rate;
    if (next.failed_logins >= rules.max_account_failures) {
      next.failed_logins = 0;
      next.failure_window_start = now;
      next.locked_until = now + rules.lock_seconds;
      out.outcome.account_now_locked = true;
    }
    out.account = next;
  }
  // The record must outlive its lock, its known period and its last failure's window, so the
  // latest of them decides.
  out.forget_at =
      std::max({out.pair.locked_until, out.pair.known_until, out.pair.last_failure_at + rules.lock_seconds});
  return out;
}

bool gives_tokens(double capacity, double per_second) { return capacity >= 1 && per_second > 0; }

std::optional<BucketRow> take_token(const std::optional<BucketRow>& row, double capacity, double per_second,
                                    std::int64_t now) {
  if (!gives_tokens(capacity, per_second)) return std::nullopt;
  if (!row) return BucketRow{capacity - 1, now, static_cast<double>(now) + 1 / per_second};
  // The level after refilling: the old level plus what the time since the
  // last take brought, up to the capacity.
  const double level = std::min(
      capacity, row->tokens + static_cast<double>(std::max<std::int64_t>(now - row->updated_at, 0)) * per_second);
  if (level < 1) return std::nullopt;
  // Never moves back, or a clock set back would let the same seconds refill the bucket twice.
  const std::int64_t at = std::max(row->updated_at, now);
  return BucketRow{level - 1, at, static_cast<double>(at) + (capacity - level + 1) / per_second};
}

bool strike_locked(const std::optional<BucketRow>& row, std::int64_t now) {
  return row && row->tokens < 0 && row->full_at > static_cast<double>(now);
}

BucketRow strike(const std::optional<BucketRow>& row, std::int64_t now, std::int64_t max, std::int64_t window) {
  if (strike_locked(row, now)) return *row;
  // Negative tokens here mean a lock that has run out, since a live one returned above.
  const bool fresh = !row || row->tokens < 0 || now - row->updated_at >= window;
  const double failures = (fresh ? 0 : row->tokens) + 1;
  return BucketRow{failures >= static_cast<double>(max) ? -1 : failures, now, static_cast<double>(now + window)};
}

TicketState ticket_state(const std::optional<TicketGrant>& ticket, std::int64_t now) {
  if (!ticket) return TicketState::Unknown;
  if (ticket->expires_at <= now) return TicketState::Expired;
  if (ticket->uses_left <= 0) return TicketState::UsedUp;
  return TicketState::Valid;
}

TicketUse use_ticket(std::optional<TicketGrant> ticket, std::int64_t now) {
  TicketUse use;
  use.state = ticket_state(ticket, now);
  if (use.state != TicketState::Valid) return use;
  use.grant = std::move(*ticket);
  --use.grant.uses_left;
  return use;
}

}  // namespace kelo::server::policy
