#include "core/background_sha256.hpp"

#include <system_error>
#include <utility>

namespace kelo {

BackgroundSha256::BackgroundSha256(Sha256 start)
    : blocks_(std::make_unique<std::array<Block, BLOCKS>>()), digest_(std::move(start)) {
  try {
    worker_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread: submit() hashes in place.
  }
}

BackgroundSha256::~BackgroundSha256() { stop(); }

void BackgroundSha256::stop() {
  if (!worker_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_one();
  worker_.join();
}

std::span<std::uint8_t> BackgroundSha256::block() {
  std::unique_lock lock(mutex_);
  block_free_.wait(lock, [this] { return pending_ < BLOCKS; });
  return (*blocks_)[head_];
}

void BackgroundSha256::submit(std::size_t used) {
  if (!worker_.joinable()) {
    digest_.update(std::span<const std::uint8_t>((*blocks_)[head_].data(), used));
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    used_[head_] = used;
    head_ = (head_ + 1) % BLOCKS;
    ++pending_;
  }
  work_ready_.notify_one();
}

void BackgroundSha256::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return pending_ > 0 || stopping_; });
    if (stopping_) return;
    const std::size_t tail = (head_ + BLOCKS - pending_) % BLOCKS;
    const std::span<const std::uint8_t> bytes((*blocks_)[tail].data(), used_[tail]);
    lock.unlock();
    digest_.update(bytes);
    lock.lock();
    --pending_;
    block_free_.notify_one();
  }
}

Sha256 BackgroundSha256::finish() {
  if (worker_.joinable()) {
    std::unique_lock lock(mutex_);
    block_free_.wait(lock, [this] { return pending_ == 0; });
    lock.unlock();
    stop();
  }
  return std::move(digest_);
}

}  // namespace kelo
