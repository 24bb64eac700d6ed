// A programmable HTTPS server on 127.0.0.1 for tests: it presents a chosen
// certificate (optionally TLS 1.2 only), answers each method + path with
// whatever a test's handler returns (any status, headers and body, streamed in
// pieces, cut short, stalled), and records every request it received. Also:
// self-signed certificates made on the fly and signed envelopes made with a
// test key.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ed25519.hpp"

namespace kelo::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;        // as sent: path and query
  std::string path;          // decoded path without the query
  std::string request_line;  // "POST /authapi/api/login HTTP/1.1"
  HeaderList headers;        // names as sent (order not kept)
  std::string body;

  // The first header with this name (compared ignoring case).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  [[nodiscard]] std::size_t header_count(std::string_view name) const;
};

// What a handler answers. The body is `body`, or when `body_file` is set the
// bytes of that file from `body_file_offset` to its end (for large downloads).
struct Reply {
  int status = 200;
  // Sent as given. "Content-Type" is taken from here (default
  // application/octet-stream); Content-Length is added by the server.
  HeaderList headers;
  std::string body;
  std::filesystem::path body_file;
  std::uint64_t body_file_offset = 0;

  // Content-Length to announce instead of the body's length. When it is
  // larger than the body, the connection is closed after the body.
  std::optional<std::uint64_t> declared_length;
  // Send without Content-Length, in chunked transfer coding.
  bool chunked = false;
  // The body is written in pieces of this size with this pause between them.
  std::size_t piece_size = 64 * 1024;
  std::chrono::milliseconds piece_delay{0};
  // Close the connection after this many body bytes.
  std::optional<std::uint64_t> cut_after;
  // Wait before sending the response head.
  std::chrono::milliseconds stall_before_head{0};
  // Wait once after this many body bytes.
  std::optional<std::uint64_t> stall_after;
  std::chrono::milliseconds stall_for{0};
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct TlsServerOptions {
  std::filesystem::path cert;  // PEM
  std::filesystem::path key;   // PEM
  bool tls12_only = false;
  std::uint16_t port = 0;  // 0: a free port, see TlsServer::port()
};

// Listens on 127.0.0.1 and serves from a background thread until destroyed.
// Throws std::runtime_error when it cannot start. Unregistered paths get 404.
class TlsServer {
 public:
  explicit TlsServer(const TlsServerOptions& options);
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  ~TlsServer();

  [[nodiscard]] std::uint16_t port() const;
  // "https://127.0.0.1:<port>"
  [[nodiscard]] std::string origin() const;

  // Sets (or replaces) the handler of a method ("GET", "POST", ...) and a path
  // (exact match, without the query).
  void handle(std::string method, std::string path, Handler handler);
  // Answers every request of method + path with the same reply.
  void reply(std::string method, std::string path, Reply reply);

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  void clear_requests();
  // The ALPN protocol lists that clients offered, one per TLS handshake (the
  // server picks "http/1.1" when offered, otherwise none).
  [[nodiscard]] std::vector<std::vector<std::string>> alpn_offers() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A self-signed certificate with its key, and the SHA-256 of its DER
// encoding as 64 lower-case hex characters (what a client pins).
struct TestCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
  std::string sha256;
};

struct CertificateOptions {
  std::string name = "server";  // files <dir>/<name>.crt and <dir>/<name>.key
  std::vector<std::string> hosts{"127.0.0.1", "localhost"};
  bool expired = false;                      // valid from 30 days ago until yesterday
  std::optional<std::filesystem::path> key;  // reuse this PEM key instead of a new P-256 key
};

// Makes a certificate in `dir`. Throws std::runtime_error on failure.
TestCertificate make_test_certificate(const std::filesystem::path& dir, const CertificateOptions& options = {});

// SHA-256 over the DER encoding of a PEM certificate, lower-case hex.
std::string certificate_sha256(const std::filesystem::path& cert_pem);

// Signs payloads the way the account server does.
class TestSigner {
 public:
  // From a 64-hex Ed25519 seed (a profile's signing.key). Throws when malformed.
  explicit TestSigner(std::string_view seed_hex);
  static TestSigner from_file(const std::filesystem::path& seed_file);

  [[nodiscard]] std::string public_key_hex() const;
  // Hex of the Ed25519 signature over canonical_message(data).
  [[nodiscard]] std::string sign_hex(const nlohmann::json& data) const;
  // {"data": data, "sig": sign_hex(data)} as compact JSON text.
  [[nodiscard]] std::string envelope(const nlohmann::json& data) const;
  // A JSON reply carrying envelope(data).
  [[nodiscard]] Reply signed_reply(const nlohmann::json& data, int status = 200) const;

 private:
  Ed25519KeyPair key_;
};

// The test trust profile made by the build: its certificate, key and signer.
struct TestProfile {
  std::filesystem::path dir;
  TestCertificate certificate;  // tls.crt / tls.key
  std::filesystem::path signing_key;
  std::string public_key_hex;
};
TestProfile test_profile();

}  // namespace kelo::test
