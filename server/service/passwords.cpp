#include "service/passwords.hpp"

#include <argon2.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "test_hooks.hpp"

namespace kelo::server {
namespace {

std::atomic<std::uint64_t> hashes{0};
std::atomic<std::uint64_t> verifications{0};

constexpr std::size_t SALT_BYTES = 16;
constexpr std::size_t HASH_BYTES = 32;

struct HashCost {
  std::uint32_t passes;
  std::uint32_t memory_kib;
};

// Production hashes use the interactive cost (2 passes over 64 MiB, one
// lane: libsodium's crypto_pwhash_argon2id_*_INTERACTIVE, which wrote the
// hashes stored before). Only a test program takes the smallest cost
// (test_hooks.hpp), so that its many logins do not spend minutes in Argon2id.
HashCost hash_cost() {
  if (cheapest_password_cost()) return {1, 8};
  return {2, 64 * 1024};
}

// Each thread that hashes keeps one area of the hash's size, taken and
// faulted in at its first hash and reused by every later one: the hashing
// pool's threads never map, fault in and unmap 64 MiB per login, so they do
// not queue on the process's memory map. A hash that needs more (a stored
// hash of a higher cost) borrows memory for that call only. libargon2's
// allocator hooks carry no context, hence the thread's own slot.
thread_local std::optional<platform::HeldMemory> thread_area;
thread_local bool thread_area_failed = false;

int lend_memory(std::uint8_t** memory, std::size_t bytes) {
  if (!thread_area && !thread_area_failed) {
    const std::size_t own = std::size_t{hash_cost().memory_kib} * 1024;
    auto held = platform::HeldMemory::reserve(own);
    if (held) {
      thread_area = std::move(*held);
    } else {
      thread_area_failed = true;
    }
  }
  if (thread_area && bytes <= thread_area->size()) {
    *memory = thread_area->data();
    return ARGON2_OK;
  }
  *memory = static_cast<std::uint8_t*>(std::malloc(bytes));
  return *memory == nullptr ? ARGON2_MEMORY_ALLOCATION_ERROR : ARGON2_OK;
}

void take_memory_back(std::uint8_t* memory, std::size_t) {
  if (thread_area && memory == thread_area->data()) return;
  std::free(memory);
}

struct Phc {
  HashCost cost{};
  std::uint32_t lanes = 1;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> hash;
};

bool sodium_ready() {
  // sodium_init returns 1 when it was already initialised, so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Argon2id of the password with the given salt and cost into `out`.
bool argon2id(std::string_view password, const Phc& phc, std::span<std::uint8_t> out) {
  argon2_context context{};
  context.out = out.data();
  context.outlen = static_cast<std::uint32_t>(out.size());
  // libargon2 takes the password as writable (for its clear-password flag, not set here).
  context.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = const_cast<std::uint8_t*>(phc.salt.data());
  context.saltlen = static_cast<std::uint32_t>(phc.salt.size());
  context.t_cost = phc.cost.passes;
  context.m_cost = phc.cost.memory_kib;
  context.lanes = phc.lanes;
  context.threads = 1;
  context.version = ARGON2_VERSION_13;
  context.allocate_cbk = lend_memory;
  context.free_cbk = take_memory_back;
  context.flags = ARGON2_DEFAULT_FLAGS;
  return argon2_ctx(&context, Argon2_id) == ARGON2_OK;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text, std::size_t min, std::size_t max) {
  std::vector<std::uint8_t> out(max);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != text.data() + text.size() || length < min) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// `name=<number>` at the front of `text`, which it advances past.
std::optional<std::uint32_t> take_parameter(std::string_view& text, std::string_view name) {
  if (!text.starts_with(name) || text.size() <= name.size() || text[name.size()] != '=') return std::nullopt;
  text.remove_prefix(name.size() + 1);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data() || (text.front() == '0' && end - text.data() > 1)) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// $argon2id$v=19$m=<KiB>,t=<passes>,p=<lanes>$<salt>$<hash>, base64 without padding.
std::optional<Phc> parse_phc(std::string_view text) {
  constexpr std::string_view PREFIX = "$argon2id$v=19$";
  if (!text.starts_with(PREFIX)) return std::nullopt;
  text.remove_prefix(PREFIX.size());
  Phc phc;
  auto m = take_parameter(text, "m");
  if (!m || !text.starts_with(',')) return std::nullopt;
  text.remove_prefix(1);
  auto t = take_parameter(text, "t");
  if (!t || !text.starts_with(',')) return std::nullopt;
  text.remove_prefix(1);
  auto p = take_parameter(text, "p");
  if (!p || !text.starts_with('$')) return std::nullopt;
  text.remove_prefix(1);
  // Bounds of the format (at least 8 KiB per lane) and of this server (4 GiB).
  if (*t < 1 || *p < 1 || *p > 255 || *m < 8 * *p || *m > 4U * 1024 * 1024) return std::nullopt;
  phc.cost = {*t, *m};
  phc.lanes = *p;
  const auto dollar = text.find('$');
  if (dollar == std::string_view::npos) return std::nullopt;
  auto salt = from_base64(text.substr(0, dollar), 8, 64);
  auto hash = from_base64(text.substr(dollar + 1), 16, 64);
  if (!salt || !hash) return std::nullopt;
  phc.salt = std::move(*salt);
  phc.hash = std::move(*hash);
  return phc;
}

}  // namespace

std::expected<std::string, std::string> hash_password(std::string_view password) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium could not be initialised"));
  Phc phc;
  phc.cost = hash_cost();
  phc.salt.resize(SALT_BYTES);
  randombytes_buf(phc.salt.data(), phc.salt.size());
  phc.hash.resize(HASH_BYTES);
  hashes.fetch_add(1);
  if (!argon2id(password, phc, phc.hash)) return std::unexpected(std::string("password hashing ran out of memory"));
  return "$argon2id$v=19$m=" + std::to_string(phc.cost.memory_kib) + ",t=" + std::to_string(phc.cost.passes) +
         ",p=" + std::to_string(phc.lanes) + "$" + base64(phc.salt) + "$" + base64(phc.hash);
}

bool verify_password(std::string_view password, const std::string& hash) {
  if (!sodium_ready()) return false;
  const auto phc = parse_phc(hash);
  if (!phc) return false;
  verifications.fetch_add(1);
  std::vector<std::uint8_t> computed(phc->hash.size());
  if (!argon2id(password, *phc, computed)) return false;
  return sodium_memcmp(computed.data(), phc->hash.data(), computed.size()) == 0;
}

void release_hashing_memory() {
  thread_area.reset();
  thread_area_failed = false;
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
