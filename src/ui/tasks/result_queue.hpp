// The bounded first-in-first-out queue that carries task results from worker
// threads to the UI thread. Senders are copied into tasks; the one receiver
// lives in AppState. When the receiver is gone, sends are dropped silently.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ui/tasks/task_result.hpp"

namespace kelo::ui {

inline constexpr std::size_t RESULT_QUEUE_CAPACITY = 64;

struct ResultChannel {
  std::mutex mutex;
  std::condition_variable room;
  std::deque<TaskResult> items;
  std::size_t capacity = RESULT_QUEUE_CAPACITY;
  bool receiver_gone = false;
};

class ResultSender {
 public:
  ResultSender() = default;
  explicit ResultSender(std::shared_ptr<ResultChannel> channel) : channel_(std::move(channel)) {}
  // Enqueues without waiting; false (the result dropped) when full or when the receiver is gone.
  bool offer(TaskResult result) const;
  // Waits for room; false (the result dropped) when the receiver is gone.
  bool send(TaskResult result) const;

 private:
  std::shared_ptr<ResultChannel> channel_;
};

class ResultReceiver {
 public:
  ResultReceiver() = default;
  explicit ResultReceiver(std::shared_ptr<ResultChannel> channel) : channel_(std::move(channel)) {}
  ResultReceiver(const ResultReceiver&) = delete;
  ResultReceiver& operator=(const ResultReceiver&) = delete;
  ResultReceiver(ResultReceiver&& other) noexcept = default;
  ResultReceiver& operator=(ResultReceiver&& other) noexcept;
  ~ResultReceiver();
  // Every waiting result, oldest first, without blocking.
  [[nodiscard]] std::vector<TaskResult> take_all();

 private:
  void close();
  std::shared_ptr<ResultChannel> channel_;
};

[[nodiscard]] std::pair<ResultSender, ResultReceiver> make_result_queue(std::size_t capacity = RESULT_QUEUE_CAPACITY);

}  // namespace kelo::ui
