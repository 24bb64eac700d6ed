// The request half of a resumable download: the identity URL of a download
// ticket, and the GET that fetches the file (whole, or from an offset).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"

namespace kelo {

struct DownloadResponse {
  std::uint16_t status = 0;                  // 200 or 206
  std::optional<std::string> etag;           // only when visible ASCII and tabs
  std::optional<std::string> last_modified;  // the same rule
  std::optional<std::string> content_range;  // as sent
  HttpStream body;                           // unread
};

// base URL + "/api/download?dl=" + ticket; the ticket must be 64 hex
// characters ("下载票据格式无效，请重新登录").
[[nodiscard]] std::expected<std::string, std::string> download_url(const ApiClient& client, std::string_view ticket);
[[nodiscard]] std::expected<std::string, std::string> download_url(std::string_view ticket);

// GETs the file named by the ticket, from `offset` on (a Range request when
// offset > 0), with 600 seconds for the whole transfer. Fails with "下载失败: "
// and the transport's description, or "下载失败: HTTP <status>" for a status
// other than 200 and 206.
// Whether a Content-Range value is exactly "bytes <offset>-<size - 1>/<size>":
// the part of the file a resume from `offset` asked for, of the declared size.
[[nodiscard]] bool content_range_matches(std::string_view value, std::uint64_t offset, std::uint64_t size);

[[nodiscard]] std::expected<DownloadResponse, std::string> request_download(ApiClient& client, std::string_view ticket,
                                                                            std::uint64_t offset);
[[nodiscard]] std::expected<DownloadResponse, std::string> request_download(std::string_view ticket,
                                                                            std::uint64_t offset);
// The same GET for a file served without a ticket at an https URL of the
// client's server (launcher files on the origin).
[[nodiscard]] std::expected<DownloadResponse, std::string> request_file(ApiClient& client, const std::string& url,
                                                                        std::uint64_t offset);

}  // namespace kelo
