// One HTTP exchange on a pooled handle, driven from the calling thread through
// the handle's own multi handle, and the pinned certificate check.
//
// The pin: OpenSSL's whole chain verification is replaced by a callback that
// accepts exactly the leaf certificate whose DER SHA-256 equals the pin; no
// authority, chain, name, validity period or revocation is looked at. It runs
// during the handshake, so a refused server never receives a request byte.
// Only TLS 1.3 is offered, and only "http/1.1" in ALPN: the client speaks
// HTTP/1.1 alone and must not let a server choose h2.
#include "api/transfer.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "core/sha256.hpp"
#include "core/text.hpp"

namespace kelo::api_detail {

namespace {

// The most bytes of response heads (interim ones included) taken from a server.
constexpr std::size_t MAX_HEAD_BYTES = 256 * 1024;
// A streaming transfer pauses while this much body is waiting to be read.
constexpr std::size_t PAUSE_AT = 1024 * 1024;
constexpr long STREAM_BUFFER_SIZE = 128 * 1024;

int verify_pinned_leaf(X509_STORE_CTX* store, void* arg) {
  auto* handles = static_cast<CurlHandles*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  bool match = false;
  if (leaf != nullptr) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(leaf, &der);
    if (length > 0) {
      match =
          digest_equal(sha256_hex(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length))), handles->pin);
      OPENSSL_free(der);
    }
  }
  if (match) return 1;
  handles->pin_mismatch = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

CURLcode install_verifier(CURL*, void* ssl_ctx, void* handles) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), verify_pinned_leaf, handles);
  return CURLE_OK;
}

// Sets options and keeps the first failure.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  template <typename T>
  void set(CURLoption option, T value) {
    if (result_ == CURLE_OK) result_ = curl_easy_setopt(easy_, option, value);
  }
  [[nodiscard]] CURLcode result() const { return result_; }

 private:
  CURL* easy_;
  CURLcode result_ = CURLE_OK;
};

std::string_view trim_header_space(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

Transfer::Transfer(std::shared_ptr<HandlePool> pool, std::unique_ptr<CurlHandles> handles)
    : pool_(std::move(pool)), handles_(std::move(handles)) {}

Transfer::~Transfer() {
  if (attached_) curl_multi_remove_handle(handles_->multi, handles_->easy);
  if (handles_ && !discard_) pool_->give_back(std::move(handles_));
  curl_slist_free_all(header_list_);
}

std::expected<void, std::string> Transfer::start(Request request) {
  request_ = std::move(request);
  CURL* easy = handles_->easy;
  curl_easy_reset(easy);
  handles_->pin_mismatch = false;
  error_[0] = '\0';
  const ClientTimeouts& timeouts = pool_->timeouts();

  Options options(easy);
  options.set(CURLOPT_ERRORBUFFER, error_);
  options.set(CURLOPT_URL, request_.url.c_str());
  options.set(CURLOPT_PROTOCOLS_STR, "https");
  options.set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  options.set(CURLOPT_FOLLOWLOCATION, 0L);
  options.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  options.set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
  options.set(CURLOPT_SSL_VERIFYPEER, 1L);  // makes OpenSSL run the pin check
  options.set(CURLOPT_SSL_VERIFYHOST, 0L);
  options.set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  options.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  options.set(CURLOPT_SSL_CTX_FUNCTION, &install_verifier);
  options.set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(handles_.get()));
  options.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  options.set(CURLOPT_TIMEOUT_MS, static_cast<long>(request_.time_limit.count()));
  options.set(CURLOPT_NOSIGNAL, 1L);
  options.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  options.set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  options.set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  options.set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  options.set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  if (request_.body_limit == 0) {
    // Only a hint for speed: libcurl refuses it while the handle still holds
    // the buffer of an earlier failed transfer, and then keeps its default.
    [[maybe_unused]] const CURLcode hint = curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, STREAM_BUFFER_SIZE);
  }

  curl_slist_free_all(header_list_);
  header_list_ = nullptr;
  for (const auto& [name, value] : request_.headers) {
    const std::string line = name + ": " + value;
    curl_slist* appended = curl_slist_append(header_list_, line.c_str());
    if (appended == nullptr) return std::unexpected(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
    header_list_ = appended;
  }
  if (header_list_ != nullptr) options.set(CURLOPT_HTTPHEADER, header_list_);
  if (request_.post) {
    options.set(CURLOPT_POST, 1L);
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    options.set(CURLOPT_POSTFIELDS, request_.body.view().data());
  } else {
    options.set(CURLOPT_HTTPGET, 1L);
  }
  if (options.result() != CURLE_OK) {
    discard_ = true;
    return std::unexpected(std::string(curl_easy_strerror(options.result())));
  }

  if (const CURLMcode added = curl_multi_add_handle(handles_->multi, easy); added != CURLM_OK) {
    discard_ = true;
    return std::unexpected(std::string(curl_multi_strerror(added)));
  }
  attached_ = true;
  last_activity_ = std::chrono::steady_clock::now();
  head_deadline_ = last_activity_ + timeouts.response;
  return {};
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  transfer->last_activity_ = std::chrono::steady_clock::now();
  transfer->head_bytes_ += length;
  if (transfer->head_bytes_ > MAX_HEAD_BYTES) {
    transfer->stalled_ = "response head larger than " + std::to_string(MAX_HEAD_BYTES) + " bytes";
    return 0;  // stops the transfer
  }
  if (line.starts_with("HTTP/")) {  // a new response head (after an interim 1xx one)
    transfer->headers_.clear();
    transfer->head_complete_ = false;
    return length;
  }
  if (trim_header_space(line).empty()) {
    long status = 0;
    curl_easy_getinfo(transfer->handles_->easy, CURLINFO_RESPONSE_CODE, &status);
    transfer->status_ = status;
    if (status >= 200) transfer->head_complete_ = true;
    return length;
  }
  if (const auto colon = line.find(':'); colon != std::string_view::npos && !transfer->head_complete_) {
    transfer->headers_.emplace_back(std::string(trim_header_space(line.substr(0, colon))),
                                    std::string(trim_header_space(line.substr(colon + 1))));
  }
  return length;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  transfer->last_activity_ = std::chrono::steady_clock::now();
  std::string& body = transfer->body_;
  if (const std::size_t limit = transfer->request_.body_limit; limit > 0) {
    const std::size_t room = limit - std::min(limit, body.size());
    if (length > room) {
      body.append(data, room);
      transfer->over_limit_ = true;
      return 0;  // stops the transfer: the rest is never read
    }
    body.append(data, length);
    return length;
  }
  if (transfer->buffered() >= PAUSE_AT) {
    transfer->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (transfer->body_head_ > 0) {
    body.erase(0, transfer->body_head_);
    transfer->body_head_ = 0;
  }
  body.append(data, length);
  return length;
}

void Transfer::finish(CURLcode result) {
  if (ended_) return;
  ended_ = true;
  result_ = result;
  if (attached_) {
    curl_multi_remove_handle(handles_->multi, handles_->easy);
    attached_ = false;
  }
}

void Transfer::run_until(const std::function<bool()>& done) {
  const auto idle_limit = pool_->timeouts().response;
  while (!ended_ && !done()) {
    int running = 0;
    if (const CURLMcode code = curl_multi_perform(handles_->multi, &running); code != CURLM_OK) {
      stalled_ = curl_multi_strerror(code);
      finish(CURLE_RECV_ERROR);
      return;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(handles_->multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == handles_->easy) finish(message->data.result);
    }
    if (ended_ || done()) return;

    // Until the head is complete one deadline counts from the request, however
    // the head trickles in; afterwards each wait for body bytes has its own.
    const auto now = std::chrono::steady_clock::now();
    const auto limit_ms = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(idle_limit).count());
    if (!head_complete_ && now >= head_deadline_) {
      stalled_ = "Operation timed out: no complete response head within " + limit_ms + " milliseconds";
      finish(CURLE_OPERATION_TIMEDOUT);
      return;
    }
    if (now - last_activity_ >= idle_limit) {
      stalled_ = "Operation timed out: nothing received for " + limit_ms + " milliseconds";
      finish(CURLE_OPERATION_TIMEDOUT);
      return;
    }
    auto wake = last_activity_ + idle_limit;
    if (!head_complete_) wake = std::min(wake, head_deadline_);
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
    curl_multi_poll(handles_->multi, nullptr, 0, static_cast<int>(std::min<long long>(remaining, 1000)), nullptr);
  }
}

void Transfer::wait_for_head() {
  run_until([this] { return head_complete_; });
}

void Transfer::wait_for_end() {
  run_until([] { return false; });
}

std::size_t Transfer::read_body(std::uint8_t* out, std::size_t size) {
  if (size == 0) return 0;
  for (;;) {
    if (const std::size_t available = buffered(); available > 0) {
      const std::size_t count = std::min(available, size);
      std::memcpy(out, body_.data() + body_head_, count);
      body_head_ += count;
      if (body_head_ == body_.size()) {
        body_.clear();
        body_head_ = 0;
      }
      return count;
    }
    if (ended_) return 0;
    last_activity_ = std::chrono::steady_clock::now();  // the wait for this read starts now
    if (paused_) {
      paused_ = false;
      if (const CURLcode code = curl_easy_pause(handles_->easy, CURLPAUSE_CONT); code != CURLE_OK) finish(code);
      continue;
    }
    run_until([this] { return buffered() > 0 || paused_; });
  }
}

std::string Transfer::failure() const {
  if (handles_ && handles_->pin_mismatch) return "cert fingerprint mismatch";
  if (!stalled_.empty()) return stalled_;
  if (error_[0] != '\0') return error_;
  return curl_easy_strerror(result_);
}

}  // namespace kelo::api_detail
