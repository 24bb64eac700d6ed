// Strict Ed25519 (RFC 8032 with canonical S and small-order R and key
// rejected), on libsodium. OpenSSL's Ed25519 is not used: it accepts small-order
// points, which lets a forged signature verify under a small-order key.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kelo {

// True only when the key is a valid 32-byte point, the signature is 64 bytes
// and it verifies strictly over the message.
[[nodiscard]] bool ed25519_verify_strict(std::span<const std::uint8_t> public_key,
                                         std::span<const std::uint8_t> signature, std::string_view message);

// True when the 32 bytes are a usable Ed25519 public key (on the curve, not of small order).
[[nodiscard]] bool ed25519_valid_public_key(std::span<const std::uint8_t> public_key);

struct Ed25519KeyPair {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};  // libsodium layout: seed then public key
};

[[nodiscard]] Ed25519KeyPair ed25519_keypair_from_seed(std::span<const std::uint8_t, 32> seed);
[[nodiscard]] std::array<std::uint8_t, 64> ed25519_sign(const Ed25519KeyPair& key, std::string_view message);

}  // namespace kelo
