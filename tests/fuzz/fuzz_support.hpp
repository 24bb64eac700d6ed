// Shared by the fuzz targets: a fixed signing key, so that a target can sign
// what the fuzzer made and reach the checks behind the signature, and a stop
// that makes a broken invariant a crash the fuzzer records.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/canonical.hpp"
#include "core/ed25519.hpp"
#include "core/text.hpp"

namespace kelo::fuzz {

inline const Ed25519KeyPair& signing_key() {
  static const Ed25519KeyPair key = [] {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return ed25519_keypair_from_seed(seed);
  }();
  return key;
}

inline std::string public_key_hex() { return to_hex(signing_key().public_key); }

// {"data": data, "sig": <valid signature>} as text.
inline std::string signed_envelope(const nlohmann::json& data) {
  const auto sig = ed25519_sign(signing_key(), canonical_message(data));
  nlohmann::json envelope = {{"data", data}, {"sig", to_hex(sig)}};
  return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace kelo::fuzz
