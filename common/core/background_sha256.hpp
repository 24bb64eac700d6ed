// SHA-256 on a thread of its own, beside a caller that receives the bytes:
// the caller fills a block, hands it over and goes on with the next one while
// the earlier blocks are hashed. When no thread can be started, the blocks are
// hashed as they are handed over.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "core/sha256.hpp"

namespace kelo {

class BackgroundSha256 {
 public:
  static constexpr std::size_t BLOCK_SIZE = 65'536;
  static constexpr std::size_t BLOCKS = 4;

  // Goes on from `start` (the digest of the bytes before the first block).
  explicit BackgroundSha256(Sha256 start);
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;
  // Stops without hashing what is still pending.
  ~BackgroundSha256();

  // A free block to fill; waits while every block is still being hashed.
  [[nodiscard]] std::span<std::uint8_t> block();
  // Hands over the first `used` bytes of the block from block().
  void submit(std::size_t used);
  // The digest state after every handed-over block; the hashing ends here.
  [[nodiscard]] Sha256 finish();

 private:
  void run();
  void stop();

  using Block = std::array<std::uint8_t, BLOCK_SIZE>;
  std::unique_ptr<std::array<Block, BLOCKS>> blocks_;
  std::array<std::size_t, BLOCKS> used_{};
  Sha256 digest_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable block_free_;
  std::size_t head_ = 0;     // next block to fill
  std::size_t pending_ = 0;  // blocks handed over and not yet hashed
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace kelo
