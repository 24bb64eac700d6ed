/*
 * A background thread pings the storage in rounds and leaves its verdict in two atomics, ok_ and
 * last_answer_, which ready() reads without the mutex, so callers get an answer even while a ping
 * is blocked. The mutex guards stopping_ and pairs with wake_, which lets the destructor cut the
 * pause between rounds short. A change between ready and not ready is written to stderr as it
 * happens.
 */
#include "service/readiness.hpp"

#include "platform/console.hpp"
#include "storage/deadline.hpp"

namespace kelo::server {
namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(DeadlineClock::now().time_since_epoch()).count();
}

}  // namespace

Readiness::Readiness(Storage& storage) : storage_(storage), last_answer_(now_ms()) {
  thread_ = std::thread([this] { run(); });
}

Readiness::~Readiness() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool Readiness::ready() const {
  // A probe that hangs past its deadline and the next one's counts as a failure.
  const auto stale = (PROBE_EVERY + PROBE_DEADLINE + PROBE_EVERY).count();
  // The limit is 1000 + 2000 + 1000 = 4000 ms, so an ok_ left true by a stuck ping stops counting
  // after 4 seconds.
  return ok_.load() && now_ms() - last_answer_.load() <= stale;
}

void Readiness::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Unlocked while the storage is asked, so the destructor can set stopping_ meanwhile; its join
    // still waits for the ping to return.
    lock.unlock();
    std::expected<void, std::string> answer;
    const auto asked = DeadlineClock::now();
    try {
      const StorageDeadline deadline(asked + PROBE_DEADLINE);
      answer = storage_.ping();
      if (answer) answer = storage_.ping_write();
    } catch (const std::exception& e) {
      answer = std::unexpected(std::string(e.what()));
    }
    // An answer that came only after the deadline counts as none.
    if (answer && DeadlineClock::now() - asked > PROBE_DEADLINE) {
      answer = std::unexpected(std::string("the storage took longer than ") + std::to_string(PROBE_DEADLINE.count()) +
                               " ms to take a write");
    }
    const bool was_ok = ok_.exchange(answer.has_value());
    last_answer_ = now_ms();
    if (was_ok && !answer) {
      platform::write_stderr("kelo-server: not ready: " + answer.error() + "\n");
    } else if (!was_ok && answer) {
      platform::write_stderr("kelo-server: ready again\n");
    }
    lock.lock();
    wake_.wait_for(lock, PROBE_EVERY, [this] { return stopping_; });
  }
}

}  // namespace kelo::server
