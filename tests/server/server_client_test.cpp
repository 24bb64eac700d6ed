// The launcher's own client code (src/api) against the real server: the two
// sides are proven against each other, pinning and signatures included.
#include <gtest/gtest.h>

#include <array>

#include "api/account.hpp"
#include "api/client.hpp"
#include "api/download_request.hpp"
#include "core/ed25519.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "protocol/contract.hpp"
#include "protocol/version.hpp"
#include "server_fixture.hpp"
#include "support/read_all.hpp"

namespace kelo::test {
namespace {

constexpr const char* PASSWORD = "correct horse";
// Sent as installFp by ticket() and expected back unchanged in the prepare answer.
const std::string FP(64, 'f');

class ServerLauncherClient : public ServerTest {
 public:
  // The order matters: the releases are in the data directory before the server starts, and
  // trust() works only after start(), because base_url() reads the port from the running server.
  void SetUp() override {
    publish_demo_releases();
    server::ServeOptions options;
    // The refusal test moves the clock by exactly 300 and expects expiry, so a token aged 300 is
    // already too old.
    options.token_ttl = 300;
    start(options);
    api = make(trust());
  }

  // What a launcher built from this data directory's profile.json trusts,
  // pointed at the port the server got.
  [[nodiscard]] TrustConfig trust() const {
    return {base_url(), profile.pinned_cert_sha256, profile.server_public_key};
  }
  static std::shared_ptr<ApiClient> make(const TrustConfig& config) {
    auto made = make_api_client(config);
    // Fatal assertions cannot be used in a method that returns a value, so a failure is recorded
    // and null comes back.
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return made ? *made : nullptr;
  }

  std::expected<Payload, std::string> ticket(const std::string& token, const std::string& version) {
    auto got = signed_request(
        *api, contract::PATH_DOWNLOAD_PREPARE,
        {{"token", token}, {"version", version}, {"launcher", std::string(kelo::LAUNCHER_VERSION)}, {"installFp", FP}});
    if (!got) return std::unexpected(std::move(got.error().message));
    return std::move(*got);
  }

  // Reads a whole body through the launcher's stream.
  static std::string read_all(HttpStream& body) {
    std::string error;
    std::string out = test::read_all(body, &error, 65536);
    EXPECT_EQ(error, "");
    return out;
  }

  std::shared_ptr<ApiClient> api;
};

TEST_F(ServerLauncherClient, SignUpLoginAndHealth) {
  auto signed_up = sign_up(*api, "steve", PASSWORD);
  ASSERT_TRUE(signed_up) << signed_up.error().message;
  EXPECT_EQ(*signed_up, "注册成功，请登录");
  auto again = sign_up(*api, "steve", PASSWORD);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "[错误] 该账号已被注册");

  auto logged_in = kelo::login(*api, "steve", PASSWORD);
  ASSERT_TRUE(logged_in) << logged_in.error().message;
  EXPECT_EQ(logged_in->token.size(), 64U);
  EXPECT_EQ(logged_in->versions, (std::vector<std::string>{"1.21.11", "1.21.1"}));

  auto health = health_check(*api);
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->name, "Kelo");
  EXPECT_EQ(health->versions, "1.21.11,1.21.1");
}

TEST_F(ServerLauncherClient, RefusalsReachTheLauncherWithTheRightTag) {
  ASSERT_TRUE(sign_up(*api, "steve", PASSWORD));
  ASSERT_TRUE(sign_up(*api, "alex_01", PASSWORD));
  const std::string used = kelo::login(*api, "steve", PASSWORD)->token;
  ASSERT_TRUE(ticket(used, "1.21.11"));
  const std::string stale = kelo::login(*api, "steve", PASSWORD)->token;
  advance_clock(300);

  EXPECT_EQ(kelo::login(*api, "steve", "wrong").error().message, "[密码错误] 账号或密码错误");
  EXPECT_EQ(sign_up(*api, "x", PASSWORD).error().message, "[错误] 账号须为 3-16 位字母、数字或下划线");
  EXPECT_EQ(ticket(used, "1.21.11").error(), "[会话] 登录票据无效或已使用，请重新登录");
  EXPECT_EQ(ticket(stale, "1.21.11").error(), "[会话] 登录票据已过期，请重新登录");
  for (int i = 0; i < 4; ++i) (void)kelo::login(*api, "alex_01", "wrong");
  EXPECT_EQ(kelo::login(*api, "alex_01", "wrong").error().message,
            "[限流] 登录失败次数过多，账号已锁定，请 15 分钟后再试");
  ASSERT_EQ(open_storage()->set_banned("steve", true), true);
  EXPECT_EQ(kelo::login(*api, "steve", PASSWORD).error().message, "[封禁] 该账号已被封禁，请联系管理员");
}

TEST_F(ServerLauncherClient, ATicketDownloadsAndResumesThroughTheLauncherRequest) {
  ASSERT_TRUE(sign_up(*api, "steve", PASSWORD));
  auto first = ticket(kelo::login(*api, "steve", PASSWORD)->token, "1.21.11");
  ASSERT_TRUE(first) << first.error();
  const std::string& jar = published.at("1.21.11").jar;
  EXPECT_EQ(text_field(*first, "sha256"), sha256_hex(std::string_view(jar)));
  EXPECT_EQ(text_field(*first, "installFp"), FP);

  auto url = download_url(*api, text_field(*first, "dl"));
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, base_url() + "/api/download?dl=" + text_field(*first, "dl"));

  auto whole = request_download(*api, text_field(*first, "dl"), 0);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->status, 200);
  const std::string body = read_all(whole->body);
  EXPECT_TRUE(body == jar);

  // The second attempt carries a new ticket and resumes at an offset.
  auto second = ticket(kelo::login(*api, "steve", PASSWORD)->token, "1.21.11");
  ASSERT_TRUE(second) << second.error();
  // Skips bytes 0 to 499,999, so the answer is partial content with the remaining 700,000 of
  // 1,200,000 bytes.
  auto rest = request_download(*api, text_field(*second, "dl"), 500'000);
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(rest->status, 206);
  // Equal validators across two tickets show that a part kept from the first attempt can be
  // continued with the second.
  EXPECT_EQ(rest->etag, whole->etag);
  EXPECT_EQ(rest->last_modified, whole->last_modified);
  EXPECT_TRUE(read_all(rest->body) == jar.substr(500'000));

  auto component = request_download(*api, text_field(*second, "dllDl"), 0);
  ASSERT_TRUE(component) << component.error();
  EXPECT_TRUE(read_all(component->body) == *published.at("1.21.11").dll);

  EXPECT_EQ(request_download(*api, std::string(64, 'a'), 0).error(), "下载失败: HTTP 403");
  // 1,800 seconds after the prepare, the dl that served the resumed part gets the same 403 text as
  // an unknown one.
  advance_clock(30 * 60);
  EXPECT_EQ(request_download(*api, text_field(*second, "dl"), 0).error(), "下载失败: HTTP 403");
}

TEST_F(ServerLauncherClient, FontFilesMatchTheProfileTheLauncherIsBuiltWith) {
  // FONT_PATHS and profile.fonts are matched by index, so both must keep the same order.
  for (std::size_t i = 0; i < contract::FONT_PATHS.size(); ++i) {
    SCOPED_TRACE(std::string(contract::FONT_PATHS[i].file));
    auto response = http_get(*api, client_origin(*api) + std::string(contract::FONT_PATHS[i].server_path), {},
                             std::chrono::seconds(60));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status(), 200);
    const std::string body = read_all(*response);
    EXPECT_EQ(body.size(), profile.fonts[i].size);
    EXPECT_EQ(sha256_hex(std::string_view(body)), profile.fonts[i].sha256);
  }
}

TEST_F(ServerLauncherClient, AnotherCertificateOrKeyIsRefused) {
  TrustConfig other_pin = trust();
  other_pin.pinned_cert_sha256 = std::string(64, '0');
  auto pinned = health_check(*make(other_pin));
  ASSERT_FALSE(pinned);
  EXPECT_TRUE(pinned.error().message.starts_with("连接服务器失败: ")) << pinned.error().message;

  TrustConfig other_key = trust();
  // A valid key, but not this server's.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  other_key.server_public_key = to_hex(ed25519_keypair_from_seed(seed).public_key);
  auto signed_by_other = health_check(*make(other_key));
  ASSERT_FALSE(signed_by_other);
  EXPECT_EQ(signed_by_other.error().message, "响应签名校验失败：连接可能被劫持");
}

}  // namespace
}  // namespace kelo::test
