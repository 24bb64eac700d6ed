// The limits' decisions on plain rows, as both backends take them: whether a
// login attempt may check its password, what its result locks, the
// account-wide leaky bucket, rate buckets, failure counts of names without an
// account, and ticket uses. The backends' own tests show the rows read and
// written around these, atomically across servers.
#include <gtest/gtest.h>

#include <optional>

#include "storage/policy.hpp"

namespace kelo::test {
namespace {

namespace policy = server::policy;
using server::AttemptVerdict;

// 5 per source, 50 per account, 15 minutes, sources known for 30 days.
const server::LoginRules RULES;

// Attempts still in flight count as if they had already failed, so parallel guesses cannot slip
// past a limit together: with a limit of 5, 4 recorded failures and 1 attempt in flight give
// Crowded, while 4 and none give Proceed.
TEST(LoginPolicy, AnAttemptChecksItsPasswordOnlyWhileNoLockOrCountStopsIt) {
  struct Case {
    const char* what;
    policy::AccountLocks account;
    // Brace order in the rows: the account's failure count, the start of its window, the end of
    // its lock. The pair adds a fourth value, the time until which the source is known, and its
    // second is the last failure's time.
    policy::SourceRecord pair;
    // A source that is still known passes the account's lock and the account's ceiling, but not
    // its own lock or its own limit of 5.
    policy::InFlight in_flight;
    // The first number counts against the account's ceiling and the second against this source's
    // limit, so {40, 4} passes both: 40 is under 50 and 4 is under 5.
    AttemptVerdict verdict;
  };
  constexpr std::int64_t NOW = 10'000;
  // Times are tried on both sides of their edge: a lock until NOW + 1 still holds, one until NOW
  // is over. The account's 50 per 900 s leak one failure per 18 s, so 49 counted from NOW - 18 are
  // 48, and the one in flight makes 49, still under 50.
  const Case cases[] = {
      {"nothing recorded", {}, {}, {}, AttemptVerdict::Proceed},
      {"the pair is locked", {}, {0, 0, NOW + 1, 0}, {}, AttemptVerdict::SourceLocked},
      {"the pair's lock ended", {}, {0, 0, NOW, 0}, {}, AttemptVerdict::Proceed},
      {"the pair's lock beats a known source", {}, {0, 0, NOW + 1, NOW + 1}, {}, AttemptVerdict::SourceLocked},
      {"the account is locked", {0, 0, NOW + 1}, {}, {}, AttemptVerdict::AccountLocked},
      {"the account is locked, but not for its known source",
       {0, 0, NOW + 1},
       {0, 0, 0, NOW + 1},
       {},
       AttemptVerdict::Proceed},
      {"4 failures and none in flight", {}, {4, NOW - 10, 0, 0}, {}, AttemptVerdict::Proceed},
      {"4 failures and 1 in flight", {}, {4, NOW - 10, 0, 0}, {1, 1}, AttemptVerdict::Crowded},
      {"5 in flight from the source", {}, {}, {5, 5}, AttemptVerdict::Crowded},
      {"4 in flight from the source, others elsewhere", {}, {}, {40, 4}, AttemptVerdict::Proceed},
      {"4 failures, the last one 15 minutes old", {}, {4, NOW - 900, 0, 0}, {1, 1}, AttemptVerdict::Proceed},
      {"49 account failures just now and 1 in flight", {49, NOW, 0}, {}, {1, 0}, AttemptVerdict::Crowded},
      {"49 account failures, one of them leaked out", {49, NOW - 18, 0}, {}, {1, 0}, AttemptVerdict::Proceed},
      {"the account's ceiling spares its known source",
       {49, NOW, 0},
       {0, 0, 0, NOW + 1},
       {1, 0},
       AttemptVerdict::Proceed},
      {"the known source still has its own limit", {49, NOW, 0}, {0, 0, 0, NOW + 1}, {5, 5}, AttemptVerdict::Crowded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(policy::attempt_verdict(c.account, c.pair, c.in_flight, NOW, RULES), c.verdict);
  }
}

// Only whole leaked failures come off the count. At 1017 the 17 s gone are short of the 18 s one
// failure takes, so 50 remain; at 1450, 450 / 18 = 25 have leaked and 25 remain.
TEST(LoginPolicy, TheAccountsFailuresLeakOutEvenlyWhateverTheRules) {
  struct Case {
    std::int64_t failures, since, now;
    server::LoginRules rules;
    std::int64_t left;
  };
  // With both the window and the ceiling at zero, the time per failure cannot be had by dividing
  // one by the other. The expected result pins the fallback: 3 failures after 2 s leave 1.
  server::LoginRules no_window;
  no_window.lock_seconds = 0;
  no_window.max_account_failures = 0;
  const Case cases[] = {
      {50, 1000, 1000, RULES, 50},  // nothing leaked yet
      {50, 1000, 1017, RULES, 50},  // 50 per 900 s: the first leaks after 18 s
      {50, 1000, 1018, RULES, 49}, {50, 1000, 1450, RULES, 25},
      {50, 1000, 1900, RULES, 0},  {50, 1000, 9000, RULES, 0},  // never below nothing
      {50, 1000, 500, RULES, 50},                               // a clock that went back leaks nothing
      {3, 0, 2, no_window, 1},                                  // no window or ceiling: one a second
  };
  for (const Case& c : cases) {
    EXPECT_EQ(policy::account_failures_left(c.failures, c.since, c.now, c.rules), c.left)
        << c.failures << " since " << c.since << " at " << c.now;
  }
}

// A failure is settled in steps: what has leaked or lapsed comes off first, the new failure is
// added, and only then is the count held against the limit. Reaching the limit sets the lock and
// puts that count back to 0.
TEST(LoginPolicy, AFinishedAttemptCountsLocksAndIsForgottenInTime) {
  struct Case {
    const char* what;
    policy::AccountLocks account;
    policy::SourceRecord pair;
    bool success;
    policy::SourceRecord pair_after;
    // Empty when the settlement carries no account row. That is the result of a success, even with
    // 7 failures on the account, while each failure here yields a row.
    std::optional<policy::AccountLocks> account_after;
    bool source_locked, account_locked;
    // The pair's row has to outlast everything it still says, so this is the later of NOW + 900
    // and the known time: the fifth failure from a known source gives KNOWN, not the end of its
    // lock.
    std::int64_t forget_at;
  };
  constexpr std::int64_t NOW = 100'000;
  // Thirty days in seconds, 2,592,000, which matches the period RULES keeps a source known.
  constexpr std::int64_t KNOWN = NOW + 30 * 24 * 3600;
  // In the leak rows, 36 s free two failures, so 10 become 8 and the new one makes 9. After 40 s
  // still only two are free; the window start moves by their 36 s to NOW - 4, and the 4 s left
  // over count towards the next leak. Moving it to NOW instead would lose that time at every
  // failure.
  const Case cases[] = {
      {"a success clears the pair and makes the source known",
       {7, NOW - 100, 0},
       {3, NOW - 5, 0, 0},
       true,
       {0, NOW - 5, 0, KNOWN},
       std::nullopt,
       false,
       false,
       KNOWN},
      {"a first failure", {}, {}, false, {1, NOW, 0, 0}, policy::AccountLocks{1, NOW, 0}, false, false, NOW + 900},
      {"a failure after a recent one adds to it",
       {},
       {2, NOW - 899, 0, 0},
       false,
       {3, NOW, 0, 0},
       policy::AccountLocks{1, NOW, 0},
       false,
       false,
       NOW + 900},
      {"a failure 15 minutes after the last one starts again",
       {},
       {4, NOW - 900, 0, 0},
       false,
       {1, NOW, 0, 0},
       policy::AccountLocks{1, NOW, 0},
       false,
       false,
       NOW + 900},
      {"the fifth failure locks the pair and starts its count again",
       {},
       {4, NOW - 10, 0, KNOWN},
       false,
       {0, NOW, NOW + 900, KNOWN},
       policy::AccountLocks{1, NOW, 0},
       true,
       false,
       KNOWN},
      {"the account's count leaks and its window moves on by what leaked",
       {10, NOW - 36, 0},
       {},
       false,
       {1, NOW, 0, 0},
       policy::AccountLocks{9, NOW - 36 + 36, 0},
       false,
       false,
       NOW + 900},
      {"part of a failure's time stays in the window",
       {10, NOW - 40, 0},
       {},
       false,
       {1, NOW, 0, 0},
       policy::AccountLocks{9, NOW - 4, 0},
       false,
       false,
       NOW + 900},
      {"a count that leaked out whole starts its window now",
       {2, NOW - 3600, 0},
       {},
       false,
       {1, NOW, 0, 0},
       policy::AccountLocks{1, NOW, 0},
       false,
       false,
       NOW + 900},
      {"the fiftieth failure locks the account and starts its count again",
       {49, NOW, 0},
       {},
       false,
       {1, NOW, 0, 0},
       policy::AccountLocks{0, NOW, NOW + 900},
       false,
       true,
       NOW + 900},
      {"both locks at once",
       {49, NOW, 0},
       {4, NOW, 0, 0},
       false,
       {0, NOW, NOW + 900, 0},
       policy::AccountLocks{0, NOW, NOW + 900},
       true,
       true,
       NOW + 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const policy::Settlement s = policy::settle_attempt(c.account, c.pair, c.success, NOW, RULES);
    EXPECT_EQ(s.pair.failures, c.pair_after.failures);
    EXPECT_EQ(s.pair.last_failure_at, c.pair_after.last_failure_at);
    EXPECT_EQ(s.pair.locked_until, c.pair_after.locked_until);
    EXPECT_EQ(s.pair.known_until, c.pair_after.known_until);
    EXPECT_EQ(s.logged_in, c.success);
    ASSERT_EQ(s.account.has_value(), c.account_after.has_value());
    // The ASSERT before this has shown that both optionals are filled or both empty, so the
    // expected row can be read here as well.
    if (s.account) {
      EXPECT_EQ(s.account->failed_logins, c.account_after->failed_logins);
      EXPECT_EQ(s.account->failure_window_start, c.account_after->failure_window_start);
      EXPECT_EQ(s.account->locked_until, c.account_after->locked_until);
    }
    EXPECT_EQ(s.outcome.source_now_locked, c.source_locked);
    EXPECT_EQ(s.outcome.account_now_locked, c.account_locked);
    EXPECT_EQ(s.forget_at, c.forget_at);
  }
}

// Fifty failures from fifty sources at once lock the account; the same
// fifty at the leak's pace never do.
TEST(LoginPolicy, TheAccountsCeilingHoldsAgainstManySourcesButNotAgainstTheLeaksPace) {
  // At pace 0 all failures fall on second 1000 and nothing leaks, so the count climbs to 50. At
  // pace 18 one failure leaks before the next is added, and the count stays at 1.
  for (const std::int64_t pace : {std::int64_t{0}, std::int64_t{18}}) {
    SCOPED_TRACE(pace);
    policy::AccountLocks account;
    bool locked = false;
    for (std::int64_t i = 0; i < 50 && !locked; ++i) {
      const std::int64_t now = 1000 + i * pace;
      // Asked before each failure is settled, as a login would be. At pace 0 the fiftieth attempt
      // sees 49 failures and none in flight, so it may still proceed; its own failure sets the
      // lock.
      ASSERT_EQ(policy::attempt_verdict(account, {}, {}, now, RULES), AttemptVerdict::Proceed) << i;
      // An empty pair each round stands for a source not seen before, which keeps the limit of 5
      // per source out of the way and leaves the account's count alone to decide.
      const policy::Settlement s = policy::settle_attempt(account, {}, false, now, RULES);
      // The settled row goes into the next round, so count and window start build up from failure
      // to failure.
      account = *s.account;
      locked = s.outcome.account_now_locked;
      if (locked) {
        EXPECT_EQ(i, 49);
      }
    }
    // The loop also ends when 50 rounds pass without a lock, so this tells the two paces apart.
    EXPECT_EQ(locked, pace == 0);
  }
}

TEST(RatePolicy, ABucketGivesItsCapacityThenRefillsAtItsRate) {
  struct Step {
    const char* what;
    std::int64_t at;
    bool taken;
    double tokens_after;  // when taken
  };
  // 3 at once, then one every 10 s.
  const Step steps[] = {
      {"a new bucket is full", 100, true, 2},
      {"second", 100, true, 1},
      {"third", 100, true, 0},
      {"empty", 100, false, 0},
      {"still short of one", 109, false, 0},
      {"one refilled", 110, true, 0},
      {"a clock gone back refills nothing", 50, false, 0},
      {"never more than the capacity", 10'000, true, 2},
  };
  // No row yet means a full bucket: the first take at 100 finds 3 tokens and leaves 2.
  std::optional<policy::BucketRow> row;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const auto next = policy::take_token(row, 3, 0.1, step.at);
    ASSERT_EQ(next.has_value(), step.taken);
    // A refused take yields no row, and the old one stays with its old time. The refusal at 109
    // therefore costs nothing: at 110 the refill is still counted from 100, 10 s at 0.1 a second,
    // and gives the one whole token needed.
    if (!next) continue;
    EXPECT_DOUBLE_EQ(next->tokens, step.tokens_after);
    // Full again once the tokens taken are back; never dated before a take.
    EXPECT_DOUBLE_EQ(next->full_at, static_cast<double>(next->updated_at) + (3 - next->tokens) * 10);
    EXPECT_GE(next->updated_at, row ? row->updated_at : 0);
    row = next;
  }
  EXPECT_FALSE(policy::take_token(std::nullopt, 0.5, 1, 100));  // under one token: nothing ever
  EXPECT_FALSE(policy::take_token(std::nullopt, 5, 0, 100));    // no refill: nothing
}

TEST(RatePolicy, FailuresOfANameWithoutAnAccountLockForTheirWindow) {
  struct Step {
    const char* what;
    std::int64_t at;
    // False only looks at the lock at that time without adding a failure.
    bool add;
    bool locked;
  };
  // Five failures, each within 900 s of the one before, lock for 900 s.
  const Step steps[] = {
      {"1st", 100, true, false},
      {"2nd", 200, true, false},
      {"3rd, 900 s later", 1100, true, false},
      {"4th", 1200, true, false},
      {"5th", 1300, true, false},
      {"6th", 1400, true, false},
      {"7th locks", 1500, true, true},
      {"more while locked", 1600, true, true},
      {"the lock keeps its end", 2399, false, true},
      {"open again", 2400, false, false},
      {"1st again", 2400, true, false},
  };
  std::optional<policy::BucketRow> row;
  // The third strike comes exactly 900 s after the second, which is too late to add to it, so the
  // count starts again at 1. The strikes at 1200, 1300, 1400 and 1500 bring it to 5, and the lock
  // runs to 2400. The strike at 1600 does not extend it: 2399 is still locked and 2400 is open.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.add) row = policy::strike(row, step.at, 5, 900);
    EXPECT_EQ(policy::strike_locked(row, step.at), step.locked);
  }
  // The purge forgets a count when its window ends.
  EXPECT_DOUBLE_EQ(row->full_at, 3300);
  // A limit of one locks at the first failure.
  EXPECT_TRUE(policy::strike_locked(policy::strike(std::nullopt, 100, 1, 900), 100));
  // A name with no row has no failures to lock it.
  EXPECT_FALSE(policy::strike_locked(std::nullopt, 100));
}

TEST(TicketPolicy, ATicketServesWhileUnexpiredAndNotUsedUp) {
  struct Case {
    std::optional<server::TicketGrant> ticket;
    server::TicketState state;
  };
  const auto ticket = [](std::int64_t expires_at, std::int64_t uses_left) {
    server::TicketGrant t;
    t.expires_at = expires_at;
    t.uses_left = uses_left;
    return std::optional<server::TicketGrant>(t);
  };
  // All rows are judged at time 100. A ticket expiring at 100 is already expired, one expiring at
  // 101 still serves.
  const Case cases[] = {
      {std::nullopt, server::TicketState::Unknown},   {ticket(101, 1), server::TicketState::Valid},
      {ticket(100, 1), server::TicketState::Expired}, {ticket(101, 0), server::TicketState::UsedUp},
      {ticket(100, 0), server::TicketState::Expired},  // expiry is said first
  };
  for (const Case& c : cases) {
    EXPECT_EQ(policy::ticket_state(c.ticket, 100), c.state);
    // A use takes one of the uses left, and only from a ticket that serves.
    const server::TicketUse use = policy::use_ticket(c.ticket, 100);
    // Looking at a ticket and using it must agree on its state, or a caller that checked first
    // could be told something else on use.
    EXPECT_EQ(use.state, c.state);
    // Valid also implies that the row holds a ticket, which the comparison below reads; the empty
    // row ends as Unknown and skips it. The valid ticket goes from 1 use left to 0.
    if (use.state == server::TicketState::Valid) {
      EXPECT_EQ(use.grant.uses_left, c.ticket->uses_left - 1);
    }
  }
}

}  // namespace
}  // namespace kelo::test
