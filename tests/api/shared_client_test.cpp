// The process-wide client, built from the test profile's constants, against
// a server on the port those constants name.
#include <gtest/gtest.h>

#include <thread>

#include "api/account.hpp"
#include "api/download_request.hpp"
#include "api_fixture.hpp"
#include "core/trust.hpp"

namespace kelo::test {
namespace {

TEST(SharedApiClient, CreatedOnceAndUsedByTheOverloads) {
  std::vector<std::shared_ptr<ApiClient>> seen(6);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&slot] {
      if (auto got = shared_api_client()) slot = *got;
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_NE(seen[0], nullptr);
  for (const auto& client : seen) EXPECT_EQ(client, seen[0]);
  EXPECT_EQ(client_base_url(*seen[0]), builtin_trust().server_base_url);

  TlsServer server({profile().certificate.cert, profile().certificate.key, false, KELO_TEST_PORT});
  const TestSigner signer = TestSigner::from_file(profile().signing_key);
  const std::string token(64, 'a');
  server.reply("POST", "/authapi/api/login",
               signer.signed_reply({{"ok", "true"}, {"token", token}, {"versions", "1.21.1"}}));
  server.reply("POST", "/authapi/api/health", signer.signed_reply({{"ok", "true"}, {"name", "Kelo"}}));
  server.reply("POST", "/authapi/api/register", signer.signed_reply({{"ok", "true"}, {"msg", "好"}}));
  Reply file;
  file.body = "file";
  server.reply("GET", "/authapi/api/download", file);

  const auto logged_in = login("u", "p");
  ASSERT_TRUE(logged_in) << logged_in.error().message;
  EXPECT_EQ(logged_in->token, token);
  EXPECT_EQ(health_check()->name, "Kelo");
  EXPECT_EQ(sign_up("u", "p"), "好");
  EXPECT_EQ(signed_request("/api/health", {})->at("name"), "Kelo");
  EXPECT_EQ(download_url(token), std::string(builtin_trust().server_base_url) + "/api/download?dl=" + token);
  auto download = request_download(token, 0);
  ASSERT_TRUE(download) << download.error();
  EXPECT_EQ(download->status, 200);
}

}  // namespace
}  // namespace kelo::test
