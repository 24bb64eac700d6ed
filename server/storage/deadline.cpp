/*
 * Keeps two per-thread settings that scope objects swap in and put back, so nested scopes unwind
 * like a stack and no locking is needed.
 */
#include "storage/deadline.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/console.hpp"

namespace kelo::server {
namespace {

thread_local std::optional<DeadlineClock::time_point> thread_deadline;
thread_local bool hashing_only = false;

}  // namespace

StorageDeadline::StorageDeadline(std::optional<DeadlineClock::time_point> until) : before_(thread_deadline) {
  thread_deadline = until;
}

StorageDeadline::~StorageDeadline() { thread_deadline = before_; }

std::optional<DeadlineClock::time_point> StorageDeadline::current() { return thread_deadline; }

DeadlineClock::time_point StorageDeadline::next_step() {
  const auto limit = DeadlineClock::now() + STATEMENT_LIMIT;
  // A deadline 2 s away gives 2 s, one 30 s away gives 7 s; one already past is returned
  // unchanged.
  return thread_deadline ? std::min(*thread_deadline, limit) : limit;
}

HashingOnly::HashingOnly() : before_(std::exchange(hashing_only, true)) {}

// Restores the earlier value instead of false, so an inner scope leaves the outer mark standing.
HashingOnly::~HashingOnly() { hashing_only = before_; }

bool HashingOnly::here() { return hashing_only; }

void expect_storage_thread() {
#ifndef NDEBUG
  if (hashing_only) {
    platform::write_stderr("kelo-server: a storage step on a hashing thread\n");
    std::abort();
  }
#endif
}

}  // namespace kelo::server
