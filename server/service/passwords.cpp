#include "service/passwords.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>

#include "platform/process.hpp"

namespace kelo::server {
namespace {

// At most this many hashes at once: each takes 64 MiB.
std::counting_semaphore<64>& hashing_slots() {
  // The core count is clamped to 2 to 8, so at the interactive cost at most 8 x 64 MiB = 512 MiB
  // is in use. An unknown core count reads as 0 and gives 2.
  static std::counting_semaphore<64> slots(
      static_cast<std::ptrdiff_t>(std::clamp(std::thread::hardware_concurrency(), 2U, 8U)));
  return slots;
}

class HashingSlot {
 public:
  // Blocks until a slot is free. A thread that holds one must not ask for a second, or waiters
  // could end up holding them all.
  HashingSlot() { hashing_slots().acquire(); }
  HashingSlot(const HashingSlot&) = delete;
  HashingSlot& operator=(const HashingSlot&) = delete;
  ~HashingSlot() { hashing_slots().release(); }
};

std::atomic<std::uint64_t> hashes{0};
std::atomic<std::uint64_t> verifications{0};

struct HashCost {
  unsigned long long ops;
  std::size_t memory;
};

// Production hashes use the interactive cost. Test builds let the test suite
// ask for the smallest cost (KELO_TEST_PASSWORD_COST=min), so that its many
// logins do not spend minutes in Argon2id; a release build has no such switch.
HashCost hash_cost() {
#ifdef KELO_TEST_HOOKS
  if (platform::environment("KELO_TEST_PASSWORD_COST") == std::optional<std::string>("min")) {
    return {crypto_pwhash_argon2id_OPSLIMIT_MIN, crypto_pwhash_argon2id_MEMLIMIT_MIN};
  }
#endif
  return {crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE, crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE};
}

bool sodium_ready() {
  // sodium_init returns 1 when it was already initialised, so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::expected<std::string, std::string> hash_password(std::string_view password) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium could not be initialised"));
  std::array<char, crypto_pwhash_argon2id_STRBYTES> out{};
  HashingSlot slot;
  hashes.fetch_add(1);
  const HashCost cost = hash_cost();
  if (crypto_pwhash_argon2id_str(out.data(), password.data(), password.size(), cost.ops, cost.memory) != 0) {
    return std::unexpected(std::string("password hashing ran out of memory"));
  }
  return std::string(out.data());
}

bool verify_password(std::string_view password, const std::string& hash) {
  if (!sodium_ready()) return false;
  HashingSlot slot;
  verifications.fetch_add(1);
  return crypto_pwhash_argon2id_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

void verify_password_of_nobody(std::string_view password) {
  // Made once, on the first call. hash_password gives its slot back before verify_password takes
  // one.
  static const std::string nobody = [] {
    std::array<unsigned char, 32> random{};
    if (sodium_ready()) randombytes_buf(random.data(), random.size());
    auto hash = hash_password(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
    return hash ? *hash : std::string();
  }();
  (void)verify_password(password, nobody);
}

std::uint64_t password_hashes() { return hashes.load(); }
std::uint64_t password_verifications() { return verifications.load(); }

bool secret_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || !sodium_ready()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kelo::server
