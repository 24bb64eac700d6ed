// The pinned client: creation checks, the one-time creation, the certificate
// pin, TLS versions, waiting times, concurrent use and streamed GETs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api_fixture.hpp"
#include "core/sha256.hpp"
#include "protocol/contract.hpp"
#include "support/failure_print.hpp"
#include "support/read_all.hpp"

namespace kelo::test {
namespace {

using namespace std::chrono_literals;

const std::string PIN(64, 'a');
const std::string KEY(64, 'b');

TEST(MakeApiClient, CreationChecks) {
  struct Row {
    TrustConfig trust;
    std::string want;  // empty: created
  };
  const std::string https_only = "服务器必须使用 HTTPS，不能通过明文连接发送账号凭据";
  const std::string bad_root = "构建信任根无效，请联系维护者重新构建登录器";
  const std::vector<Row> rows = {
      {{"https://127.0.0.1:8443/authapi", PIN, KEY}, ""},
      {{"https://server.example/authapi", " " + std::string(64, 'A') + "\n", KEY}, ""},
      {{"", PIN, KEY}, "服务器地址无效"},
      {{"not a url", PIN, KEY}, "服务器地址无效"},
      {{"http://127.0.0.1:8443/authapi", PIN, KEY}, https_only},
      {{"ftp://127.0.0.1/authapi", PIN, KEY}, https_only},
      {{"https://", PIN, KEY}, https_only},
      {{"https://127.0.0.1/authapi?", PIN, KEY}, https_only},
      {{"https://127.0.0.1/authapi?x=1", PIN, KEY}, https_only},
      {{"https://127.0.0.1/authapi#top", PIN, KEY}, https_only},
      {{"https://user@127.0.0.1/authapi", PIN, KEY}, https_only},
      {{"https://user:secret@127.0.0.1/authapi", PIN, KEY}, https_only},
      {{"https://127.0.0.1/authapi", std::string(63, 'a'), KEY}, "hex 格式错误"},
      {{"https://127.0.0.1/authapi", "zz" + std::string(62, 'a'), KEY}, "hex 解析错误"},
      {{"https://127.0.0.1/authapi", std::string(62, 'a'), KEY}, bad_root},
      {{"https://127.0.0.1/authapi", PIN, std::string(66, 'b')}, bad_root},
      {{"https://127.0.0.1/authapi", PIN, "g" + std::string(63, 'b')}, "hex 解析错误"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.trust.base_url + " " + row.trust.pinned_cert_sha256 + " " + row.trust.server_public_key);
    const auto made = make_api_client(row.trust);
    if (row.want.empty()) {
      ASSERT_TRUE(made) << made.error();
      EXPECT_EQ(client_base_url(**made), row.trust.base_url);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), row.want);
    }
  }
}

TEST(MakeApiClient, OriginIsSchemeHostAndPort) {
  EXPECT_EQ(client_origin(**make_api_client({"https://127.0.0.1:8443/authapi", PIN, KEY})), "https://127.0.0.1:8443");
  EXPECT_EQ(client_origin(**make_api_client({"https://server.example/authapi", PIN, KEY})), "https://server.example");
}

TEST(ApiClientOnce, StoresTheFirstOutcomeForEveryCaller) {
  std::atomic<int> attempts = 0;
  ApiClientOnce failing([&] {
    ++attempts;
    std::this_thread::sleep_for(50ms);  // let the other callers arrive while it runs
    return TrustConfig{attempts == 1 ? "http://127.0.0.1/authapi" : "https://127.0.0.1/authapi", PIN, KEY};
  });
  std::vector<std::thread> threads;
  std::vector<std::string> errors(6);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto got = failing.get();
      errors[i] = got ? "created" : got.error();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failing.get().error(), "服务器必须使用 HTTPS，不能通过明文连接发送账号凭据");
  for (const auto& error : errors) EXPECT_EQ(error, "服务器必须使用 HTTPS，不能通过明文连接发送账号凭据");
  EXPECT_EQ(attempts, 1);

  ApiClientOnce working([] { return TrustConfig{"https://127.0.0.1/authapi", PIN, KEY}; });
  EXPECT_EQ(*working.get(), *working.get());
}

class PinnedClientTest : public ApiServerTest {
 protected:
  PinnedClientTest() { answer("/api/health", signer.signed_reply({{"ok", "true"}, {"name", "N"}})); }

  // A server presenting `certificate`, answering /api/health like the fixture's.
  std::unique_ptr<TlsServer> server_with(const TestCertificate& certificate, bool tls12_only = false) {
    auto other = std::make_unique<TlsServer>(TlsServerOptions{certificate.cert, certificate.key, tls12_only});
    other->reply("POST", "/authapi/api/health", signer.signed_reply({{"ok", "true"}, {"name", "N"}}));
    return other;
  }
};

TEST_F(PinnedClientTest, AnotherCertificateFailsBeforeAnyRequestByte) {
  CertificateOptions options;
  options.name = "stranger";
  const auto stranger = make_test_certificate(dir.path(), options);
  const auto other = server_with(stranger);
  const auto pinned = client_for(trust_for(*other, profile().certificate.sha256));
  const auto got = signed_request(*pinned, "/api/health", {{"password", "secret"}});
  EXPECT_EQ(got, std::unexpected(Failure{FailureKind::Network, "连接服务器失败: cert fingerprint mismatch"}));
  EXPECT_TRUE(other->requests().empty());

  // The same certificate with the same key, re-issued, has another fingerprint.
  options.name = "reissued";
  options.key = profile().certificate.key;
  const auto reissued = make_test_certificate(dir.path(), options);
  const auto third = server_with(reissued);
  EXPECT_EQ(signed_request(*client_for(trust_for(*third, profile().certificate.sha256)), "/api/health", {}),
            std::unexpected(Failure{FailureKind::Network, "连接服务器失败: cert fingerprint mismatch"}));
  EXPECT_TRUE(third->requests().empty());
}

TEST_F(PinnedClientTest, PinnedCertificateIsAcceptedExpiredAndForAnotherHost) {
  CertificateOptions options;
  options.name = "expired";
  options.hosts = {"elsewhere.example"};
  options.expired = true;
  options.key = profile().certificate.key;
  const auto expired = make_test_certificate(dir.path(), options);
  const auto other = server_with(expired);
  const std::string upper_pin = [&] {
    std::string pin = expired.sha256;
    for (char& c : pin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return pin;
  }();
  const auto got = signed_request(*client_for(trust_for(*other, upper_pin)), "/api/health", {});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(text_field(*got, "name"), "N");
}

TEST_F(PinnedClientTest, Tls12OnlyServerIsRefused) {
  const auto other = server_with(profile().certificate, /*tls12_only=*/true);
  const auto got = signed_request(*client_for(trust_for(*other, profile().certificate.sha256)), "/api/health", {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("连接服务器失败: ")) << got.error().message;
  EXPECT_EQ(got.error().kind, FailureKind::Network);
  EXPECT_TRUE(other->requests().empty());
}

TEST_F(PinnedClientTest, ClientsWithDifferentPinsShareNothing) {
  // The first client keeps an idle, verified connection to the server; a
  // second client with another pin must still check the certificate itself.
  ASSERT_TRUE(signed_request(*client, "/api/health", {}));
  const auto wrong = client_for(trust_for(server, std::string(64, '0')));
  EXPECT_EQ(signed_request(*wrong, "/api/health", {}),
            std::unexpected(Failure{FailureKind::Network, "连接服务器失败: cert fingerprint mismatch"}));
  ASSERT_TRUE(signed_request(*client, "/api/health", {}));
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(PinnedClientTest, NoServerListening) {
  std::string origin;
  {
    const auto gone = server_with(profile().certificate);
    origin = gone->origin();
  }
  const auto unreachable = client_for({origin + "/authapi", profile().certificate.sha256, profile().public_key_hex});
  const auto got = signed_request(*unreachable, "/api/health", {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("连接服务器失败: ")) << got.error().message;
  EXPECT_EQ(got.error().kind, FailureKind::Network);
}

TEST_F(PinnedClientTest, WaitsAreForTheHeadAndEachReadNotTheWhole) {
  const auto impatient = client_for(trust_for(server, profile().certificate.sha256), ClientTimeouts{10s, 700ms});

  Reply slow_head = signer.signed_reply({{"ok", "true"}});
  slow_head.stall_before_head = 3s;
  answer("/api/slow-head", slow_head);
  const auto head = signed_request(*impatient, "/api/slow-head", {});
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().message.starts_with("连接服务器失败: ")) << head.error().message;

  Reply stalled_body = signer.signed_reply({{"ok", "true"}});
  stalled_body.stall_after = 10;
  stalled_body.stall_for = 3s;
  answer("/api/stalled-body", stalled_body);
  EXPECT_EQ(signed_request(*impatient, "/api/stalled-body", {}),
            std::unexpected(Failure{FailureKind::Network, "读取服务器响应失败"}));

  // Pieces every 200 ms for about 2 s: slower in total than the wait, but
  // never silent for that long.
  Reply trickle = json_reply(200, signer.envelope({{"ok", "true"}, {"name", "slow"}}));
  trickle.piece_size = 16;
  trickle.piece_delay = 200ms;
  answer("/api/trickle", trickle);
  const auto slow = signed_request(*impatient, "/api/trickle", {});
  ASSERT_TRUE(slow) << slow.error().message;
  EXPECT_EQ(text_field(*slow, "name"), "slow");
}

TEST_F(PinnedClientTest, ConcurrentRequestsFromSeveralThreads) {
  server.handle("POST", "/authapi/api/echo", [&](const RecordedRequest& request) {
    return signer.signed_reply({{"ok", "true"}, {"echo", request.body}});
  });
  constexpr int THREADS = 6;
  constexpr int EACH = 8;
  std::atomic<int> right = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        const std::string value = std::to_string(t) + "-" + std::to_string(i);
        const auto got = signed_request(*client, "/api/echo", {{"v", value}});
        if (got && text_field(*got, "echo") == "v=" + value) ++right;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right, THREADS * EACH);
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(THREADS * EACH));
}

// Streamed GETs.

TEST_F(PinnedClientTest, GetStreamsTheBodyWithHeadersAndStatus) {
  std::string content;
  for (int i = 0; content.size() < (24 << 20); ++i) content += std::to_string(i) + ",";
  server.handle("GET", "/files/data.bin", [&](const RecordedRequest& request) {
    Reply reply;
    reply.status = request.header("Range") ? 206 : 200;
    reply.headers = {{"ETag", "\"v1\""}};
    reply.body = request.header("Range") ? content.substr(10) : content;
    return reply;
  });
  auto stream = http_get(*client, server.origin() + "/files/data.bin", {}, 30s);
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(stream->status(), 200);
  EXPECT_EQ(stream->header("etag"), "\"v1\"");
  EXPECT_FALSE(stream->header("X-Absent"));
  std::string error;
  const std::string body = read_all(*stream, &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(body.size(), content.size());
  EXPECT_EQ(sha256_hex(body), sha256_hex(content));

  auto ranged = http_get(*client, server.origin() + "/files/data.bin", {{"Range", "bytes=10-"}}, 30s);
  ASSERT_TRUE(ranged) << ranged.error();
  EXPECT_EQ(ranged->status(), 206);
  EXPECT_EQ(read_all(*ranged, nullptr, 1 << 20), content.substr(10));
  EXPECT_EQ(server.requests().back().header("Range"), "bytes=10-");
}

TEST_F(PinnedClientTest, GetFailures) {
  // Any status is a response.
  auto missing = http_get(*client, server.origin() + "/files/none", {}, 30s);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status(), 404);

  // Only https is spoken.
  const auto before = server.requests().size();
  const auto plain = http_get(*client, "http://127.0.0.1:" + std::to_string(server.port()) + "/files/none", {}, 30s);
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error(), "");
  EXPECT_EQ(server.requests().size(), before);

  // A body cut short is a read error.
  Reply cut;
  cut.body = std::string(300'000, 'x');
  cut.cut_after = 100'000;
  server.reply("GET", "/files/cut", cut);
  auto stream = http_get(*client, server.origin() + "/files/cut", {}, 30s);
  ASSERT_TRUE(stream) << stream.error();
  std::string error;
  EXPECT_EQ(read_all(*stream, &error).size(), 100'000u);
  EXPECT_NE(error, "");

  // The time limit covers the whole exchange, body included.
  Reply slow;
  slow.body = std::string(4000, 'y');
  slow.piece_size = 100;
  slow.piece_delay = 100ms;
  server.reply("GET", "/files/slow", slow);
  auto limited = http_get(*client, server.origin() + "/files/slow", {}, 1s);
  ASSERT_TRUE(limited) << limited.error();
  error.clear();
  EXPECT_LT(read_all(*limited, &error).size(), 4000u);
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
}

TEST_F(PinnedClientTest, AbandonedStreamLeavesTheClientUsable) {
  Reply big;
  big.body = std::string(8 << 20, 'z');
  server.reply("GET", "/files/big", big);
  {
    auto stream = http_get(*client, server.origin() + "/files/big", {}, 30s);
    ASSERT_TRUE(stream) << stream.error();
    std::vector<std::uint8_t> buffer(1000);
    ASSERT_TRUE(stream->read(buffer));
  }
  ASSERT_TRUE(signed_request(*client, "/api/health", {}));
}

}  // namespace
}  // namespace kelo::test
