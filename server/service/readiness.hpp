// Whether this node can serve requests that need its storage: a thread asks
// the storage a trivial question and has it take a trivial write every
// PROBE_EVERY, both within a deadline of PROBE_DEADLINE; the node is ready
// while the last probe finished in time and is recent. A load balancer takes a node that is not ready out (the /ready
// route), and the node itself refuses such requests at once instead of
// queueing them behind a database that does not answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "storage/storage.hpp"

namespace kelo::server {

inline constexpr std::chrono::milliseconds PROBE_EVERY{1'000};
inline constexpr std::chrono::milliseconds PROBE_DEADLINE{2'000};

class Readiness {
 public:
  // Starts probing; ready until a probe fails (the storage was just opened).
  explicit Readiness(Storage& storage);
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;
  ~Readiness();

  [[nodiscard]] bool ready() const;

 private:
  void run();

  Storage& storage_;
  std::atomic<bool> ok_{true};
  std::atomic<std::int64_t> last_answer_;  // steady clock, milliseconds
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kelo::server
