#include "core/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "core/text.hpp"

namespace kelo {
namespace {

EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// EVP calls on SHA-256 fail only when memory runs out; there is no message a
// caller could act on, so the process stops instead of returning a bad digest.
void must(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

void Sha256::Free::operator()(void* ctx) const { EVP_MD_CTX_free(as_ctx(ctx)); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) std::abort();
  must(EVP_DigestInit_ex(as_ctx(ctx_.get()), EVP_sha256(), nullptr));
}

Sha256::Sha256(const Sha256& other) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) std::abort();
  must(EVP_MD_CTX_copy_ex(as_ctx(ctx_.get()), as_ctx(other.ctx_.get())));
}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other) {
    must(EVP_MD_CTX_copy_ex(as_ctx(ctx_.get()), as_ctx(other.ctx_.get())));
  }
  return *this;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) must(EVP_DigestUpdate(as_ctx(ctx_.get()), bytes.data(), bytes.size()));
}

void Sha256::update(std::string_view text) {
  if (!text.empty()) must(EVP_DigestUpdate(as_ctx(ctx_.get()), text.data(), text.size()));
}

Digest Sha256::finish() {
  Digest out{};
  unsigned int len = 0;
  must(EVP_DigestFinal_ex(as_ctx(ctx_.get()), out.data(), &len));
  must(EVP_DigestInit_ex(as_ctx(ctx_.get()), EVP_sha256(), nullptr));
  return out;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

std::string sha256_hex(std::string_view text) {
  Sha256 h;
  h.update(text);
  return h.finish_hex();
}

}  // namespace kelo
