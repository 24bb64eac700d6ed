#include "support/tls_server.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include "core/canonical.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "support/paths.hpp"

namespace kelo::test {

// Gives the first match only; header_count tells whether a name was sent more than once.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& header) {
    return equal_ignoring_ascii_case(header.first, name);
  }));
}

// State shared by the test's thread and the library's threads. The callbacks hold a plain pointer
// to it, so it must keep its address until the server thread has been joined.
struct TlsServer::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  std::uint16_t port = 0;

  // Guards the stop flag, the handlers and both records. It is not held while a handler runs, so a
  // handler may itself call handle() or requests().
  mutable std::mutex mutex;
  std::condition_variable stop_signal;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Handler> handlers;
  std::vector<RecordedRequest> requests;
  std::vector<std::vector<std::string>> alpn_offers;

  // Waits for the duration, or less when the server stops. False when stopping.
  bool wait_for(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // The predicate is tested before the first sleep, so a stop that came earlier ends the wait at
    // once. wait_for gives the predicate's last value, hence the negation.
    return !stop_signal.wait_for(lock, duration, [this] { return stopping; });
  }

  void dispatch(const httplib::Request& request, httplib::Response& response);

  // Records the client's ALPN list and picks "http/1.1" when it is offered.
  static int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                         unsigned int in_length, void* self) {
    auto* impl = static_cast<Impl*>(self);
    std::vector<std::string> offered;
    int chosen = -1;
    // Each name follows a byte with its length. For "h2" and "http/1.1" the list is 12 bytes: the
    // length 2 at 0, the length 8 at 3. The second entry ends at 3 + 1 + 8 = 12, so it still fits,
    // and chosen becomes 3. A name that would run past the end stops the walk.
    for (unsigned int at = 0; at < in_length && at + 1 + in[at] <= in_length; at += 1u + in[at]) {
      offered.emplace_back(reinterpret_cast<const char*>(in + at + 1), in[at]);
      if (offered.back() == "http/1.1") chosen = static_cast<int>(at);
    }
    {
      std::lock_guard lock(impl->mutex);
      impl->alpn_offers.push_back(std::move(offered));
    }
    // NOACK lets the handshake go on without an agreed protocol. Otherwise the answer points into
    // the client's own list, just past the length byte.
    if (chosen < 0) return SSL_TLSEXT_ERR_NOACK;
    *out = in + chosen + 1;
    *out_length = in[chosen];
    return SSL_TLSEXT_ERR_OK;
  }
};

namespace {

// The bytes of one streamed body, from memory or, when file is set, from a file. Offsets given to
// read() count from the start of the body, not of the file.
struct BodySource {
  std::string text;
  std::unique_ptr<std::ifstream> file;
  std::uint64_t file_offset = 0;
  std::uint64_t length = 0;

  std::string read(std::uint64_t offset, std::size_t count) {
    if (!file) return text.substr(static_cast<std::size_t>(offset), count);
    std::string piece(count, '\0');
    // A read that met the end of the file leaves error flags behind, and a seek would fail while
    // they are set.
    file->clear();
    // With file_offset 100, body offset 50 is read from byte 150 of the file.
    file->seekg(static_cast<std::streamoff>(file_offset + offset));
    file->read(piece.data(), static_cast<std::streamsize>(count));
    piece.resize(static_cast<std::size_t>(file->gcount()));
    return piece;
  }
};

}  // namespace

// Runs on a worker thread, several at a time. What a streamed reply needs must outlive this call,
// because the library asks for the pieces after it has returned.
void TlsServer::Impl::dispatch(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest recorded;
  recorded.method = request.method;
  recorded.target = request.target;
  recorded.path = request.path;
  recorded.request_line = request.method + " " + request.target + " " + request.version;
  for (const auto& [key, value] : request.headers) recorded.headers.emplace_back(key, value);
  recorded.body = request.body;

  Handler handler;
  {
    std::lock_guard lock(mutex);
    // Recorded before the lookup, so requests that end in 404 or 500 show up in requests() too.
    requests.push_back(recorded);
    auto found = handlers.find({request.method, request.path});
    // The handler is copied out so that it can run without the lock, even if handle() replaces it
    // meanwhile.
    if (found != handlers.end()) handler = found->second;
  }
  // Method and path must both match exactly; a handler for GET does not answer a POST to the same
  // path.
  if (!handler) {
    response.status = 404;
    return;
  }
  Reply reply;
  try {
    // What a handler throws becomes a 500 with the exception's text, so the test's client gets to
    // see it.
    reply = handler(recorded);
  } catch (const std::exception& error) {
    response.status = 500;
    response.set_content(error.what(), "text/plain");
    return;
  }

  // A stall cut short by the server's stop answers 503 rather than the scripted reply.
  if (reply.stall_before_head.count() > 0 && !wait_for(reply.stall_before_head)) {
    response.status = 503;
    return;
  }

  response.status = reply.status;
  std::string content_type = "application/octet-stream";
  for (auto& [key, value] : reply.headers) {
    // The content type goes to the library as an argument of the content calls; the other headers
    // are added as they are, repeated names included.
    if (equal_ignoring_ascii_case(key, "Content-Type")) {
      content_type = value;
    } else {
      response.headers.emplace(key, value);
    }
  }

  // A reply without timing, cutting or length tricks is handed over whole; the rest goes through a
  // provider that is asked piece by piece.
  const bool simple = reply.body_file.empty() && !reply.declared_length && !reply.chunked && !reply.cut_after &&
                      !reply.stall_after && reply.piece_delay.count() == 0;
  if (simple) {
    response.set_content(reply.body, content_type);
    return;
  }

  // Shared, because the provider is stored in a copyable std::function and an ifstream cannot be
  // copied.
  auto source = std::make_shared<BodySource>();
  if (reply.body_file.empty()) {
    source->text = std::move(reply.body);
    source->length = source->text.size();
  } else {
    source->file = std::make_unique<std::ifstream>(reply.body_file, std::ios::binary);
    if (!*source->file) throw std::runtime_error("cannot open " + reply.body_file.string());
    const auto size = std::filesystem::file_size(reply.body_file);
    // An offset beyond the end gives an empty body: for a file of 100 bytes, 150 becomes 100 and
    // the length 0.
    source->file_offset = std::min<std::uint64_t>(reply.body_file_offset, size);
    source->length = size - source->file_offset;
  }
  // Where the sending stops. A body of 1,000 bytes with cut_after 400 gives limit 400, while the
  // length stays 1,000.
  const std::uint64_t limit = std::min(source->length, reply.cut_after.value_or(source->length));
  // Shared by all copies of write_piece, so a reply stalls once and not again at each later piece.
  auto stalled = std::make_shared<bool>(false);
  // A piece size of 0 would yield empty pieces, which end the response.
  const std::size_t piece_size = std::max<std::size_t>(reply.piece_size, 1);

  // Writes the piece starting at `offset`; false closes the connection.
  auto write_piece = [this, source, stalled, reply, limit, piece_size](std::uint64_t offset, httplib::DataSink& sink) {
    if (reply.stall_after && !*stalled && offset >= *reply.stall_after) {
      *stalled = true;
      if (!wait_for(reply.stall_for)) return false;
    }
    // Reached when the body is cut, or when the declared length is greater than what there is to
    // send. The client is then left with less than it was promised.
    if (offset >= limit) return false;
    std::uint64_t end = std::min<std::uint64_t>(limit, offset + piece_size);
    // Ends the piece exactly at the stall point. With pieces of 4,096 and a stall after 5,000, the
    // first piece is 0 to 4,096, the second stops at 5,000, then comes the stall, and the third
    // starts at 5,000.
    if (reply.stall_after && !*stalled && offset < *reply.stall_after) end = std::min(end, *reply.stall_after);
    const std::string piece = source->read(offset, static_cast<std::size_t>(end - offset));
    if (piece.empty() || !sink.write(piece.data(), piece.size())) return false;
    if (reply.piece_delay.count() > 0 && !wait_for(reply.piece_delay)) return false;
    return true;
  };

  if (reply.chunked) {
    response.set_chunked_content_provider(content_type,
                                          [write_piece, limit, source](std::size_t offset, httplib::DataSink& sink) {
                                            // Only a body sent to its full length gets the closing
                                            // chunk. When cut at 400 of 1,000, offset 400 is below
                                            // the length but not below the limit, so false is
                                            // returned and the chunked body stays unfinished.
                                            if (offset >= source->length) {
                                              sink.done();
                                              return true;
                                            }
                                            return offset < limit && write_piece(offset, sink);
                                          });
    return;
  }

  // By default the full length is announced, not the limit, so that a cut shows up at the client
  // as a short body.
  const std::uint64_t declared = reply.declared_length.value_or(source->length);
  response.set_content_provider(
      static_cast<std::size_t>(declared), content_type,
      [write_piece](std::size_t offset, std::size_t, httplib::DataSink& sink) { return write_piece(offset, sink); });
}

// The order matters: certificate and callbacks first, then the port, then the accept thread. The
// constructor returns once the server is running, so a test can connect at once. A bad certificate
// or a port that cannot be bound throws before the thread exists.
TlsServer::TlsServer(const TlsServerOptions& options) : impl_(std::make_unique<Impl>()) {
  const std::string cert = options.cert.string();
  const std::string key = options.key.string();
  const bool tls12_only = options.tls12_only;
  Impl* impl = impl_.get();
  impl_->server = std::make_unique<httplib::SSLServer>([cert, key, tls12_only, impl](SSL_CTX& ctx) {
    if (SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) != 1) return false;
    if (SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) return false;
    // Catches a certificate and a key that do not belong together. A false from this callback
    // makes is_valid() false below.
    if (SSL_CTX_check_private_key(&ctx) != 1) return false;
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(&ctx, tls12_only ? TLS1_2_VERSION : TLS1_3_VERSION);
    SSL_CTX_set_alpn_select_cb(&ctx, &Impl::select_alpn, impl);
    return true;
  });
  auto& server = *impl_->server;
  if (!server.is_valid()) throw std::runtime_error("test server: cannot load " + cert + " / " + key);

  // A peer that closed its connection second leaves the fixed port in
  // TIME_WAIT for a minute (kelo-server closes after `check` and /ready);
  // the library's own SO_REUSEPORT alone does not bind over that,
  // SO_REUSEADDR does. A listening holder still keeps the port.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  });
  // A stalled reply occupies its worker for the whole wait; with 16 of them, other requests are
  // still answered meanwhile. The library takes ownership of the queue.
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  server.set_keep_alive_timeout(1);
  // Ranges are the handlers' business: the server never cuts a body itself.
  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
    // The library passes the request as const, but its parsed ranges must go before it acts on
    // them. The Range header itself stays, so handlers and records still see it.
    const_cast<httplib::Request&>(request).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto dispatch = [impl](const httplib::Request& request, httplib::Response& response) {
    impl->dispatch(request, response);
  };
  // The patterns take every path; the real choice is made in dispatch, which lets handlers be
  // added after the server has started.
  server.Get(".*", dispatch);
  server.Post(".*", dispatch);
  server.Put(".*", dispatch);
  server.Delete(".*", dispatch);
  server.Patch(".*", dispatch);
  server.Options(".*", dispatch);

  if (options.port == 0) {
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1");
    impl_->port = static_cast<std::uint16_t>(port);
  } else {
    // A fixed port may still be held for a moment by the server of the test
    // that used it before (the tests that share it take turns).
    bool bound = false;
    // Up to 100 tries with 100 ms between them, so about ten seconds before it gives up.
    for (int tries = 0; tries < 100 && !(bound = server.bind_to_port("127.0.0.1", options.port)); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!bound) throw std::runtime_error("test server: cannot bind 127.0.0.1:" + std::to_string(options.port));
    impl_->port = options.port;
  }
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // stop() only works once the accept loop runs.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The flag is set under the mutex so that a reply about to wait cannot miss it. Waiting replies
// are woken before the join; otherwise the join could last as long as their stalls.
TlsServer::~TlsServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stop_signal.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t TlsServer::port() const { return impl_->port; }

std::string TlsServer::origin() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

// A second call for the same method and path replaces the first handler; requests already being
// answered keep their copy.
void TlsServer::handle(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

void TlsServer::reply(std::string method, std::string path, Reply reply) {
  // The stored reply is copied for each request, since dispatch moves parts out of the one it
  // gets.
  handle(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

// Returns a copy, because worker threads may add to the list as soon as the lock is released.
std::vector<RecordedRequest> TlsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<std::vector<std::string>> TlsServer::alpn_offers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->alpn_offers;
}

// The ALPN offers are kept; only the requests are forgotten.
void TlsServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

// Certificates.

namespace {

// Makes an OpenSSL free function the deleter's type, so the pointers below need no stored function
// and free their object also when check throws.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

std::unique_ptr<FILE, FileCloser> open_file(const std::filesystem::path& path, const char* mode) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), mode));
  check(file != nullptr, "cannot open a file");
  return file;
}

std::string der_sha256(X509* cert) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself; it must go back through
  // OPENSSL_free. The digest covers the DER bytes, so it does not depend on how the PEM text is
  // laid out.
  const int length = i2d_X509(cert, &der);
  check(length > 0, "cannot encode");
  std::string digest = sha256_hex(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  return digest;
}

}  // namespace

// Builds a self-signed certificate and writes it and its key to dir as PEM files named after
// options.name. With options.key the given key is used again, so a new certificate can carry the
// same public key.
TestCertificate make_test_certificate(const std::filesystem::path& dir, const CertificateOptions& options) {
  PkeyPtr key;
  if (options.key) {
    auto file = open_file(*options.key, "r");
    key.reset(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  } else {
    key.reset(EVP_EC_gen("P-256"));
  }
  check(key != nullptr, "no key");

  X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  std::uint64_t serial = 0;
  check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "serial");
  // The shift clears the top bit, so the serial takes at most 8 bytes in DER without an extra
  // leading zero.
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1) == 1, "serial");
  constexpr long DAY = 24 * 60 * 60;
  // A valid certificate runs from a day ago to 30 days ahead, an expired one from 30 days ago to a
  // day ago.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), options.expired ? -30 * DAY : -DAY) != nullptr, "time");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), options.expired ? -DAY : 30 * DAY) != nullptr, "time");
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "pubkey");

  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string common_name = options.hosts.empty() ? std::string("test") : options.hosts.front();
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
        "name");
  // Subject and issuer are the same name, as the certificate is signed with its own key.
  check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  if (!options.hosts.empty()) {
    std::string san;
    for (const auto& host : options.hosts) {
      if (!san.empty()) san += ",";
      const bool ip = host.find_first_not_of("0123456789.") == std::string::npos || host.find(':') != std::string::npos;
      san += (ip ? "IP:" : "DNS:") + host;
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str()));
    check(ext != nullptr && X509_add_ext(cert.get(), ext.get(), -1) == 1, "subjectAltName");
  }
  // Must come after every other change, since the signature covers the names, dates, key and
  // extensions.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

  TestCertificate made;
  made.cert = dir / (options.name + ".crt");
  made.key = dir / (options.name + ".key");
  {
    // The scope closes the file, and so flushes it, before anyone is told its path.
    auto file = open_file(made.cert, "w");
    check(PEM_write_X509(file.get(), cert.get()) == 1, "write certificate");
  }
  {
    auto file = open_file(made.key, "w");
    // No cipher is given, so the key is written unencrypted and can be loaded without a
    // passphrase.
    check(PEM_write_PrivateKey(file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  }
  made.sha256 = der_sha256(cert.get());
  return made;
}

std::string certificate_sha256(const std::filesystem::path& cert_pem) {
  auto file = open_file(cert_pem, "r");
  X509Ptr cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "cannot read certificate");
  return der_sha256(cert.get());
}

// Signing.

TestSigner::TestSigner(std::string_view seed_hex) {
  auto seed = decode_hex(seed_hex);
  // An Ed25519 seed is 32 bytes, so 64 hex digits.
  if (!seed || seed->size() != 32) throw std::runtime_error("test signer: the seed must be 64 hex characters");
  key_ = ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed->data(), 32));
}

TestSigner TestSigner::from_file(const std::filesystem::path& seed_file) {
  std::ifstream in(seed_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened sets the fail flag without the end flag, which is what this
  // catches. The text goes on untrimmed to the constructor.
  if (!in && !in.eof()) throw std::runtime_error("test signer: cannot read " + seed_file.string());
  return TestSigner(text);
}

std::string TestSigner::public_key_hex() const { return to_hex(key_.public_key); }

std::string TestSigner::sign_hex(const nlohmann::json& data) const {
  // The signature covers the canonical bytes of data, not the text that envelope() dumps, so a
  // checker has to build the same canonical form.
  return to_hex(ed25519_sign(key_, canonical_message(data)));
}

std::string TestSigner::envelope(const nlohmann::json& data) const {
  return nlohmann::json{{"data", data}, {"sig", sign_hex(data)}}.dump();
}

Reply TestSigner::signed_reply(const nlohmann::json& data, int status) const {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = envelope(data);
  return reply;
}

TestProfile test_profile() {
  TestProfile profile;
  profile.dir = KELO_TEST_PROFILE_DIR;
  profile.certificate.cert = profile.dir / "tls.crt";
  profile.certificate.key = profile.dir / "tls.key";
  // The digest here and the public key below are worked out from the files, so they follow the
  // profile when its files change.
  profile.certificate.sha256 = certificate_sha256(profile.certificate.cert);
  profile.signing_key = profile.dir / "signing.key";
  profile.public_key_hex = TestSigner::from_file(profile.signing_key).public_key_hex();
  return profile;
}

}  // namespace kelo::test
