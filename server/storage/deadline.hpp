// How long storage work may wait. A request's deadline is set on the thread
// that does its storage work (a StorageDeadline in scope); every statement,
// every wait for a pooled connection and every new connection gives up at
// that time, and in any case after STATEMENT_LIMIT. So a database that stops
// answering costs a request a bounded wait and an error, never a hung thread.
#pragma once

#include <chrono>
#include <optional>

namespace kelo::server {

using DeadlineClock = std::chrono::steady_clock;

// The longest one statement (or one connection attempt) may take, whatever
// the request's deadline; the database itself cancels a statement somewhat
// sooner (STATEMENT_TIMEOUT), so that a slow database answers with an error
// while the connection stays usable.
inline constexpr std::chrono::milliseconds STATEMENT_LIMIT{7'000};
inline constexpr std::chrono::milliseconds STATEMENT_TIMEOUT{5'000};

// Sets this thread's storage deadline while in scope (nullopt: none beyond
// STATEMENT_LIMIT), and restores the one before.
class StorageDeadline {
 public:
  explicit StorageDeadline(std::optional<DeadlineClock::time_point> until);
  StorageDeadline(const StorageDeadline&) = delete;
  StorageDeadline& operator=(const StorageDeadline&) = delete;
  ~StorageDeadline();

  // This thread's deadline, if one is set.
  [[nodiscard]] static std::optional<DeadlineClock::time_point> current();
  // When the next storage step must be done: the thread's deadline or
  // STATEMENT_LIMIT from now, whichever comes first.
  [[nodiscard]] static DeadlineClock::time_point next_step();

 private:
  std::optional<DeadlineClock::time_point> before_;
};

// Marks the calling thread, while in scope, as one that only hashes (a
// thread of the hashing pool): were it to wait for storage, a slow database
// would hold the threads meant for the password hashes. Every storage step
// calls expect_storage_thread(), which in builds with assertions stops the
// process at such a step.
class HashingOnly {
 public:
  HashingOnly();
  HashingOnly(const HashingOnly&) = delete;
  HashingOnly& operator=(const HashingOnly&) = delete;
  ~HashingOnly();

  [[nodiscard]] static bool here();

 private:
  bool before_;
};

void expect_storage_thread();

}  // namespace kelo::server
