// Signed requests against a real TLS peer: what is sent, and every check made
// on the answer (size, JSON form, envelope, signature, member types, refusal,
// status), in order.
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "core/text.hpp"
#include "protocol/contract.hpp"
#include "support/failure_print.hpp"

namespace kelo::test {
namespace {

using nlohmann::json;

TEST(FormUrlencode, Cases) {
  struct Row {
    FormFields fields;
    std::string want;
  };
  const std::vector<Row> rows = {
      {{}, ""},
      {{{"a", ""}}, "a="},
      {{{"username", "a b"}, {"password", "p&q=r+s"}}, "username=a+b&password=p%26q%3Dr%2Bs"},
      {{{"k", "*-._~!'()"}}, "k=*-._%7E%21%27%28%29"},
      {{{"名", "密码"}}, "%E5%90%8D=%E5%AF%86%E7%A0%81"},
      {{{"n", std::string("\0\n", 2)}}, "n=%00%0A"},
  };
  for (const auto& row : rows) EXPECT_EQ(form_urlencode(row.fields).view(), row.want);
}

class SignedRequestTest : public ApiServerTest {};

TEST_F(SignedRequestTest, SendsTheFieldsAsAFormAndReturnsTheVerifiedPayload) {
  answer("/api/login", signer.signed_reply({{"ok", "true"}, {"token", "t"}, {"versions", "1.21.1"}}));
  const auto payload = signed_request(*client, "/api/login", {{"username", "a b"}, {"password", "密&码"}});
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_EQ(*payload, (Payload{{"ok", "true"}, {"token", "t"}, {"versions", "1.21.1"}}));
  EXPECT_EQ(text_field(*payload, "token"), "t");
  EXPECT_EQ(text_field(*payload, "absent"), "");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.request_line, "POST /authapi/api/login HTTP/1.1");
  EXPECT_EQ(request.body, "username=a+b&password=%E5%AF%86%26%E7%A0%81");
  EXPECT_EQ(request.header_count("Content-Type"), 1u);
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(request.header("User-Agent"));
  // HTTP/1.1 only: "h2" is never offered, so a server cannot choose it.
  EXPECT_EQ(server.alpn_offers(), (std::vector<std::vector<std::string>>{{"http/1.1"}}));
}

TEST_F(SignedRequestTest, NoFieldsSendAnEmptyFormBody) {
  answer("/api/health", signer.signed_reply({{"ok", "true"}}));
  ASSERT_TRUE(signed_request(*client, "/api/health", {}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "");
  // An empty form is still a POST with an explicit length of 0 and the form content type, not a
  // request without a body header.
  EXPECT_EQ(requests[0].header("Content-Length"), "0");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
}

std::string upper(std::string text) {
  for (char& c : text) {
    // Shifts ASCII lower-case letters only, so the digits of a hex signature stay as they are: 'c'
    // - 'a' + 'A' is 'C'.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string padded_to(std::string text, std::size_t size) {
  // Spaces after a JSON value are plain white space, so padding changes the size of an answer
  // without touching its meaning or its signature. A text longer than size would be cut instead.
  text.resize(size, ' ');
  return text;
}

TEST_F(SignedRequestTest, AnswerChecks) {
  const json accepted = {{"ok", "true"}, {"name", "N"}};
  const std::string sig = signer.sign_hex(accepted);
  const TestSigner stranger(std::string(64, '7'));
  struct Row {
    std::string name;
    Reply reply;
    std::expected<Payload, Failure> want;
  };
  const Payload accepted_payload{{"ok", "true"}, {"name", "N"}};
  Reply chunked_too_large = json_reply(200, padded_to(signer.envelope(accepted), 65'537));
  chunked_too_large.chunked = true;
  Reply cut_short = signer.signed_reply(accepted);
  cut_short.declared_length = cut_short.body.size() + 10;
  Reply redirect = signer.signed_reply(accepted, 302);
  redirect.headers.emplace_back("Location", "/authapi/api/elsewhere");

  const std::vector<Row> rows = {
      {"accepted", signer.signed_reply(accepted), accepted_payload},
      {"upper-case signature with white space",
       json_reply(200, json{{"data", accepted}, {"sig", " \t" + upper(sig) + "\n"}}.dump()), accepted_payload},
      {"other top-level members ignored",
       json_reply(200, json{{"data", accepted}, {"sig", sig}, {"extra", {1, 2}}}.dump()), accepted_payload},
      {"exactly 65,536 bytes", json_reply(200, padded_to(signer.envelope(accepted), 65'536)), accepted_payload},
      {"65,537 bytes", json_reply(200, padded_to(signer.envelope(accepted), 65'537)),
       std::unexpected(Failure{FailureKind::Network, "服务器响应过大"})},
      {"65,537 bytes chunked", chunked_too_large, std::unexpected(Failure{FailureKind::Network, "服务器响应过大"})},
      {"4 MiB", json_reply(200, std::string(4 << 20, ' ')),
       std::unexpected(Failure{FailureKind::Network, "服务器响应过大"})},
      {"connection closed inside the body", cut_short,
       std::unexpected(Failure{FailureKind::Network, "读取服务器响应失败"})},
      {"unsigned error page", json_reply(502, "<html>bad gateway</html>"),
       std::unexpected(Failure{FailureKind::Network, "响应格式异常 (502)"})},
      {"empty body", json_reply(200, ""), std::unexpected(Failure{FailureKind::Network, "响应格式异常 (200)"})},
      {"text after the JSON value", json_reply(200, signer.envelope(accepted) + " x"),
       std::unexpected(Failure{FailureKind::Network, "响应格式异常 (200)"})},
      {"not an object", json_reply(200, "[1,2]"), std::unexpected(Failure{FailureKind::Network, "响应不完整 (200)"})},
      {"data not an object", json_reply(200, json{{"data", "x"}, {"sig", sig}}.dump()),
       std::unexpected(Failure{FailureKind::Network, "响应不完整 (200)"})},
      {"sig missing", json_reply(403, json{{"data", {{"ok", "false"}, {"msg", "密码错误"}}}}.dump()),
       std::unexpected(Failure{FailureKind::Network, "响应不完整 (403)"})},
      {"sig not a string", json_reply(200, json{{"data", accepted}, {"sig", 5}}.dump()),
       std::unexpected(Failure{FailureKind::Network, "响应不完整 (200)"})},
      {"63-byte signature", json_reply(200, json{{"data", accepted}, {"sig", sig.substr(0, 126)}}.dump()),
       std::unexpected(Failure{FailureKind::Network, "响应签名校验失败：连接可能被劫持"})},
      {"signature not hex", json_reply(200, json{{"data", accepted}, {"sig", "zz" + sig.substr(2)}}.dump()),
       std::unexpected(Failure{FailureKind::Network, "响应签名校验失败：连接可能被劫持"})},
      {"signed by another key", stranger.signed_reply(accepted),
       std::unexpected(Failure{FailureKind::Network, "响应签名校验失败：连接可能被劫持"})},
      {"payload changed after signing",
       json_reply(200, json{{"data", {{"ok", "true"}, {"name", "M"}}}, {"sig", sig}}.dump()),
       std::unexpected(Failure{FailureKind::Network, "响应签名校验失败：连接可能被劫持"})},
      {"signed number member", signer.signed_reply({{"ok", "true"}, {"size", 1024}}),
       std::unexpected(Failure{FailureKind::Server, "响应字段格式异常"})},
      {"ok with a capital T", signer.signed_reply({{"ok", "True"}}),
       std::unexpected(Failure{FailureKind::Server, "[错误] 服务器拒绝请求 (HTTP 200)"})},
      {"ok as 1", signer.signed_reply({{"ok", "1"}, {"reason", "账号已被封禁"}}),
       std::unexpected(Failure{FailureKind::Server, "[封禁] 账号已被封禁"})},
      {"signed refusal with 403", signer.signed_reply({{"ok", "false"}, {"msg", "账号或密码错误"}}, 403),
       std::unexpected(Failure{FailureKind::Server, "[密码错误] 账号或密码错误"})},
      {"accepted but 302, not followed", redirect,
       std::unexpected(Failure{FailureKind::Server, "服务器状态异常 (302)"})},
      {"accepted but 500", signer.signed_reply(accepted, 500),
       std::unexpected(Failure{FailureKind::Server, "服务器状态异常 (500)"})},
  };
  server.reply("POST", "/authapi/api/elsewhere", signer.signed_reply(accepted));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.clear_requests();
    answer("/api/check", row.reply);
    const auto got = signed_request(*client, "/api/check", {{"a", "b"}});
    EXPECT_EQ(got, row.want);
    EXPECT_EQ(server.requests().size(), 1u);  // nothing retried, no redirect followed
  }
}

}  // namespace
}  // namespace kelo::test
