// A file server on the real TLS test peer for the download and installation
// tests: it serves files by ticket at /authapi/api/download with Range, ETag and
// Last-Modified, signs /authapi/api/download-prepare answers, and lets a test
// bend each answer (cut it, lengthen it, change its status or validators).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "core/progress.hpp"
#include "support/tls_server.hpp"

namespace kelo::test {

// Serves stored byte strings over the TLS test server, so that tests can see how a download
// behaves. A GET on the download path reaches serve(), which looks up the ticket in the file
// table, builds a whole, partial or 404 reply and passes it to the bend callback for a last
// change. The table, the callback and the request counter share one mutex, so a test may replace
// files or the bend between requests. ProgressLog gathers progress reports on the calling side,
// and pattern_bytes makes repeatable content.
struct ServedFile {
  std::string content;
  // An absent validator leaves its header out of the reply.
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};

// One progress report with the time it was made.
struct ProgressReport {
  std::uint32_t percent;
  std::string text;
  std::chrono::steady_clock::time_point at;
};

class ProgressLog {
 public:
  // The callback captures this, so the log must outlive the sink.
  ProgressSink sink() {
    return [this](std::uint32_t percent, std::string_view text) {
      std::lock_guard lock(mutex_);
      reports_.push_back({percent, std::string(text), std::chrono::steady_clock::now()});
    };
  }
  void clear() {
    std::lock_guard lock(mutex_);
    reports_.clear();
  }
  std::vector<ProgressReport> reports() const {
    std::lock_guard lock(mutex_);
    // The copy is made under the lock, so the caller can walk it while reports still arrive.
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ProgressReport> reports_;
};

// The offset of a "bytes=N-" Range header.
inline std::optional<std::uint64_t> range_offset(const RecordedRequest& request) {
  auto range = request.header("Range");
  if (!range || !range->starts_with("bytes=") || !range->ends_with("-")) return std::nullopt;
  // "bytes=100000-" has 13 characters, so substr(6, 6) yields "100000".
  return std::stoull(range->substr(6, range->size() - 7));
}

// Takes everything after "?dl=", so the ticket must be the last parameter.
inline std::string query_ticket(const RecordedRequest& request) {
  const auto at = request.target.find("?dl=");
  return at == std::string::npos ? std::string() : request.target.substr(at + 4);
}

class DownloadPeer {
 public:
  static constexpr const char* DOWNLOAD = "/authapi/api/download";
  static constexpr const char* PREPARE = "/authapi/api/download-prepare";

  // Changes the standard answer to the n-th download request (0-based).
  using Bend = std::function<void(Reply& reply, const RecordedRequest& request, int n)>;

  DownloadPeer()
      : profile_(test_profile()),
        signer_(TestSigner::from_file(profile_.signing_key)),
        server_({profile_.certificate.cert, profile_.certificate.key}) {
    auto made = make_api_client({server_.origin() + "/authapi", profile_.certificate.sha256, profile_.public_key_hex});
    if (!made) throw std::runtime_error(made.error());
    client_ = *made;
    server_.handle("GET", DOWNLOAD, [this](const RecordedRequest& request) { return serve(request); });
  }

  ApiClient& client() { return *client_; }
  TlsServer& server() { return server_; }
  const TestSigner& signer() const { return signer_; }
  std::string base_url() const { return server_.origin() + "/authapi"; }

  void add_file(const std::string& ticket, ServedFile file) {
    std::lock_guard lock(mutex_);
    files_[ticket] = std::move(file);
  }
  void bend(Bend bend) {
    std::lock_guard lock(mutex_);
    bend_ = std::move(bend);
  }

  // Compares the path without the query, so requests with different tickets count together.
  std::vector<RecordedRequest> requests(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  std::vector<RecordedRequest> downloads() const { return requests(DOWNLOAD); }

 private:
  Reply serve(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    // Counts 404 answers too and is not reset by bend(), so n runs on across several attempts of
    // one test.
    const int n = served_++;
    Reply reply;
    auto found = files_.find(query_ticket(request));
    if (found == files_.end()) {
      reply.status = 404;
    } else {
      const ServedFile& file = found->second;
      const auto offset = range_offset(request);
      // An offset at or past the end gets the whole file. For 307,217 bytes and offset 100,000 the
      // header reads "bytes 100000-307216/307217", as the last position is inclusive.
      if (offset && *offset < file.content.size()) {
        reply.status = 206;
        reply.body = file.content.substr(*offset);
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(*offset) + "-" +
                                                        std::to_string(file.content.size() - 1) + "/" +
                                                        std::to_string(file.content.size()));
      } else {
        reply.body = file.content;
      }
      if (file.etag) reply.headers.emplace_back("ETag", *file.etag);
      if (file.last_modified) reply.headers.emplace_back("Last-Modified", *file.last_modified);
    }
    // Runs with mutex_ held, so a bend must not call add_file() or bend().
    if (bend_) bend_(reply, request, n);
    return reply;
  }

  TestProfile profile_;
  TestSigner signer_;
  TlsServer server_;
  std::shared_ptr<ApiClient> client_;
  std::mutex mutex_;
  std::map<std::string, ServedFile> files_;
  Bend bend_;
  int served_ = 0;
};

// Deterministic content of `size` bytes.
inline std::string pattern_bytes(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    // Unsigned arithmetic wraps modulo 2^32. The top byte is taken because the low bits of such a
    // generator repeat after short periods.
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace kelo::test
