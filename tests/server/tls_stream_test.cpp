// The front's TLS stream against a real TLS client on loopback: deadlines end
// waits on time, also when they move between operations (the timer is armed
// lazily), a closed stream ends its wait and refuses what follows, and a wait
// for data ends with the data whenever it starts.
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "front/tls_stream.hpp"
#include "service/tls_cert.hpp"

namespace kelo::server {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

std::unique_ptr<SSL_CTX, SslCtxFree> server_context() {
  auto identity = make_self_signed_identity({"127.0.0.1"});
  if (!identity) return nullptr;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  BIO* cert_bio = BIO_new_mem_buf(identity->certificate_pem.data(), static_cast<int>(identity->certificate_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(identity->private_key_pem.data(), static_cast<int>(identity->private_key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  const bool loaded = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx.get(), cert) == 1 &&
                      SSL_CTX_use_PrivateKey(ctx.get(), key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!loaded) return nullptr;
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

struct Step {
  TlsStream::error_code error;
  std::string data;
  Clock::duration took{};
};

TEST(TlsStream, DeadlinesEndWaitsOnTimeAlsoWhenTheyMoveAndCloseEndsEverything) {
  auto ctx = server_context();
  ASSERT_NE(ctx, nullptr);
  net::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::promise<std::vector<Step>> steps_promise;
  auto steps_future = steps_promise.get_future();

  auto serve = [&]() -> net::awaitable<void> {
    constexpr auto tuple = net::as_tuple(net::use_awaitable);
    auto [accept_error, socket] = co_await acceptor.async_accept(tuple);
    std::vector<Step> steps;
    if (accept_error) {
      steps_promise.set_value(steps);
      co_return;
    }
    TlsStream stream(std::move(socket), ctx.get());
    stream.expires_after(5s);
    auto [handshake_error, ignored] = co_await stream.async_handshake(tuple);
    steps.push_back({handshake_error, {}, {}});
    // The client speaks at 600 ms and at 1,800 ms after the handshake.
    const std::chrono::milliseconds deadlines[] = {
        300ms,   // nothing comes: ends at 300 ms
        600ms,   // "x" comes at about 300 ms into it; the timer stays armed for its deadline
        3000ms,  // "y" comes after that earlier deadline passed: the wait goes on
        200ms,   // earlier than the timer is armed for: ends at 200 ms all the same
    };
    for (const auto deadline : deadlines) {
      char buffer[64];
      stream.expires_after(deadline);
      const auto start = Clock::now();
      auto [error, n] = co_await stream.async_read_some(net::buffer(buffer), tuple);
      steps.push_back({error, std::string(buffer, n), Clock::now() - start});
    }
    // Closed while a read waits: the read ends; the next one fails at once.
    stream.expires_after(10s);
    net::steady_timer later(io, 200ms);
    later.async_wait([&stream](const TlsStream::error_code&) { stream.close(); });
    {
      char buffer[64];
      const auto start = Clock::now();
      auto [error, n] = co_await stream.async_read_some(net::buffer(buffer), tuple);
      steps.push_back({error, std::string(buffer, n), Clock::now() - start});
      const auto again = Clock::now();
      auto [after_close, m] = co_await stream.async_read_some(net::buffer(buffer), tuple);
      steps.push_back({after_close, std::string(buffer, m), Clock::now() - again});
    }
    steps_promise.set_value(steps);
  };
  net::co_spawn(io, serve(), net::detached);
  std::thread runner([&io] { io.run(); });

  // The client: plain blocking OpenSSL on a socket of its own.
  std::unique_ptr<SSL_CTX, SslCtxFree> client_ctx(SSL_CTX_new(TLS_client_method()));
  net::io_context client_io;
  tcp::socket client(client_io);
  TlsStream::error_code connect_error;
  client.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), connect_error);
  ASSERT_FALSE(connect_error);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(client_ctx.get()));
  SSL_set_fd(ssl.get(), static_cast<int>(client.native_handle()));
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  const auto connected = Clock::now();
  std::this_thread::sleep_until(connected + 600ms);
  ASSERT_EQ(SSL_write(ssl.get(), "x", 1), 1);
  std::this_thread::sleep_until(connected + 1800ms);
  ASSERT_EQ(SSL_write(ssl.get(), "y", 1), 1);

  ASSERT_EQ(steps_future.wait_for(30s), std::future_status::ready);
  const std::vector<Step> steps = steps_future.get();
  runner.join();
  ASSERT_EQ(steps.size(), 7U);
  EXPECT_FALSE(steps[0].error) << steps[0].error.message();

  EXPECT_EQ(steps[1].error, boost::beast::error::timeout) << steps[1].error.message();
  EXPECT_GE(steps[1].took, 290ms);
  EXPECT_LT(steps[1].took, 1500ms);

  EXPECT_FALSE(steps[2].error) << steps[2].error.message();
  EXPECT_EQ(steps[2].data, "x");

  EXPECT_FALSE(steps[3].error) << steps[3].error.message();
  EXPECT_EQ(steps[3].data, "y");

  EXPECT_EQ(steps[4].error, boost::beast::error::timeout) << steps[4].error.message();
  EXPECT_GE(steps[4].took, 190ms);
  EXPECT_LT(steps[4].took, 1200ms) << "waited for a later deadline the timer was armed for";

  EXPECT_EQ(steps[5].error, net::error::operation_aborted) << steps[5].error.message();
  EXPECT_LT(steps[5].took, 5s);
  EXPECT_EQ(steps[6].error, net::error::operation_aborted) << steps[6].error.message();
  EXPECT_LT(steps[6].took, 100ms);
}

// A wait for the next data needs no promise from its caller: started right
// after the read that emptied the socket or long after it (other handlers
// ran and the data came meanwhile), it ends when there is data, not at its
// deadline.
TEST(TlsStream, AWaitForDataEndsWithTheDataHoweverLongAfterTheLastReadItStarts) {
  auto ctx = server_context();
  ASSERT_NE(ctx, nullptr);
  // As the server's own: a read takes whole records and what follows them,
  // so a read that found less than it asked for left the socket empty.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  net::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::promise<std::vector<Step>> steps_promise;
  auto steps_future = steps_promise.get_future();

  auto serve = [&]() -> net::awaitable<void> {
    constexpr auto tuple = net::as_tuple(net::use_awaitable);
    auto [accept_error, socket] = co_await acceptor.async_accept(tuple);
    std::vector<Step> steps;
    if (accept_error) {
      steps_promise.set_value(steps);
      co_return;
    }
    TlsStream stream(std::move(socket), ctx.get());
    stream.expires_after(5s);
    auto [handshake_error, ignored] = co_await stream.async_handshake(tuple);
    steps.push_back({handshake_error, {}, {}});
    char buffer[64];
    auto [first_error, first] = co_await stream.async_read_some(net::buffer(buffer), tuple);
    steps.push_back({first_error, std::string(buffer, first), {}});
    // Each answer lets the client send its next byte. The first wait starts
    // only after a pause in which that byte arrived; the second at once.
    for (const bool pause : {true, false}) {
      co_await net::async_write(stream, net::buffer("+", 1), tuple);
      if (pause) {
        net::steady_timer meanwhile(io, 300ms);
        co_await meanwhile.async_wait(tuple);
      }
      stream.expires_after(5s);
      const auto start = Clock::now();
      auto [wait_error, n] = co_await stream.async_wait_readable(tuple);
      TlsStream::error_code read_error;
      const std::size_t got = wait_error ? 0 : stream.read_now(net::buffer(buffer), read_error);
      steps.push_back({wait_error ? wait_error : read_error, std::string(buffer, got), Clock::now() - start});
    }
    steps_promise.set_value(steps);
  };
  net::co_spawn(io, serve(), net::detached);
  std::thread runner([&io] { io.run(); });

  std::unique_ptr<SSL_CTX, SslCtxFree> client_ctx(SSL_CTX_new(TLS_client_method()));
  net::io_context client_io;
  tcp::socket client(client_io);
  TlsStream::error_code connect_error;
  client.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), connect_error);
  ASSERT_FALSE(connect_error);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(client_ctx.get()));
  SSL_set_fd(ssl.get(), static_cast<int>(client.native_handle()));
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  ASSERT_EQ(SSL_write(ssl.get(), "a", 1), 1);
  for (const char* next : {"b", "c"}) {
    char answer = 0;
    ASSERT_EQ(SSL_read(ssl.get(), &answer, 1), 1);
    if (*next == 'c') std::this_thread::sleep_for(300ms);  // the server waits already
    ASSERT_EQ(SSL_write(ssl.get(), next, 1), 1);
  }

  ASSERT_EQ(steps_future.wait_for(30s), std::future_status::ready);
  const std::vector<Step> steps = steps_future.get();
  runner.join();
  ASSERT_EQ(steps.size(), 4U);
  EXPECT_FALSE(steps[0].error) << steps[0].error.message();
  EXPECT_EQ(steps[1].data, "a");
  EXPECT_FALSE(steps[2].error) << "the byte that came before the wait: " << steps[2].error.message();
  EXPECT_EQ(steps[2].data, "b");
  EXPECT_FALSE(steps[3].error) << "the byte that came during the wait: " << steps[3].error.message();
  EXPECT_EQ(steps[3].data, "c");
}

}  // namespace
}  // namespace kelo::server
