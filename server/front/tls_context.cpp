#include "front/tls_context.hpp"

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

namespace kelo::server {

namespace {

int select_http11(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in, unsigned int in_len,
                  void*) {
  static constexpr unsigned char HTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_len, HTTP11, sizeof HTTP11, in, in_len) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// What a ticket key holds for OpenSSL: its name, its HMAC key, its AES key.
constexpr std::size_t TICKET_KEY_BYTES = 16 + 32 + 32;

// Wiped however it is left.
struct TicketKey {
  std::array<unsigned char, TICKET_KEY_BYTES> bytes{};
  ~TicketKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::expected<void, std::string> configure(SSL_CTX* ctx, OSSL_LIB_CTX* library, const DataDir& dir,
                                           const std::string& key_pem, TicketKey& ticket_key) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return std::unexpected(std::string("TLS 1.3 is not available"));
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The key exchange and the ciphers are the server's choice, whatever the
  // host's OpenSSL policy lists: X25519 (the cheapest), then P-256 for clients
  // without it; anything else is refused rather than costing a slow handshake.
  if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256") != 1 ||
      SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") !=
          1) {
    return std::unexpected(std::string("the TLS key exchange groups or ciphers are not available"));
  }
  // Resumption by one stateless ticket per handshake, under the process's own
  // ticket key, and no server-side session cache, whose lock every I/O
  // thread would take for each handshake.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 1);
  if (SSL_CTX_set_tlsext_ticket_keys(ctx, ticket_key.bytes.data(), static_cast<long>(ticket_key.bytes.size())) != 1) {
    return std::unexpected(std::string("cannot set the TLS session ticket key"));
  }
  // Idle and half-open connections keep no read or write buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // A record's header and body come in with one read (and whatever followed
  // them, which waits in OpenSSL until read).
  SSL_CTX_set_read_ahead(ctx, 1);
  const std::string cert = dir.tls_certificate().string();
  const std::string key = dir.tls_key().string();
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
    return std::unexpected("cannot load the certificate " + cert);
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      bio ? PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, nullptr, nullptr, library, nullptr) : nullptr,
      EVP_PKEY_free);
  if (!pkey || SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected("cannot load the TLS key " + key + " (or it does not match the certificate)");
  }
  SSL_CTX_set_alpn_select_cb(ctx, select_http11, nullptr);
  return {};
}

}  // namespace

std::expected<std::vector<ThreadTls>, std::string> thread_tls(const DataDir& dir, const std::string& key_pem,
                                                              std::size_t threads) {
  TicketKey ticket_key;
  if (RAND_priv_bytes(ticket_key.bytes.data(), static_cast<int>(ticket_key.bytes.size())) != 1) {
    return std::unexpected(std::string("cannot make the TLS session ticket key"));
  }
  std::vector<ThreadTls> made(std::max<std::size_t>(threads, 1));
  for (ThreadTls& tls : made) {
    tls.library_.reset(OSSL_LIB_CTX_new());
    if (!tls.library_) return std::unexpected(std::string("cannot make an OpenSSL library context"));
    tls.context_.reset(SSL_CTX_new_ex(tls.library_.get(), nullptr, TLS_server_method()));
    if (!tls.context_) return std::unexpected(std::string("cannot make the TLS context"));
    if (auto done = configure(tls.context(), tls.library_.get(), dir, key_pem, ticket_key); !done) {
      return std::unexpected(done.error());
    }
  }
  return made;
}

}  // namespace kelo::server
