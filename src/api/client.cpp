// Creating pinned clients, the process-wide client, and the pool of libcurl
// handles each client keeps for reusing its connections.
#include "api/client.hpp"

#include <curl/curl.h>

#include <mutex>

#include "api/transfer.hpp"
#include "core/text.hpp"
#include "core/trust.hpp"

namespace kelo {
namespace api_detail {

namespace {

// Caps only the idle handles, not the ones in use: with eight already waiting, a ninth one given
// back is destroyed, while take() creates as many as its callers need at once.
constexpr std::size_t MAX_IDLE_HANDLES = 8;

}  // namespace

// Either pointer may be null, since take() drops a half-built pair when only one of the two could
// be created.
CurlHandles::~CurlHandles() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (multi != nullptr) curl_multi_cleanup(multi);
}

// Hands out the most recently returned pair first. The lock covers only the idle list, so creating
// a new pair does not hold up other threads.
std::expected<std::unique_ptr<CurlHandles>, std::string> HandlePool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto handles = std::move(idle_.back());
      idle_.pop_back();
      return handles;
    }
  }
  auto handles = std::make_unique<CurlHandles>();
  handles->pin = pin_;
  handles->multi = curl_multi_init();
  handles->easy = curl_easy_init();
  if (handles->multi == nullptr || handles->easy == nullptr) {
    return std::unexpected(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
  }
  return handles;
}

void HandlePool::give_back(std::unique_ptr<CurlHandles> handles) {
  // The reset clears options but keeps the live connections and caches, which is what makes a
  // pooled handle worth reusing. The pointer must not be null here.
  curl_easy_reset(handles->easy);  // drops callbacks that point at a finished transfer
  std::lock_guard lock(mutex_);
  if (idle_.size() < MAX_IDLE_HANDLES) idle_.push_back(std::move(handles));
}

}  // namespace api_detail

namespace {

constexpr std::string_view HTTPS_ONLY = "服务器必须使用 HTTPS，不能通过明文连接发送账号凭据";
constexpr std::string_view BAD_TRUST_ROOT = "构建信任根无效，请联系维护者重新构建登录器";

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// A part of a parsed URL, or nothing when the URL has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  // With flags 0 libcurl adds no default port, so a URL without one yields nothing for
  // CURLUPART_PORT.
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_trust_root(std::string_view hex) {
  auto bytes = decode_hex(hex);
  if (!bytes) return std::unexpected(bytes.error());
  // Both the certificate hash and the public key are 32 bytes, that is 64 hex digits.
  if (bytes->size() != 32) return std::unexpected(std::string(BAD_TRUST_ROOT));
  return bytes;
}

// The first result is kept for the whole process, so a failed initialisation is reported again to
// later callers and not retried.
std::expected<void, std::string> initialise_curl() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(result)));
  return {};
}

}  // namespace

std::expected<std::shared_ptr<ApiClient>, std::string> make_api_client(const TrustConfig& trust) {
  return make_api_client(trust, ClientTimeouts{});
}

std::expected<std::shared_ptr<ApiClient>, std::string> make_api_client(const TrustConfig& trust,
                                                                       const ClientTimeouts& timeouts) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::unexpected(std::string("网络初始化失败: ") + curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  // CURLU_NON_SUPPORT_SCHEME lets an unfamiliar scheme parse, so that the check below can answer
  // it with HTTPS_ONLY instead of the general address message.
  if (const CURLUcode parsed = curl_url_set(url.get(), CURLUPART_URL, trust.base_url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      parsed != CURLUE_OK) {
    return std::unexpected(std::string(parsed == CURLUE_NO_HOST ? HTTPS_ONLY : "服务器地址无效"));
  }
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  const auto host = url_part(url.get(), CURLUPART_HOST);
  // Request paths are appended to base_url as plain text; after a base ending in "?x=1" they would
  // land in the query, so a query or fragment is refused along with a user name or password.
  if (!scheme || !equal_ignoring_ascii_case(*scheme, "https") || !host || host->empty() ||
      url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD) ||
      url_part(url.get(), CURLUPART_QUERY) || url_part(url.get(), CURLUPART_FRAGMENT)) {
    return std::unexpected(std::string(HTTPS_ONLY));
  }
  auto pin = decode_trust_root(trust.pinned_cert_sha256);
  if (!pin) return std::unexpected(pin.error());
  auto key = decode_trust_root(trust.server_public_key);
  if (!key) return std::unexpected(key.error());

  if (auto ready = initialise_curl(); !ready) return std::unexpected("网络初始化失败: " + ready.error());
  auto pool = std::make_shared<api_detail::HandlePool>(to_hex(*pin), timeouts);
  // Takes one pair as a trial, so that a libcurl that cannot serve fails the creation and not the
  // first request. give_back() resets the handle, so the protocol option set below does not carry
  // over to later transfers.
  auto handles = pool->take();
  if (!handles) return std::unexpected("网络初始化失败: " + handles.error());
  // The client speaks https only; a libcurl without it cannot serve.
  if (const CURLcode code = curl_easy_setopt((*handles)->easy, CURLOPT_PROTOCOLS_STR, "https"); code != CURLE_OK) {
    return std::unexpected(std::string("网络初始化失败: ") + curl_easy_strerror(code));
  }
  pool->give_back(std::move(*handles));

  auto client = std::make_shared<ApiClient>();
  client->trust = trust;
  client->origin = "https://" + *host;
  if (auto port = url_part(url.get(), CURLUPART_PORT)) client->origin += ":" + *port;
  client->public_key = std::move(*key);
  client->pool = std::move(pool);
  return client;
}

std::expected<std::shared_ptr<ApiClient>, std::string> ApiClientOnce::get() {
  // call_once also makes the finished outcome visible to the other threads, so it is read without
  // a lock. An exception would leave the flag unset, and the next call would try again.
  std::call_once(once_, [this] { outcome_ = make_api_client(trust_()); });
  return outcome_;
}

std::expected<std::shared_ptr<ApiClient>, std::string> shared_api_client() {
  // Never destroyed: background tasks may still be using it while the process ends.
  static auto* const once = new ApiClientOnce([] {
    const TrustProfile& built_in = builtin_trust();
    return TrustConfig{std::string(built_in.server_base_url), std::string(built_in.pinned_cert_sha256),
                       std::string(built_in.server_public_key)};
  });
  return once->get();
}

// The reference points into the client and is valid only while the client lives.
const std::string& client_base_url(const ApiClient& client) { return client.trust.base_url; }

std::string client_origin(const ApiClient& client) { return client.origin; }

}  // namespace kelo
