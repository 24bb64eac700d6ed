// Plain GETs whose body the caller pulls piece by piece (file downloads). The
// transfer runs only while the caller reads, and pauses while a bounded buffer
// is full, so memory stays the same whatever the size of the file.
#include "api/client.hpp"
#include "api/transfer.hpp"
#include "core/text.hpp"

namespace kelo {

struct HttpStream::State {
  State(std::shared_ptr<api_detail::HandlePool> pool, std::unique_ptr<api_detail::CurlHandles> handles)
      : transfer(std::move(pool), std::move(handles)) {}
  api_detail::Transfer transfer;
};

HttpStream::HttpStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

std::uint16_t HttpStream::status() const { return static_cast<std::uint16_t>(state_->transfer.status()); }

std::optional<std::string> HttpStream::header(std::string_view name) const {
  for (const auto& [key, value] : state_->transfer.headers()) {
    if (equal_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

std::expected<std::size_t, std::string> HttpStream::read(std::span<std::uint8_t> buffer) {
  const std::size_t count = state_->transfer.read_body(buffer.data(), buffer.size());
  if (count == 0 && state_->transfer.failed()) return std::unexpected(state_->transfer.failure());
  return count;
}

std::expected<HttpStream, std::string> http_get(ApiClient& client, const std::string& url,
                                                const std::vector<std::pair<std::string, std::string>>& headers,
                                                std::chrono::seconds time_limit) {
  auto handles = client.pool->take();
  if (!handles) return std::unexpected(handles.error());
  auto state = std::make_unique<HttpStream::State>(client.pool, std::move(*handles));
  api_detail::Request request;
  request.url = url;
  request.headers = headers;
  request.time_limit = time_limit;
  if (auto started = state->transfer.start(std::move(request)); !started) return std::unexpected(started.error());
  state->transfer.wait_for_head();
  if (!state->transfer.head_complete()) return std::unexpected(state->transfer.failure());
  return HttpStream(std::move(state));
}

}  // namespace kelo
