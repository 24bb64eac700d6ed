// Inside the pinned client: the client record, its pool of libcurl handles and
// one HTTP exchange driven from the calling thread. Only src/api uses this.
//
// Every easy handle has a multi handle of its own, which keeps that handle's
// idle connections; TLS sessions are cached per easy handle. A pool belongs to
// one client and all its handles carry the client's pin, so a connection or
// session that was checked against one pin is never used under another.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/secret.hpp"

#include "api/client.hpp"

namespace kelo::api_detail {

// One easy handle with its own multi handle.
struct CurlHandles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string pin;            // the pinned certificate digest, as configured
  bool pin_mismatch = false;  // set by the verifier when a certificate was refused

  CurlHandles() = default;
  CurlHandles(const CurlHandles&) = delete;
  CurlHandles& operator=(const CurlHandles&) = delete;
  ~CurlHandles();
};

class HandlePool {
 public:
  HandlePool(std::string pin, ClientTimeouts timeouts) : pin_(std::move(pin)), timeouts_(timeouts) {}

  // An idle handle pair, or a new one; the error is libcurl's description.
  [[nodiscard]] std::expected<std::unique_ptr<CurlHandles>, std::string> take();
  void give_back(std::unique_ptr<CurlHandles> handles);
  [[nodiscard]] const ClientTimeouts& timeouts() const { return timeouts_; }

 private:
  std::string pin_;
  ClientTimeouts timeouts_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<CurlHandles>> idle_;
};

}  // namespace kelo::api_detail

namespace kelo {

class ApiClient {
 public:
  TrustConfig trust;
  std::string origin;                    // https://host[:port]
  std::vector<std::uint8_t> public_key;  // 32 bytes
  std::shared_ptr<api_detail::HandlePool> pool;
};

}  // namespace kelo

namespace kelo::api_detail {

struct Request {
  std::string url;
  bool post = false;
  SecretText body;                                           // POST only (may carry a password)
  std::vector<std::pair<std::string, std::string>> headers;  // sent as "Name: value"
  std::chrono::milliseconds time_limit{0};                   // whole exchange; 0: none
  std::size_t body_limit = 0;  // keep at most this many body bytes and abort past it; 0: stream
};

// One exchange. The body is collected into `body`: up to `body_limit` bytes
// for a bounded request, or as a buffer that the reader drains (the transfer
// pauses while the buffer is full).
class Transfer {
 public:
  Transfer(std::shared_ptr<HandlePool> pool, std::unique_ptr<CurlHandles> handles);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // Sets the handle up and starts the exchange; the error is libcurl's description.
  [[nodiscard]] std::expected<void, std::string> start(Request request);

  // Runs the exchange until the response head is complete or it ends.
  void wait_for_head();
  // Runs the exchange to its end.
  void wait_for_end();
  // Moves up to `size` buffered body bytes out, running the exchange until
  // some are there or it ends. 0 at the end or on failure (see failed()).
  std::size_t read_body(std::uint8_t* out, std::size_t size);

  [[nodiscard]] bool head_complete() const { return head_complete_; }
  [[nodiscard]] bool ended() const { return ended_; }
  [[nodiscard]] bool failed() const { return ended_ && result_ != CURLE_OK; }
  [[nodiscard]] bool over_limit() const { return over_limit_; }
  [[nodiscard]] long status() const { return status_; }
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  [[nodiscard]] const std::string& body() const { return body_; }
  // What went wrong, in the HTTP client's words.
  [[nodiscard]] std::string failure() const;

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  void run_until(const std::function<bool()>& done);
  void finish(CURLcode result);
  [[nodiscard]] std::size_t buffered() const { return body_.size() - body_head_; }

  std::shared_ptr<HandlePool> pool_;
  std::unique_ptr<CurlHandles> handles_;
  curl_slist* header_list_ = nullptr;
  Request request_;
  bool attached_ = false;
  bool discard_ = false;  // a handle that could not be set up is not pooled again
  std::chrono::steady_clock::time_point last_activity_;
  std::chrono::steady_clock::time_point head_deadline_;  // the response head must be complete by then
  std::size_t head_bytes_ = 0;

  long status_ = 0;
  bool head_complete_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::size_t body_head_ = 0;  // bytes of body_ already read out (streaming)
  bool paused_ = false;
  bool over_limit_ = false;

  bool ended_ = false;
  CURLcode result_ = CURLE_OK;
  std::string stalled_;  // our own timeout description
  char error_[CURL_ERROR_SIZE] = {};
};

}  // namespace kelo::api_detail
