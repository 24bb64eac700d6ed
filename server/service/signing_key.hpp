// The server's Ed25519 signing key, read from a file holding the 32-byte seed
// as 64 hex characters. The file must be readable by its owner only.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/ed25519.hpp"

namespace kelo::server {

// The file is opened without following a link and checked on that handle.
[[nodiscard]] std::expected<Ed25519KeyPair, std::string> load_signing_key(const std::filesystem::path& path);

// The key pair from a signing key file's text, read by the caller; `where`
// names the file in messages. The text is wiped.
[[nodiscard]] std::expected<Ed25519KeyPair, std::string> signing_key_from_text(std::string& text,
                                                                               const std::string& where);

}  // namespace kelo::server
