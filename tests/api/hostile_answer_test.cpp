// Answers a hostile or broken server may send: JSON nested deep enough to
// exhaust a small thread stack, response heads that trickle in line by line
// or never end. The client must refuse each with its usual message and return.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "api/download_request.hpp"
#include "api_fixture.hpp"
#include "raw_tls_peer.hpp"
#include "support/failure_print.hpp"

namespace kelo::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TrustConfig trust_for_peer(const RawTlsPeer& peer) {
  return TrustConfig{peer.origin() + "/authapi", profile().certificate.sha256, profile().public_key_hex};
}

// Runs `work` on a thread with a 1 MiB stack, the size of a Windows main
// thread and of many worker threads.
void on_small_stack(std::function<void()> work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 1 << 20), 0);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attributes,
      [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
      },
      &work);
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(started, 0);
  pthread_join(thread, nullptr);
}

std::string arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

class HostileAnswerTest : public ApiServerTest {};

TEST_F(HostileAnswerTest, DeepNestingIsMalformedBeforeAnyRecursiveStep) {
  struct Row {
    std::string name;
    std::string body;
    std::string want;
  };
  // The envelope and `data` are two levels; the member's arrays the rest.
  const std::vector<Row> rows = {
      {"unsigned, 30,000 levels in under 64 KiB",
       R"({"sig":")" + std::string(128, '0') + R"(","data":{"x":)" + arrays(30'000) + "}}", "响应格式异常 (200)"},
      {"signed, 32 levels in all: verified, then refused for its member type",
       R"({"sig":")" + signer.sign_hex({{"ok", "true"}, {"x", json::parse(arrays(30))}}) +
           R"(","data":{"ok":"true","x":)" + arrays(30) + "}}",
       "响应字段格式异常"},
      {"signed, 33 levels in all", signer.envelope({{"ok", "true"}, {"x", json::parse(arrays(31))}}),
       "响应格式异常 (200)"},
  };
  for (const auto& row : rows) {
    ASSERT_LE(row.body.size(), 65'536u) << row.name;
    answer("/api/deep", json_reply(200, row.body));
    std::expected<Payload, Failure> got;
    on_small_stack([&] { got = signed_request(*client, "/api/deep", {}); });
    ASSERT_FALSE(got) << row.name;
    EXPECT_EQ(got.error().message, row.want) << row.name;
  }
}

// An envelope the client would accept, as a raw HTTP/1.1 answer.
std::string accepted_body(const TestSigner& signer) { return signer.envelope({{"ok", "true"}, {"name", "N"}}); }

TEST_F(HostileAnswerTest, ResponseHeadHasOneDeadlineFromTheRequest) {
  // One header line every 250 ms, for far longer than the 1 s deadline: each
  // line alone comes well within the wait for a read.
  const std::string body = accepted_body(signer);
  RawTlsPeer peer(profile().certificate.cert, profile().certificate.key, [&](const std::string&) {
    RawScript script;
    script.steps.push_back({"HTTP/1.1 200 OK\r\n", 250ms});
    for (int i = 0; i < 400; ++i) script.steps.push_back({"X-Line-" + std::to_string(i) + ": x\r\n", 250ms});
    script.steps.push_back({"Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, 0ms});
    return script;
  });
  const auto impatient = client_for(trust_for_peer(peer), {10s, 1s});
  const std::string timed_out = "Operation timed out: no complete response head within 1000 milliseconds";

  EXPECT_EQ(signed_request(*impatient, "/api/health", {}),
            std::unexpected(Failure{FailureKind::Network, "连接服务器失败: " + timed_out}));
  const auto download = request_download(*impatient, std::string(64, 'a'), 0);
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error(), "下载失败: " + timed_out);
}

TEST_F(HostileAnswerTest, EndlessHeadsAreCutOff) {
  struct Row {
    std::string name;
    std::string head_start;
    std::string repeated;
  };
  const std::vector<Row> rows = {
      {"header flood", "HTTP/1.1 200 OK\r\n", "X-Flood: " + std::string(1000, 'f') + "\r\n"},
      {"interim heads without end", "", "HTTP/1.1 100 Continue\r\nX-A: b\r\n\r\n"},
  };
  for (const auto& row : rows) {
    RawTlsPeer peer(profile().certificate.cert, profile().certificate.key, [&](const std::string&) {
      RawScript script;
      script.steps.push_back({row.head_start});
      std::string piece;
      while (piece.size() < 16 * 1024) piece += row.repeated;
      for (int i = 0; i < 64; ++i) script.steps.push_back({piece});  // 1 MiB
      script.steps.push_back({"\r\n"});
      return script;
    });
    const auto flooded = client_for(trust_for_peer(peer));
    EXPECT_EQ(signed_request(*flooded, "/api/health", {}),
              std::unexpected(Failure{FailureKind::Network, "连接服务器失败: response head larger than 262144 bytes"}))
        << row.name;
  }
}

}  // namespace
}  // namespace kelo::test
