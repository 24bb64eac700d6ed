// A test account server: the programmable TLS peer with the test profile's
// certificate and signing key, and a client pinned to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/client.hpp"
#include "support/process.hpp"
#include "support/tls_server.hpp"

namespace kelo::test {

inline const TestProfile& profile() {
  static const TestProfile made = test_profile();
  return made;
}

inline TrustConfig trust_for(const TlsServer& server, const std::string& pin) {
  return TrustConfig{server.origin() + "/authapi", pin, profile().public_key_hex};
}

inline std::shared_ptr<ApiClient> client_for(const TrustConfig& trust, const ClientTimeouts& timeouts = {}) {
  auto client = make_api_client(trust, timeouts);
  if (!client) throw std::runtime_error("make_api_client: " + client.error());
  return *client;
}

inline Reply json_reply(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

class ApiServerTest : public ::testing::Test {
 protected:
  ApiServerTest()
      : signer(TestSigner::from_file(profile().signing_key)),
        server({profile().certificate.cert, profile().certificate.key}),
        client(client_for(trust_for(server, profile().certificate.sha256))) {}

  // Answers POSTs to base URL + path.
  void answer(const std::string& path, Reply reply) { server.reply("POST", "/authapi" + path, std::move(reply)); }

  TempDir dir;
  TestSigner signer;
  TlsServer server;
  std::shared_ptr<ApiClient> client;
};

}  // namespace kelo::test
