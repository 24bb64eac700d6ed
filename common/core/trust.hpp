// The launcher's built-in trust constants: server URL, pinned certificate,
// server public key and the expected font files. The values come from the
// trust profile chosen when the build is configured.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "protocol/version.hpp"

namespace kelo {

struct FontExpectation {
  std::string_view file;
  std::uint64_t size;
  std::string_view sha256;
};

struct TrustProfile {
  std::string_view server_base_url;
  std::string_view pinned_cert_sha256;
  std::string_view server_public_key;
  std::array<FontExpectation, 4> fonts;
};

// Defined by the generated trust library the program is linked with.
const TrustProfile& builtin_trust();

}  // namespace kelo
