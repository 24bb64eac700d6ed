// The server's TLS contexts, one per I/O thread. Each is made in an OpenSSL
// library context of its own, so the algorithm stores, their locks and the
// reference counts a handshake takes (on the context, the key, the
// certificate and the fetched algorithms) are that thread's alone: with one
// context for all threads, every handshake took the same locks and bounced
// their cache lines between the cores. All of them share one ticket key, so a
// client resumes on whichever thread takes its next connection.
#pragma once

#include <openssl/ssl.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "service/data_dir.hpp"

namespace kelo::server {

class ThreadTls {
 public:
  [[nodiscard]] SSL_CTX* context() const { return context_.get(); }
  // The library context the TLS context was made in.
  [[nodiscard]] OSSL_LIB_CTX* library() const { return library_.get(); }

 private:
  friend std::expected<std::vector<ThreadTls>, std::string> thread_tls(const DataDir& dir, const std::string& key_pem,
                                                                       std::size_t threads);
  struct FreeLibrary {
    void operator()(OSSL_LIB_CTX* library) const { OSSL_LIB_CTX_free(library); }
  };
  struct FreeContext {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  // The context goes before the library it was made in.
  std::unique_ptr<OSSL_LIB_CTX, FreeLibrary> library_;
  std::unique_ptr<SSL_CTX, FreeContext> context_;
};

// `threads` contexts (at least one) with the certificate and the key the
// node's checks read.
[[nodiscard]] std::expected<std::vector<ThreadTls>, std::string> thread_tls(const DataDir& dir,
                                                                            const std::string& key_pem,
                                                                            std::size_t threads);

}  // namespace kelo::server
