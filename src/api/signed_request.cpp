// Signed API requests: a form POST whose answer must be a SignedEnvelope, at
// most 65,536 bytes, signed over the canonical text of its payload by the
// client's server key. Every check has its own message, in a fixed order; the
// HTTP status plays no part until the payload has been accepted as genuine.
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/errors.hpp"
#include "api/transfer.hpp"
#include "core/canonical.hpp"
#include "core/ed25519.hpp"
#include "core/text.hpp"
#include "protocol/contract.hpp"

namespace kelo {

namespace {

constexpr std::string_view SIGNATURE_FAILED = "响应签名校验失败：连接可能被劫持";

// The bytes that stay as they are in form encoding. The explicit ASCII ranges do not depend on the
// locale, and '~' is not among them, so it goes out as %7E.
bool form_byte_kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

std::size_t form_text_size(std::string_view text) {
  std::size_t size = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    size += form_byte_kept(c) || c == ' ' ? 1 : 3;
  }
  return size;
}

// Writes the encoded text at `out` and returns the position after it.
char* append_form_text(char* out, std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (form_byte_kept(c)) {
      *out++ = ch;
    } else if (c == ' ') {
      *out++ = '+';
    } else {
      *out++ = '%';
      *out++ = HEX[c >> 4];
      *out++ = HEX[c & 0x0f];
    }
  }
  return out;
}

}  // namespace

SecretText form_urlencode(const FormFields& fields) {
  // Sized once and written in place: no buffer holding part of the form is
  // freed without being zeroed. The encoded form never holds a NUL byte.
  std::size_t size = 0;
  for (const auto& [name, value] : fields)
    size += (size == 0 ? 0 : 1) + form_text_size(name) + 1 + form_text_size(value);
  SecretText out;
  out.grow_to(size + 1);
  char* at = out.data();
  for (const auto& [name, value] : fields) {
    if (at != out.data()) *at++ = '&';
    at = append_form_text(at, name);
    *at++ = '=';
    at = append_form_text(at, value);
  }
  *at = '\0';
  return out;
}

// A missing member and an empty one both give "", so callers cannot tell them apart.
std::string text_field(const Payload& payload, std::string_view name) {
  const auto found = payload.find(name);
  return found == payload.end() ? std::string() : found->second;
}

std::expected<Payload, Failure> signed_request(ApiClient& client, std::string_view path, const FormFields& fields) {
  auto handles = client.pool->take();
  if (!handles) return fail(FailureKind::Network, "连接服务器失败: " + handles.error());
  api_detail::Transfer transfer(client.pool, std::move(*handles));

  api_detail::Request request;
  request.url = client.trust.base_url + std::string(path);
  request.post = true;
  request.body = form_urlencode(fields);
  request.headers = {{"Content-Type", std::string(contract::FORM_CONTENT_TYPE)}};
  request.body_limit = contract::MAX_RESPONSE_BYTES + 1;
  if (auto started = transfer.start(std::move(request)); !started) {
    return fail(FailureKind::Network, "连接服务器失败: " + started.error());
  }
  transfer.wait_for_end();

  if (!transfer.head_complete()) return fail(FailureKind::Network, "连接服务器失败: " + transfer.failure());
  if (transfer.over_limit()) return fail(FailureKind::Network, "服务器响应过大");
  if (transfer.failed()) return fail(FailureKind::Network, "读取服务器响应失败");
  return verify_signed_answer(transfer.body(), transfer.status(), client.public_key);
}

std::expected<Payload, Failure> verify_signed_answer(std::string_view body, long status_code,
                                                     std::span<const std::uint8_t> public_key) {
  // Until the signature holds, what came is no answer of the server's: a
  // network failure, whatever a proxy or an attacker put there.
  const std::string status = std::to_string(status_code);
  if (body.size() > contract::MAX_RESPONSE_BYTES) return fail(FailureKind::Network, "服务器响应过大");

  const auto envelope = parse_json_strict(body);
  if (!envelope) return fail(FailureKind::Network, "响应格式异常 (" + status + ")");
  const auto data = envelope->is_object() ? envelope->find(std::string(contract::ENVELOPE_DATA)) : envelope->end();
  const auto sig = envelope->is_object() ? envelope->find(std::string(contract::ENVELOPE_SIG)) : envelope->end();
  if (!envelope->is_object() || data == envelope->end() || !data->is_object() || sig == envelope->end() ||
      !sig->is_string()) {
    return fail(FailureKind::Network, "响应不完整 (" + status + ")");
  }

  const auto signature = decode_hex(sig->get_ref<const std::string&>());
  if (public_key.size() != 32 || !ed25519_valid_public_key(public_key) || !signature || signature->size() != 64) {
    return fail(FailureKind::Network, std::string(SIGNATURE_FAILED));
  }
  if (!ed25519_verify_strict(public_key, *signature, canonical_message(*data))) {
    return fail(FailureKind::Network, std::string(SIGNATURE_FAILED));
  }

  Payload payload;
  for (const auto& [name, value] : data->items()) {
    if (!value.is_string()) return fail(FailureKind::Server, "响应字段格式异常");
    payload.emplace(name, value.get<std::string>());
  }
  if (text_field(payload, contract::MEMBER_OK) != "true") return std::unexpected(refusal_failure(payload, status_code));
  if (status_code < 200 || status_code > 299) return fail(FailureKind::Server, "服务器状态异常 (" + status + ")");
  return payload;
}

std::expected<Payload, Failure> signed_request(std::string_view path, const FormFields& fields) {
  auto client = shared_api_client();
  if (!client) return fail(FailureKind::Local, std::move(client.error()));
  return signed_request(**client, path, fields);
}

}  // namespace kelo
