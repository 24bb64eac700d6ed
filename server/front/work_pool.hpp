// A few threads for the slow parts of a request (password hashing, storage),
// with a bounded queue: a job that does not fit is refused at once, so a flood
// of logins costs the flooder an immediate refusal instead of everyone a wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelo::server {

class WorkPool {
 public:
  // `counted`: its depth is the hash-queue figure of the metrics.
  WorkPool(std::size_t threads, std::size_t queue_limit, bool counted);
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  ~WorkPool();

  // Queues a job; false (and the job is dropped) when the queue is full or
  // the pool stopped.
  [[nodiscard]] bool try_submit(std::function<void()> job);
  // Waits for the running jobs and drops the queued ones.
  void stop();

 private:
  void run();
  void publish_depth();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::size_t queue_limit_;
  std::size_t running_ = 0;
  bool counted_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kelo::server
