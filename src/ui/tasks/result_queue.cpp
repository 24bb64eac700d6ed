/*
 * Carries task results from senders to one receiver through a bounded queue under a mutex. When it
 * is full, a sender either gives up or waits; taking the results frees all places at once, and
 * closing the receiver makes later sends fail.
 */
#include "ui/tasks/result_queue.hpp"

namespace kelo::ui {

bool ResultSender::offer(TaskResult result) const {
  if (!channel_) return false;
  std::lock_guard lock(channel_->mutex);
  if (channel_->receiver_gone || channel_->items.size() >= channel_->capacity) return false;
  channel_->items.push_back(std::move(result));
  return true;
}

// Blocks while the queue is full, so the thread that empties the queue must not call it: it would
// wait for itself.
bool ResultSender::send(TaskResult result) const {
  if (!channel_) return false;
  std::unique_lock lock(channel_->mutex);
  channel_->room.wait(lock, [this] { return channel_->receiver_gone || channel_->items.size() < channel_->capacity; });
  if (channel_->receiver_gone) return false;
  channel_->items.push_back(std::move(result));
  return true;
}

ResultReceiver& ResultReceiver::operator=(ResultReceiver&& other) noexcept {
  if (this != &other) {
    // Closing the old channel first releases senders still waiting on it.
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ResultReceiver::~ResultReceiver() { close(); }

void ResultReceiver::close() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_gone = true;
    channel_->items.clear();
  }
  channel_->room.notify_all();
  channel_.reset();
}

std::vector<TaskResult> ResultReceiver::take_all() {
  std::vector<TaskResult> out;
  if (!channel_) return out;
  {
    std::lock_guard lock(channel_->mutex);
    out.reserve(channel_->items.size());
    for (auto& item : channel_->items) out.push_back(std::move(item));
    channel_->items.clear();
  }
  // One call can free many places, so all waiting senders are woken, after the lock is released so
  // that they can take it.
  channel_->room.notify_all();
  return out;
}

std::pair<ResultSender, ResultReceiver> make_result_queue(std::size_t capacity) {
  auto channel = std::make_shared<ResultChannel>();
  channel->capacity = capacity;
  return {ResultSender(channel), ResultReceiver(channel)};
}

}  // namespace kelo::ui
