// The self-signed TLS certificate of a data directory. Launchers pin the
// certificate by the SHA-256 of its DER encoding, so names and validity only
// serve other clients (browsers, curl) and operators.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace kelo::server {

struct TlsIdentity {
  std::string private_key_pem;  // PKCS#8
  std::string certificate_pem;
  std::string fingerprint_sha256;  // 64 lower-case hex over the DER encoding
};

// A P-256 key and a certificate for the host names and IP addresses, valid for
// ten years.
[[nodiscard]] std::expected<TlsIdentity, std::string> make_self_signed_identity(const std::vector<std::string>& hosts);

// The SHA-256 fingerprint of the first certificate in a PEM text.
[[nodiscard]] std::expected<std::string, std::string> certificate_fingerprint(const std::string& pem);

}  // namespace kelo::server
