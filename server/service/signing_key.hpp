// The server's Ed25519 signing key, read from a file holding the 32-byte seed
// as 64 hex characters. The file must be readable by its owner only.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/ed25519.hpp"

namespace kelo::server {

[[nodiscard]] std::expected<Ed25519KeyPair, std::string> load_signing_key(const std::filesystem::path& path);

}  // namespace kelo::server
