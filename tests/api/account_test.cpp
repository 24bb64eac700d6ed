// Health check, login and sign-up against the test server: which fields are
// sent, and how each payload is read and checked.
#include <gtest/gtest.h>

#include "api/account.hpp"
#include "api_fixture.hpp"
#include "support/failure_print.hpp"

namespace kelo::test {
namespace {

using nlohmann::json;

class AccountTest : public ApiServerTest {};

const std::string TOKEN = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
constexpr std::string_view MISSING = "登录响应缺少有效票据或版本";

TEST_F(AccountTest, LoginPayloads) {
  struct Row {
    std::string name;
    json data;
    std::expected<LoginResult, std::string> want;
  };
  const auto fails = std::unexpected(std::string(MISSING));
  const std::vector<Row> rows = {
      {"upper-case token kept, items trimmed",
       {{"ok", "true"}, {"token", TOKEN}, {"versions", " 1.21.1 , 1.21.11,\u3000,1.20 "}},
       LoginResult{TOKEN, {"1.21.1", "1.21.11", "1.20"}}},
      {"duplicates kept in order",
       {{"ok", "true"}, {"token", TOKEN}, {"versions", "b,a,b"}},
       LoginResult{TOKEN, {"b", "a", "b"}}},
      {"63-character token", {{"ok", "true"}, {"token", TOKEN.substr(1)}, {"versions", "1.21.1"}}, fails},
      {"65-character token", {{"ok", "true"}, {"token", TOKEN + "a"}, {"versions", "1.21.1"}}, fails},
      {"token with a non-hex character",
       {{"ok", "true"}, {"token", "g" + TOKEN.substr(1)}, {"versions", "1.21.1"}},
       fails},
      {"no token", {{"ok", "true"}, {"versions", "1.21.1"}}, fails},
      {"versions only commas and spaces", {{"ok", "true"}, {"token", TOKEN}, {"versions", " , ,, "}}, fails},
      {"no versions", {{"ok", "true"}, {"token", TOKEN}}, fails},
      {"refused: wrong password",
       {{"ok", "false"}, {"msg", "账号或密码错误"}},
       std::unexpected(std::string("[密码错误] 账号或密码错误"))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    answer("/api/login", signer.signed_reply(row.data, row.data["ok"] == "true" ? 200 : 403));
    const auto got = login(*client, "玩家 1", "p@ss word");
    ASSERT_EQ(got.has_value(), row.want.has_value()) << (got ? "" : got.error().message);
    if (got) {
      EXPECT_EQ(got->token, row.want->token);
      EXPECT_EQ(got->versions, row.want->versions);
    } else {
      EXPECT_EQ(got.error().message, row.want.error());
    }
  }
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().request_line, "POST /authapi/api/login HTTP/1.1");
  EXPECT_EQ(requests.back().body, "username=%E7%8E%A9%E5%AE%B6+1&password=p%40ss+word");
}

TEST_F(AccountTest, HealthCheck) {
  answer("/api/health", signer.signed_reply({{"ok", "true"}, {"name", "Kelo"}, {"versions", " 1.21.1,1.21.11 "}}));
  auto health = health_check(*client);
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->name, "Kelo");
  EXPECT_EQ(health->versions, " 1.21.1,1.21.11 ");  // as sent
  EXPECT_EQ(server.requests().back().body, "");

  answer("/api/health", signer.signed_reply({{"ok", "true"}}));
  health = health_check(*client);
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->name, "");
  EXPECT_EQ(health->versions, "");

  answer("/api/health", signer.signed_reply({{"ok", "true"}}, 503));
  EXPECT_EQ(health_check(*client).error().message, "服务器状态异常 (503)");
}

TEST_F(AccountTest, SignUp) {
  answer("/api/register", signer.signed_reply({{"ok", "true"}, {"msg", "注册成功"}}));
  EXPECT_EQ(sign_up(*client, "new", "secret"), "注册成功");
  EXPECT_EQ(server.requests().back().request_line, "POST /authapi/api/register HTTP/1.1");
  EXPECT_EQ(server.requests().back().body, "username=new&password=secret");

  answer("/api/register", signer.signed_reply({{"ok", "true"}}));
  EXPECT_EQ(sign_up(*client, "new", "secret"), "");

  answer("/api/register", signer.signed_reply({{"ok", "false"}, {"msg", "用户名已被占用"}}, 409));
  EXPECT_EQ(sign_up(*client, "new", "secret"), std::unexpected(Failure{FailureKind::Server, "[错误] 用户名已被占用"}));
}

}  // namespace
}  // namespace kelo::test
