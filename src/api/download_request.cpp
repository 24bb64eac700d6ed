/*
 * Turns a download ticket into a URL and opens the GET that fetches the file, from its start or
 * from an offset. The request functions end in request_file, which sets the Range header, sorts
 * the answer by status and hands back an unread body. A 200 to a ranged request means the whole
 * file is coming, and Content-Range is passed on unchecked, so a caller that resumes has to look
 * at both before appending.
 */
#include "api/download_request.hpp"

#include <chrono>

#include "core/text.hpp"
#include "core/trust.hpp"
#include "protocol/contract.hpp"
#include "protocol/refusals.hpp"

namespace kelo {

namespace {

constexpr std::string_view BAD_TICKET = refusals::TICKET_FORMAT;
constexpr std::chrono::seconds DOWNLOAD_TIME_LIMIT{600};

std::expected<std::string, std::string> ticket_url(std::string_view base_url, std::string_view ticket) {
  // Sixty-four hex characters need no escaping, so the ticket can be joined to the query as it is.
  if (!is_hex_of_length(ticket, 64)) return std::unexpected(std::string(BAD_TICKET));
  return std::string(base_url) + std::string(contract::PATH_DOWNLOAD) + "?" +
         std::string(contract::QUERY_DOWNLOAD_TICKET) + "=" + std::string(ticket);
}

// A validator header's value, unless it holds anything but visible ASCII
// (space included) and tabs.
std::optional<std::string> validator(const HttpStream& stream, std::string_view name) {
  auto value = stream.header(name);
  if (!value) return std::nullopt;
  // One byte outside the range drops the whole value, and the caller sees the same as for a header
  // that was not sent.
  for (const char ch : *value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return value;
}

}  // namespace

std::expected<std::string, std::string> download_url(const ApiClient& client, std::string_view ticket) {
  return ticket_url(client_base_url(client), ticket);
}

std::expected<std::string, std::string> download_url(std::string_view ticket) {
  return ticket_url(builtin_trust().server_base_url, ticket);
}

bool content_range_matches(std::string_view value, std::uint64_t offset, std::uint64_t size) {
  if (size == 0 || offset >= size) return false;
  return value == "bytes " + std::to_string(offset) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
}

std::expected<DownloadResponse, std::string> request_download(ApiClient& client, std::string_view ticket,
                                                              std::uint64_t offset) {
  if (!is_hex_of_length(ticket, 64)) return std::unexpected(std::string(BAD_TICKET));
  const std::string url =
      client_base_url(client) + std::string(contract::PATH_DOWNLOAD) + "?" +
      std::string(form_urlencode({{std::string(contract::QUERY_DOWNLOAD_TICKET), std::string(ticket)}}).view());
  return request_file(client, url, offset);
}

std::expected<DownloadResponse, std::string> request_file(ApiClient& client, const std::string& url,
                                                          std::uint64_t offset) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (offset > 0) headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
  auto stream = http_get(client, url, headers, DOWNLOAD_TIME_LIMIT);
  if (!stream) return std::unexpected("下载失败: " + stream.error());
  const std::uint16_t status = stream->status();
  if (status != 200 && status != 206) return std::unexpected("下载失败: HTTP " + std::to_string(status));
  // Copied out while the stream still holds its state; the move into the response below takes that
  // state away.
  auto etag = validator(*stream, "ETag");
  auto last_modified = validator(*stream, "Last-Modified");
  auto content_range = stream->header("Content-Range");
  return DownloadResponse{status, std::move(etag), std::move(last_modified), std::move(content_range),
                          std::move(*stream)};
}

std::expected<DownloadResponse, std::string> request_download(std::string_view ticket, std::uint64_t offset) {
  // Tested before the client is fetched, so a malformed ticket is reported as such even when no
  // client can be set up.
  if (!is_hex_of_length(ticket, 64)) return std::unexpected(std::string(BAD_TICKET));
  auto client = shared_api_client();
  if (!client) return std::unexpected(client.error());
  return request_download(**client, ticket, offset);
}

}  // namespace kelo
