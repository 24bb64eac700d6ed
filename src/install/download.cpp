// The verified download: decide where to start from the files kept by an
// earlier attempt, request the rest, stream it through 64 KiB blocks into the
// partial file and the digest (hashed on a thread of its own), and accept it
// only at the exact size and digest. A completely received file is never read
// back.
#include <array>
#include <chrono>
#include <functional>
#include <thread>

#include "api/download_request.hpp"
#include "core/background_sha256.hpp"
#include "core/limits.hpp"
#include "core/text.hpp"
#include "install/download.hpp"
#include "platform/file.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"

namespace kelo {
namespace fs = std::filesystem;

namespace {

constexpr auto REPORT_INTERVAL = std::chrono::milliseconds(125);
// Written bytes are handed to the device in steps of this size while the body
// arrives, so the final flush has little left to wait for.
constexpr std::uint64_t WRITEBACK_STEP = 8ull << 20;
constexpr std::string_view VERIFIED = "校验完成";
constexpr std::string_view BAD_DIGEST = "文件校验失败（下载损坏或被篡改），请重试";
constexpr std::string_view BAD_DECLARATION = "下载校验信息无效，请联系管理员";
constexpr std::string_view BAD_RANGE = "服务器返回的分段范围与请求不符，请重试";
// Resumes of a dropped connection within one attempt, and the pause before
// the n-th (n times this).
constexpr int MAX_RESUMES_PER_ATTEMPT = 3;
constexpr std::chrono::milliseconds RESUME_BACK_OFF{250};

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

// Validators differ only when both sides have one.
bool changed(const std::optional<std::string>& kept, const std::optional<std::string>& sent) {
  return kept && sent && *kept != *sent;
}

// Accepts a completely received partial file, open as `file`, whose digest is `digest`.
std::expected<DownloadedFile, Failure> accept(platform::File file, Sha256& digest, std::string_view sha256,
                                              const platform::SafeFolder& place, const fs::path& partial,
                                              const fs::path& meta, const ProgressSink& progress) {
  if (!digest_equal(digest.finish_hex(), sha256)) {
    file.close();
    remove_partial(place, partial, meta);
    return fail(FailureKind::Network, std::string(BAD_DIGEST));
  }
  (void)place.remove_file(meta);
  report(progress, 95, VERIFIED);
  return of_kind(FailureKind::Local, take_over_partial(std::move(file), place, partial));
}

// A partial file may be resumed only when it is this user's own, writable by
// nobody else and has no second name: a file planted by someone else is never
// written through, whatever its record says.
bool resumable(const platform::File& file) {
  auto own = file.is_own_private();
  auto info = file.info();
  return own && *own && info && info->links == 1;
}

// Asks for the file from an offset (the whole file at 0). Failures on this
// machine are local, the rest network failures: every answer here is a bare
// HTTP one, not signed.
using FileRequest = std::function<std::expected<DownloadResponse, std::string>(std::uint64_t offset)>;

// The download into the folder `place`, where the destination is named
// `destination`; partial and meta_path below are names there.
std::expected<DownloadedFile, Failure> download_into(const FileRequest& fetch, const platform::SafeFolder& place,
                                                     const fs::path& destination, std::uint64_t size,
                                                     std::string_view sha256, std::string_view url,
                                                     std::string_view label, const ProgressSink& progress) {
  const fs::path partial = with_suffix(destination, ".partial");
  const fs::path meta_path = with_suffix(destination, ".partial.meta");
  PartialMeta record{std::string(url), size, std::string(sha256), std::nullopt, std::nullopt};
  std::uint64_t offset = 0;

  // Where to start: a matching record and a partial file no longer than the
  // declared size are resumed; anything else starts over. The partial file is
  // opened once, without following a link, and every decision is made on that
  // handle, which then receives the rest of the bytes.
  platform::File resumed;
  auto opened = place.open_file(partial, platform::OpenMode::ReadWrite);
  if (!opened && opened.error().not_found) {
    (void)place.remove_file(meta_path);
  } else if (!opened || !resumable(*opened)) {
    if (opened) opened->close();
    remove_partial(place, partial, meta_path);
  } else if (auto earlier = load_partial_meta(place, meta_path);
             !earlier || !partial_meta_matches(*earlier, url, size, sha256)) {
    opened->close();
    remove_partial(place, partial, meta_path);
  } else {
    auto info = opened->info();
    if (!info) return fail(FailureKind::Local, "无法读取未完成下载: " + info.error().text);
    if (info->size > size) {
      opened->close();
      remove_partial(place, partial, meta_path);
    } else {
      record.etag = earlier->etag;
      record.last_modified = earlier->last_modified;
      offset = info->size;
      resumed = std::move(*opened);
    }
  }

  // Everything was received by an earlier attempt: verify without a request.
  if (offset == size) {
    auto hashed = hash_partial_file(resumed);
    if (!hashed) return fail(FailureKind::Local, std::move(hashed.error()));
    return accept(std::move(resumed), hashed->digest, sha256, place, partial, meta_path, progress);
  }

  auto response = fetch(offset);
  if (!response) return fail(FailureKind::Network, std::move(response.error()));
  if (response->status == 206 && offset == 0) {
    return fail(FailureKind::Network, "服务器返回了意外的分段响应，请重试");
  }
  if (response->status == 206) {
    // The part sent must be the part asked for, of the declared size, before
    // a byte of it is written.
    if (!response->content_range || !content_range_matches(*response->content_range, offset, size)) {
      return fail(FailureKind::Network, std::string(BAD_RANGE));
    }
    if (changed(record.etag, response->etag) || changed(record.last_modified, response->last_modified)) {
      // The server's copy changed under the resume: start over once.
      resumed.close();
      remove_partial(place, partial, meta_path);
      offset = 0;
      record.etag.reset();
      record.last_modified.reset();
      response = std::unexpected(std::string());  // ends the partial transfer first
      response = fetch(0);
      if (!response) return fail(FailureKind::Network, std::move(response.error()));
      if (response->status == 206) return fail(FailureKind::Network, "服务器在整包重下时仍返回分段响应，请重试");
    }
  } else if (response->status == 200) {
    if (offset > 0) {
      // The server ignored the range: the kept bytes and their validators go.
      resumed.close();
      remove_partial(place, partial, meta_path);
      offset = 0;
      record.etag.reset();
      record.last_modified.reset();
    }
  } else {
    return fail(FailureKind::Network, "下载失败: HTTP " + std::to_string(response->status));
  }

  if (response->etag) record.etag = response->etag;
  if (response->last_modified) record.last_modified = response->last_modified;
  if (auto saved = save_partial_meta(place, meta_path, record); !saved)
    return fail(FailureKind::Local, std::move(saved.error()));

  // A fresh partial file is made new (a name that could not be removed above
  // is never opened); a resumed one is the handle checked above.
  platform::File file = std::move(resumed);
  if (!file.is_open()) {
    auto made = place.open_file(partial, platform::OpenMode::CreateNew);
    if (!made) {
      return fail(FailureKind::Local, "无法创建下载文件: " + platform::local_reason(made.error()) + ": " +
                                          platform::path_text(place.path() / partial));
    }
    file = std::move(*made);
  }
  Sha256 digest;
  if (offset > 0) {
    auto hashed = hash_partial_file(file);
    if (!hashed) return fail(FailureKind::Local, std::move(hashed.error()));
    if (hashed->length != offset) {
      file.close();
      remove_partial(place, partial, meta_path);
      return fail(FailureKind::Local, "未完成下载长度不一致，请重试");
    }
    digest = std::move(hashed->digest);
  } else if (auto reset = file.set_length(0); !reset) {
    return fail(FailureKind::Local, "无法重置下载文件: " + reset.error().text);
  }
  if (auto placed = file.seek(offset); !placed) return fail(FailureKind::Local, "写入失败: " + placed.error().text);

  // The digest runs on its own thread, beside the receiving and writing here.
  BackgroundSha256 hasher(std::move(digest));
  std::uint64_t received = offset;
  std::uint64_t written_back = offset;
  std::uint32_t reported = 5;
  int resumes = 0;
  auto timer = std::chrono::steady_clock::now();
  const std::string total_kb = std::to_string(size / 1024);
  for (;;) {
    const std::uint64_t remaining = size - received;
    const std::span<std::uint8_t> buffer = hasher.block();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining + 1, buffer.size()));
    auto n = response->body.read(buffer.first(want));
    if (!n) {
      // A dropped connection after bytes arrived: the verified part is
      // resumed a few times within this attempt (a balancer in front sends
      // the new request to a live node); then the attempt fails.
      const std::string dropped = "下载中断: " + n.error();
      bool resumed_here = false;
      while (!resumed_here && received > 0 && resumes < MAX_RESUMES_PER_ATTEMPT) {
        ++resumes;
        report(progress, reported,
               std::string(label) + " 连接中断，续传中（" + std::to_string(resumes) + "/" +
                   std::to_string(MAX_RESUMES_PER_ATTEMPT) + "）…");
        response = std::unexpected(std::string());  // ends the broken transfer first
        std::this_thread::sleep_for(RESUME_BACK_OFF * resumes);
        auto again = fetch(received);
        if (!again) continue;
        // Only the rest of the same file continues the digest.
        if (again->status != 206 || !again->content_range ||
            !content_range_matches(*again->content_range, received, size) || changed(record.etag, again->etag) ||
            changed(record.last_modified, again->last_modified)) {
          break;
        }
        response = std::move(again);
        resumed_here = true;
      }
      if (!resumed_here) return fail(FailureKind::Network, dropped);
      continue;
    }
    if (*n == 0) break;
    if (*n > remaining) {
      file.close();
      remove_partial(place, partial, meta_path);
      return fail(FailureKind::Network, "下载文件超过声明大小，请重试");
    }
    if (auto written = file.write_all(buffer.first(*n)); !written) {
      return fail(FailureKind::Local, "写入失败: " + platform::local_reason(written.error()) + ": " +
                                          platform::path_text(place.path() / partial));
    }
    hasher.submit(*n);
    received += *n;
    if (received - written_back >= WRITEBACK_STEP) {
      (void)file.start_writeback(written_back, received - written_back);  // a hint; the flush below decides
      written_back = received;
    }

    const auto percent = static_cast<std::uint32_t>(received * 90 / size + 5);
    const auto now = std::chrono::steady_clock::now();
    if (percent != reported && now - timer >= REPORT_INTERVAL) {
      report(progress, percent,
             std::string(label) + " " + std::to_string(received / 1024) + " KB / " + total_kb + " KB");
      timer = now;
      reported = percent;
    }
  }

  digest = hasher.finish();
  if (auto flushed = file.flush_to_device(); !flushed) {
    return fail(FailureKind::Local, "保存下载文件失败: " + flushed.error().text);
  }
  if (received != size) return fail(FailureKind::Network, "下载文件不完整，请重试");
  return accept(std::move(file), digest, sha256, place, partial, meta_path, progress);
}

bool valid_declaration(std::uint64_t size, std::string_view sha256) {
  return is_valid_file_size(size) && is_hex_of_length(sha256, 64);
}

}  // namespace

std::expected<DownloadedFile, Failure> download_verified_file(ApiClient& client, std::string_view ticket,
                                                              const platform::SafeFolder& folder, const fs::path& name,
                                                              std::uint64_t size, std::string_view sha256,
                                                              std::string_view url, std::string_view label,
                                                              const ProgressSink& progress) {
  if (!valid_declaration(size, sha256)) return fail(FailureKind::Server, std::string(BAD_DECLARATION));
  const std::string kept_ticket(ticket);
  return download_into(
      [&client, &kept_ticket](std::uint64_t offset) { return request_download(client, kept_ticket, offset); }, folder,
      name, size, sha256, url, label, progress);
}

std::expected<DownloadedFile, Failure> download_verified_url(ApiClient& client, const std::string& url,
                                                             const platform::SafeFolder& folder, const fs::path& name,
                                                             std::uint64_t size, std::string_view sha256,
                                                             std::string_view label, const ProgressSink& progress) {
  if (!valid_declaration(size, sha256)) return fail(FailureKind::Server, std::string(BAD_DECLARATION));
  return download_into([&client, &url](std::uint64_t offset) { return request_file(client, url, offset); }, folder,
                       name, size, sha256, url, label, progress);
}

}  // namespace kelo
