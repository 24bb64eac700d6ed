// The pinned HTTPS client and signed requests. A client trusts exactly one
// server certificate (SHA-256 of its DER encoding) and accepts only API answers
// signed by one Ed25519 key. The program uses one process-wide client built
// from its built-in constants; tests build clients from trust configurations
// of their own. Clients never share connections, sessions or handles.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/failure.hpp"
#include "core/secret.hpp"

namespace kelo {

struct TrustConfig {
  std::string base_url;            // https://host[:port]/authapi
  std::string pinned_cert_sha256;  // 64 hex
  std::string server_public_key;   // 64 hex
};

// How long a client waits: for the connection (TCP and TLS); for the whole
// response head, counted once from the request however slowly it arrives; and
// then for each later piece of the body.
struct ClientTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds response{60'000};
};

class ApiClient;  // opaque; safe to use from several threads at once

// Builds a client, or returns the creation message ("服务器地址无效", ...).
[[nodiscard]] std::expected<std::shared_ptr<ApiClient>, std::string> make_api_client(const TrustConfig& trust);
// The same with other waiting times (tests).
[[nodiscard]] std::expected<std::shared_ptr<ApiClient>, std::string> make_api_client(const TrustConfig& trust,
                                                                                     const ClientTimeouts& timeouts);

// Creates a client on the first call only and keeps the outcome, the client or
// the creation message, for every later call; concurrent first callers wait.
class ApiClientOnce {
 public:
  explicit ApiClientOnce(std::function<TrustConfig()> trust) : trust_(std::move(trust)) {}
  [[nodiscard]] std::expected<std::shared_ptr<ApiClient>, std::string> get();

 private:
  std::function<TrustConfig()> trust_;
  std::once_flag once_;
  std::expected<std::shared_ptr<ApiClient>, std::string> outcome_;
};

// The process-wide client from the built-in constants, created once; a failed
// creation is stored and returned to every later caller.
[[nodiscard]] std::expected<std::shared_ptr<ApiClient>, std::string> shared_api_client();

// The base URL and the origin (scheme, host and port) of a client.
[[nodiscard]] const std::string& client_base_url(const ApiClient& client);
[[nodiscard]] std::string client_origin(const ApiClient& client);

// A verified payload: every member of `data`, all strings.
using Payload = std::map<std::string, std::string, std::less<>>;
// The fields of a form. Their values may be secrets (a password, the login
// token): every value is zeroed when the fields are released, and so is
// every buffer the list itself outgrows. Add a secret in place (emplace_back
// from its view), so that no plain temporary copy of it is left behind.
struct FormFields
    : std::vector<std::pair<std::string, std::string>, ZeroingAllocator<std::pair<std::string, std::string>>> {
  using vector::vector;
  FormFields(const FormFields&) = default;
  FormFields(FormFields&&) noexcept = default;
  FormFields& operator=(const FormFields&) = default;
  FormFields& operator=(FormFields&&) noexcept = default;
  ~FormFields() {
    for (auto& [name, value] : *this) wipe_string(value);
  }
};

// POSTs the fields as a form to base URL + path and returns the verified payload
// or the complete message (transport, size, format, signature, refusal, status).
[[nodiscard]] std::expected<Payload, Failure> signed_request(ApiClient& client, std::string_view path,
                                                             const FormFields& fields);
// The same on the process-wide client.
[[nodiscard]] std::expected<Payload, Failure> signed_request(std::string_view path, const FormFields& fields);

// The checks made on an answer's body received with HTTP status `status`, in
// their fixed order: size, JSON form, envelope, signature by `public_key`,
// member types, refusal, status. Returns the verified payload or the message.
[[nodiscard]] std::expected<Payload, Failure> verify_signed_answer(std::string_view body, long status,
                                                                   std::span<const std::uint8_t> public_key);

// The member's text, or empty when absent.
[[nodiscard]] std::string text_field(const Payload& payload, std::string_view name);

// WHATWG application/x-www-form-urlencoded serialisation, into a buffer
// that is zeroed when released (the form may carry a password).
[[nodiscard]] SecretText form_urlencode(const FormFields& fields);

// A GET whose body is read piece by piece (file downloads). Move-only; the
// transfer is cancelled when the stream is destroyed.
class HttpStream {
 public:
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;
  ~HttpStream();

  [[nodiscard]] std::uint16_t status() const;
  // A response header's value (name compared ignoring case), as sent.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // Reads up to buffer.size() body bytes; 0 at the end of the body. The error
  // is the HTTP client's description (timeouts, broken connections).
  [[nodiscard]] std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer);

  struct State;

 private:
  friend std::expected<HttpStream, std::string> http_get(ApiClient&, const std::string&,
                                                         const std::vector<std::pair<std::string, std::string>>&,
                                                         std::chrono::seconds);
  explicit HttpStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Sends a GET to an https URL with extra request headers and a time limit for
// the whole exchange; returns once the response head has arrived. The error is
// the HTTP client's description of the failure.
[[nodiscard]] std::expected<HttpStream, std::string> http_get(
    ApiClient& client, const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
    std::chrono::seconds time_limit);

}  // namespace kelo
