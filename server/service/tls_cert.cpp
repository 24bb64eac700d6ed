/*
 * Makes a self-signed P-256 certificate for a list of hosts and returns it with its key as PEM,
 * plus the SHA-256 fingerprint of its DER form. certificate_fingerprint computes the same
 * fingerprint from an existing PEM, so the two can be compared. OpenSSL objects sit in owning
 * pointers, which lets the many early returns free them, and failures come back as text built from
 * OpenSSL's error queue.
 */
#include "service/tls_cert.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/sha256.hpp"

namespace kelo::server {
namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using OctetsPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>>;

// Reports the earliest queued error and drops the rest, so that a later failure cannot pick up a
// stale one. With an empty queue the message ends after `what`.
std::string openssl_failure(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = "cannot make the TLS certificate: " + what;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += " (" + std::string(buffer) + ")";
  }
  return text;
}

bool is_dns_name(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return host.front() != '.' && host.front() != '-';
}

// The data pointer leads into the BIO's own buffer, so the text is copied out while the BIO still
// lives.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::expected<std::string, std::string> der_fingerprint(X509* cert) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself; it must go back through
  // OPENSSL_free.
  const int n = i2d_X509(cert, &der);
  if (n <= 0) return std::unexpected(openssl_failure("cannot encode the certificate"));
  std::string fingerprint = sha256_hex(std::span<const std::uint8_t>(der, static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return fingerprint;
}

// X509_add_ext stores a copy, so `ext` stays owned here. The position -1 appends.
bool add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

std::expected<TlsIdentity, std::string> make_self_signed_identity(const std::vector<std::string>& hosts) {
  if (hosts.empty()) return std::unexpected(std::string("cannot make the TLS certificate: no host name given"));
  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return std::unexpected(openssl_failure("out of memory"));
  for (const auto& host : hosts) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (name == nullptr) return std::unexpected(openssl_failure("out of memory"));
    if (OctetsPtr ip{a2i_IPADDRESS(host.c_str())}) {
      // The set0 call takes ownership, hence release().
      GENERAL_NAME_set0_value(name, GEN_IPADD, ip.release());
    } else if (is_dns_name(host)) {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      // Until set0 joins them, `dns` and `name` are separate allocations and both need freeing by
      // hand.
      if (dns == nullptr || ASN1_STRING_set(dns, host.data(), static_cast<int>(host.size())) != 1) {
        ASN1_IA5STRING_free(dns);
        GENERAL_NAME_free(name);
        return std::unexpected(openssl_failure("out of memory"));
      }
      GENERAL_NAME_set0_value(name, GEN_DNS, dns);
    } else {
      GENERAL_NAME_free(name);
      return std::unexpected("\"" + host + "\" is neither an IP address nor a host name");
    }
    // A successful push hands `name` to the stack, which frees it with `names`; after a failed one
    // it is still ours.
    if (sk_GENERAL_NAME_push(names.get(), name) == 0) {
      GENERAL_NAME_free(name);
      return std::unexpected(openssl_failure("out of memory"));
    }
  }

  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(openssl_failure("cannot generate the P-256 key"));
  CertPtr cert(X509_new());
  BnPtr serial(BN_new());
  if (!cert || !serial) return std::unexpected(openssl_failure("out of memory"));
  // Version value 2 means X.509 v3, which extensions require. The serial is random, up to 127
  // bits, so it stays positive within 16 bytes. Validity starts an hour back to tolerate clients
  // with slow clocks and runs 3650 days: 315,360,000 seconds, which fits even a 32-bit long.
  if (X509_set_version(cert.get(), 2) != 1 || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return std::unexpected(openssl_failure("cannot fill in the certificate"));
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // A common name may hold at most 64 characters, and OpenSSL refuses longer ones. Nothing is lost
  // by the cut, as the full host goes into the alternative names.
  const std::string common_name = hosts.front().substr(0, 64);
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1) {
    return std::unexpected(openssl_failure("cannot name the certificate"));
  }
  // Encodes `names` into the certificate without taking it over. Passing the structure rather than
  // a config string keeps host text away from OpenSSL's extension syntax.
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return std::unexpected(openssl_failure("cannot add the host names"));
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject here. The "hash" key identifier below is computed
  // from the subject's public key, so the key must already be set.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (!add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") ||
      !add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature") ||
      !add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth") ||
      !add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash")) {
    return std::unexpected(openssl_failure("cannot add the certificate extensions"));
  }
  // Signing comes last because the signature covers all the fields and extensions above. X509_sign
  // returns the signature's size, so 0 is the failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return std::unexpected(openssl_failure("cannot sign the certificate"));
  }

  TlsIdentity identity;
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  if (!key_bio || !cert_bio ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) {
    return std::unexpected(openssl_failure("cannot encode the key and certificate"));
  }
  identity.private_key_pem = bio_text(key_bio.get());
  identity.certificate_pem = bio_text(cert_bio.get());
  auto fingerprint = der_fingerprint(cert.get());
  if (!fingerprint) return std::unexpected(fingerprint.error());
  identity.fingerprint_sha256 = *fingerprint;
  return identity;
}

// Fingerprints the first certificate in `pem`; later ones, as in a chain file, are ignored. The
// BIO reads the string in place without copying it.
std::expected<std::string, std::string> certificate_fingerprint(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(std::string("out of memory"));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // A failed parse leaves entries in the thread's error queue, which a later OpenSSL call's error
  // check could mistake for its own.
  ERR_clear_error();
  if (!cert) return std::unexpected(std::string("not a PEM certificate"));
  return der_fingerprint(cert.get());
}

}  // namespace kelo::server
