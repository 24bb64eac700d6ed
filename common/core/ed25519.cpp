#include "core/ed25519.hpp"

#include <sodium.h>

#include <cstdlib>

namespace kelo {
namespace {

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

}  // namespace

bool ed25519_valid_public_key(std::span<const std::uint8_t> public_key) {
  ensure_sodium();
  return public_key.size() == crypto_sign_PUBLICKEYBYTES && crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
}

bool ed25519_verify_strict(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> signature,
                           std::string_view message) {
  ensure_sodium();
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
    return false;
  }
  // libsodium 1.0.18 rejects a non-canonical S, a small-order R and a
  // small-order or non-canonical public key.
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), public_key.data()) == 0;
}

Ed25519KeyPair ed25519_keypair_from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  Ed25519KeyPair pair;
  crypto_sign_seed_keypair(pair.public_key.data(), pair.secret_key.data(), seed.data());
  return pair;
}

std::array<std::uint8_t, 64> ed25519_sign(const Ed25519KeyPair& key, std::string_view message) {
  ensure_sodium();
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       key.secret_key.data());
  return sig;
}

}  // namespace kelo
