/*
 * Keeps one storage deadline per thread, which a scope saves, replaces and puts back. An inner
 * scope replaces the outer deadline outright, even with a later time or none, until it ends.
 */
#include "storage/deadline.hpp"

#include <algorithm>

namespace kelo::server {
namespace {

thread_local std::optional<DeadlineClock::time_point> thread_deadline;

}  // namespace

StorageDeadline::StorageDeadline(std::optional<DeadlineClock::time_point> until) : before_(thread_deadline) {
  thread_deadline = until;
}

StorageDeadline::~StorageDeadline() { thread_deadline = before_; }

std::optional<DeadlineClock::time_point> StorageDeadline::current() { return thread_deadline; }

DeadlineClock::time_point StorageDeadline::next_step() {
  const auto limit = DeadlineClock::now() + STATEMENT_LIMIT;
  return thread_deadline ? std::min(*thread_deadline, limit) : limit;
}

}  // namespace kelo::server
