// A TLS peer on 127.0.0.1 that answers with raw bytes: each connection reads
// one request head (and its Content-Length body), then plays a script of
// writes and pauses chosen by the test, and closes. It lets a test send what
// no well-behaved HTTP server would: trickled or endless heads, broken chunked
// coding, lying lengths, bad status lines, early closes. Connections are
// served one at a time; every wait is bounded and the destructor cuts any
// connection short.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelo::test {

struct RawStep {
  std::string bytes;                         // written as one piece
  std::chrono::milliseconds pause_after{0};  // then this pause
};

struct RawScript {
  std::vector<RawStep> steps;
  // Close without a TLS close_notify (an abrupt end) instead of a clean shutdown.
  bool abrupt_close = false;
};

// Gets the request head as received ("GET /path HTTP/1.1\r\n...\r\n\r\n").
using RawResponder = std::function<RawScript(const std::string& request_head)>;

class RawTlsPeer {
 public:
  // Throws std::runtime_error when it cannot start.
  RawTlsPeer(const std::filesystem::path& cert, const std::filesystem::path& key, RawResponder responder);
  RawTlsPeer(const RawTlsPeer&) = delete;
  RawTlsPeer& operator=(const RawTlsPeer&) = delete;
  ~RawTlsPeer();

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string origin() const;  // "https://127.0.0.1:<port>"
  [[nodiscard]] std::size_t connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelo::test
