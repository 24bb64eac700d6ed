// `kelo-server sign-manifest`: turns a release manifest payload into its signed
// form, every data value a string and sig the hex signature over the
// canonical text.
#pragma once

#include <expected>
#include <string>

#include "core/ed25519.hpp"

namespace kelo::server {

// payload_text: a JSON object whose values are strings or non-negative
// integers (written as decimal strings). Returns the signed manifest text.
[[nodiscard]] std::expected<std::string, std::string> sign_manifest(const std::string& payload_text,
                                                                    const Ed25519KeyPair& key);

}  // namespace kelo::server
