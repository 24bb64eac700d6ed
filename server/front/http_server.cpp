#include "front/http_server.hpp"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "api/contract.hpp"
#include "core/canonical.hpp"
#include "core/ed25519.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "service/data_dir.hpp"
#include "service/file_cache.hpp"
#include "service/files.hpp"
#include "service/form.hpp"
#include "service/service.hpp"
#include "service/signing_key.hpp"
#include "service/tls_cert.hpp"
#include "storage/open_storage.hpp"

namespace kelo::server {

namespace c = contract;

struct ServedFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string sha256;
  std::int64_t modified_at = 0;  // 0: no Last-Modified
  std::string content_type;
  bool private_copy = false;  // ticketed: never cached by intermediaries
};

struct RunningServer::State {
  ServeOptions options;
  DataDir dir;
  Profile profile;
  Ed25519KeyPair key;
  std::unique_ptr<Storage> storage;
  std::unique_ptr<Service> service;
  std::unique_ptr<FileCache> files;
  std::vector<std::pair<std::string, ServedFile>> fonts;  // server path, file
  std::string tls_error;
  std::unique_ptr<httplib::SSLServer> http;
  std::thread listener;
  std::atomic<bool> listener_done{false};
  int port = 0;
  bool stopped = false;

  ~State() { std::ranges::fill(key.secret_key, 0); }
};

namespace {

constexpr std::size_t STREAM_BUFFER = 64 * 1024;

std::string envelope_text(const Payload& payload, const Ed25519KeyPair& key) {
  nlohmann::json data = nlohmann::json::object();
  for (const auto& [name, value] : payload) data[name] = value;
  const auto sig = ed25519_sign(key, canonical_message(data));
  const nlohmann::json envelope = {{std::string(c::ENVELOPE_DATA), data}, {std::string(c::ENVELOPE_SIG), to_hex(sig)}};
  return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void send_reply(const RunningServer::State& state, httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
  if (reply.status == 429) res.set_header("Retry-After", std::to_string(LOCKOUT_SECONDS));
  res.set_content(envelope_text(reply.data, state.key), "application/json; charset=utf-8");
}

std::string status_message(int status) {
  switch (status) {
    case 400: return "请求格式无效";
    case 404: return "接口不存在";
    case 405: return "请求方法不支持";
    case 413: return "请求过大";
    case 414: return "请求地址过长";
    case 415: return "请求格式无效";
    case 416: return "请求的下载范围无效";
    default: break;
  }
  if (status >= 500) return "服务器内部错误，请稍后再试";
  return "请求无效 (HTTP " + std::to_string(status) + ")";
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char ch) { return ch >= '0' && ch <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One byte range of a Range header. Several ranges, other units or a form we
// do not read are ignored (the whole file is sent); a range that starts past
// the end cannot be served.
struct ByteRange {
  enum class Kind { Whole, Part, Unsatisfiable } kind = Kind::Whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

ByteRange parse_range(std::string_view header, std::uint64_t size) {
  ByteRange whole{ByteRange::Kind::Whole, 0, size - 1};
  header = trim_unicode_space(header);
  if (header.size() < 6 || !equal_ignoring_ascii_case(header.substr(0, 6), "bytes=")) return whole;
  const std::string_view range_text = trim_unicode_space(header.substr(6));
  const std::size_t dash = range_text.find('-');
  if (dash == std::string_view::npos || range_text.find(',') != std::string_view::npos) return whole;
  const std::string_view from = range_text.substr(0, dash);
  const std::string_view to = range_text.substr(dash + 1);
  if (from.empty()) {  // the last N bytes
    auto suffix = parse_decimal(to);
    if (!suffix) return whole;
    if (*suffix == 0) return {ByteRange::Kind::Unsatisfiable};
    return {ByteRange::Kind::Part, size - std::min(*suffix, size), size - 1};
  }
  auto first = parse_decimal(from);
  if (!first) return whole;
  std::uint64_t last = size - 1;
  if (!to.empty()) {
    auto end = parse_decimal(to);
    if (!end || *end < *first) return whole;
    last = std::min(*end, size - 1);
  }
  if (*first >= size) return {ByteRange::Kind::Unsatisfiable};
  return {ByteRange::Kind::Part, *first, last};
}

void stream_file(const RunningServer::State& state, const httplib::Request& req, httplib::Response& res,
                 const ServedFile& served) {
  auto opened = platform::File::open(served.path, platform::OpenMode::Read);
  if (!opened) {
    send_reply(state, res,
               internal_error("cannot open " + platform::path_text(served.path) + ": " + opened.error().text));
    return;
  }
  auto info = opened->info();
  if (!info || info->size != served.size) {
    send_reply(state, res,
               internal_error(platform::path_text(served.path) + " no longer has the size it was published with"));
    return;
  }
  // cpp-httplib 0.11 mis-serves ranges that start at or past the end (it
  // sends a wrapped-around Content-Length); ranges are handled here, and its
  // own copy of them is cleared so that it sends exactly what we give it. The
  // request object is httplib's own non-const local, so the change is sound.
  const ByteRange range = req.has_header("Range") ? parse_range(req.get_header_value("Range"), served.size)
                                                  : ByteRange{ByteRange::Kind::Whole, 0, served.size - 1};
  const_cast<httplib::Request&>(req).ranges.clear();

  res.set_header("Accept-Ranges", "bytes");
  res.set_header("ETag", "\"" + served.sha256 + "\"");
  if (served.modified_at > 0) res.set_header("Last-Modified", http_date(served.modified_at));
  if (served.private_copy) res.set_header("Cache-Control", "private, no-store");
  if (range.kind == ByteRange::Kind::Unsatisfiable) {
    res.set_header("Content-Range", "bytes */" + std::to_string(served.size));
    send_reply(state, res, refusal(416, status_message(416)));
    return;
  }
  if (range.kind == ByteRange::Kind::Part) {
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                        std::to_string(served.size));
  } else {
    res.status = 200;
  }
  auto file = std::make_shared<platform::File>(std::move(*opened));
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(STREAM_BUFFER);
  const std::uint64_t first = range.first;
  res.set_content_provider(static_cast<std::size_t>(range.last - range.first + 1), served.content_type,
                           [file, buffer, first](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             const std::size_t want = std::min(length, buffer->size());
                             auto n = file->read_at(first + offset, std::span<std::uint8_t>(buffer->data(), want));
                             if (!n || *n == 0) return false;  // the file shrank: end the connection
                             return sink.write(reinterpret_cast<const char*>(buffer->data()), *n);
                           });
}

bool is_api_path(std::string_view api) {
  return api == c::PATH_HEALTH || api == c::PATH_LOGIN || api == c::PATH_REGISTER || api == c::PATH_DOWNLOAD_PREPARE ||
         api == c::PATH_DOWNLOAD;
}

void handle_post(RunningServer::State& state, const httplib::Request& req, httplib::Response& res) {
  const std::string& base = state.profile.base_url.path;
  const std::string_view path = req.path;
  const std::string_view api = path.starts_with(base) ? path.substr(base.size()) : std::string_view();
  if (!is_api_path(api)) return send_reply(state, res, refusal(404, status_message(404)));
  if (api == c::PATH_DOWNLOAD) return send_reply(state, res, refusal(405, status_message(405)));
  if (!req.body.empty()) {
    const std::string type = req.get_header_value("Content-Type");
    const std::string_view media = trim_unicode_space(std::string_view(type).substr(0, type.find(';')));
    if (!equal_ignoring_ascii_case(media, c::FORM_CONTENT_TYPE)) {
      return send_reply(state, res, refusal(415, status_message(415)));
    }
  }
  auto form = parse_form_strict(req.body);
  if (!form) return send_reply(state, res, refusal(400, status_message(400)));
  Service& service = *state.service;
  if (api == c::PATH_HEALTH) return send_reply(state, res, handle_health(service));
  if (api == c::PATH_REGISTER) return send_reply(state, res, handle_register(service, *form, Caller{req.remote_addr}));
  if (api == c::PATH_LOGIN) return send_reply(state, res, handle_login(service, *form, Caller{req.remote_addr}));
  return send_reply(state, res, handle_download_prepare(service, *form, Caller{req.remote_addr}));
}

void handle_get(RunningServer::State& state, const httplib::Request& req, httplib::Response& res) {
  const std::string& base = state.profile.base_url.path;
  const std::string_view path = req.path;
  for (const auto& [server_path, file] : state.fonts) {
    if (path == server_path) return stream_file(state, req, res, file);
  }
  const std::string_view api = path.starts_with(base) ? path.substr(base.size()) : std::string_view();
  if (api != c::PATH_DOWNLOAD) {
    return send_reply(state, res, refusal(is_api_path(api) ? 405 : 404, status_message(is_api_path(api) ? 405 : 404)));
  }
  // The query is read as strictly as a form: exactly one member, `dl`.
  const std::size_t question = req.target.find('?');
  auto query = parse_form_strict(question == std::string::npos ? std::string_view()
                                                               : std::string_view(req.target).substr(question + 1));
  if (!query || query->size() != 1 || !query->contains(c::QUERY_DOWNLOAD_TICKET)) {
    return send_reply(state, res, refusal(400, "下载票据格式无效，请重新登录"));
  }
  auto grant =
      check_download_ticket(*state.service, form_value(*query, c::QUERY_DOWNLOAD_TICKET), Caller{req.remote_addr});
  if (!grant) return send_reply(state, res, grant.error());
  const ReleaseFile& f = grant->file;
  auto local = state.files->local_file(f);
  if (!local) return send_reply(state, res, internal_error(local.error()));
  stream_file(state, req, res,
              ServedFile{*local, f.size, f.sha256, f.modified_at,
                         f.kind == FileKind::Client ? "application/java-archive" : "application/octet-stream", true});
}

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

std::expected<void, std::string> check_private(const std::filesystem::path& path) {
  auto owner_only = platform::private_to_owner(path);
  if (!owner_only) return std::unexpected("cannot read " + platform::path_text(path) + ": " + owner_only.error().text);
  if (!*owner_only) {
    return std::unexpected(platform::path_text(path) + " must be readable by its owner only (chmod 600)");
  }
  return {};
}

// Checks that the keys, certificate and fonts are the ones profile.json
// promises, so launchers built from it can trust what this server sends.
std::expected<void, std::string> check_data_dir(RunningServer::State& state) {
  auto profile = load_profile(state.dir);
  if (!profile) return std::unexpected(profile.error());
  state.profile = std::move(*profile);
  if (auto p = check_private(state.dir.signing_key()); !p) return p;
  if (auto p = check_private(state.dir.tls_key()); !p) return p;
  auto key = load_signing_key(state.dir.signing_key());
  if (!key) return std::unexpected(key.error());
  state.key = *key;
  std::ranges::fill(key->secret_key, 0);
  if (to_hex(state.key.public_key) != state.profile.server_public_key) {
    return std::unexpected("signing.key does not belong to server_public_key in " +
                           platform::path_text(state.dir.profile()));
  }
  auto pem = platform::read_whole_file(state.dir.tls_certificate());
  if (!pem) {
    return std::unexpected("cannot read " + platform::path_text(state.dir.tls_certificate()) + ": " + pem.error().text);
  }
  auto fingerprint = certificate_fingerprint(*pem);
  if (!fingerprint)
    return std::unexpected(platform::path_text(state.dir.tls_certificate()) + ": " + fingerprint.error());
  if (*fingerprint != state.profile.pinned_cert_sha256) {
    return std::unexpected("tls.crt is not the certificate pinned by pinned_cert_sha256 in " +
                           platform::path_text(state.dir.profile()));
  }
  return {};
}

// UTC, ISO 8601, for the access log.
std::string log_time() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss hms{now - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return text;
}

}  // namespace

std::string http_date(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds{unix_seconds}};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const weekday wd{day};
  const hh_mm_ss hms{t - day};
  static constexpr std::array<const char*, 7> DAYS{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> MONTHS{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", DAYS[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), MONTHS[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return text;
}

RunningServer::RunningServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

RunningServer::~RunningServer() { stop(); }

int RunningServer::port() const { return state_->port; }

void RunningServer::stop() {
  if (state_->stopped) return;
  state_->stopped = true;
  // httplib's stop() only works once the listener loop runs: wait for it.
  while (!state_->http->is_running() && !state_->listener_done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  state_->http->stop();
  if (state_->listener.joinable()) state_->listener.join();
}

std::expected<std::unique_ptr<RunningServer>, std::string> RunningServer::start(const ServeOptions& options) {
  platform::create_private_files();
  auto state = std::make_unique<State>();
  state->options = options;
  state->dir = DataDir{options.data_dir};
  if (auto checked = check_data_dir(*state); !checked) return std::unexpected(checked.error());
  if (auto made = platform::create_directories(state->dir.releases()); !made) {
    return std::unexpected("cannot create " + platform::path_text(state->dir.releases()) + ": " + made.error().text);
  }
  auto storage = open_chosen_storage(state->dir.database(), options.database);
  if (!storage) return std::unexpected(storage.error());
  state->storage = std::move(*storage);
  state->files = std::make_unique<FileCache>(state->dir, *state->storage);
  const std::int64_t started_at =
      options.clock
          ? options.clock()
          : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  auto fonts = local_font_files(state->dir, state->profile, *state->storage, *state->files, started_at);
  if (!fonts) return std::unexpected(fonts.error());
  for (std::size_t i = 0; i < c::FONT_PATHS.size(); ++i) {
    const FontEntry& font = state->profile.fonts[i];
    state->fonts.emplace_back(std::string(c::FONT_PATHS[i].server_path),
                              ServedFile{(*fonts)[i], font.size, font.sha256, 0, "font/ttf", false});
  }
  state->service = std::make_unique<Service>(
      *state->storage, ServiceOptions{options.server_name, options.token_ttl, options.ticket_ttl, options.clock});

  const std::string cert = state->dir.tls_certificate().string();
  const std::string key = state->dir.tls_key().string();
  State* s = state.get();
  state->http = std::make_unique<httplib::SSLServer>([s, cert, key](SSL_CTX& ctx) {
    if (SSL_CTX_set_min_proto_version(&ctx, TLS1_3_VERSION) != 1) {
      s->tls_error = "TLS 1.3 is not available";
      return false;
    }
    SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) != 1) {
      s->tls_error = "cannot load the certificate " + cert;
      return false;
    }
    if (SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(&ctx) != 1) {
      s->tls_error = "cannot load the TLS key " + key + " (or it does not match the certificate)";
      return false;
    }
    SSL_CTX_set_alpn_select_cb(&ctx, select_http11, nullptr);
    return true;
  });
  if (!state->http->is_valid()) {
    return std::unexpected(state->tls_error.empty() ? std::string("cannot set up TLS") : state->tls_error);
  }
  httplib::SSLServer& http = *state->http;
  const std::size_t threads = std::max<std::size_t>(options.threads, 2);
  http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http.set_payload_max_length(MAX_REQUEST_BODY);
  http.set_keep_alive_max_count(100);
  http.set_keep_alive_timeout(5);
  http.set_read_timeout(10);
  http.set_write_timeout(60);
  http.set_tcp_nodelay(true);
  http.Post(".*", [s](const httplib::Request& req, httplib::Response& res) { handle_post(*s, req, res); });
  http.Get(".*", [s](const httplib::Request& req, httplib::Response& res) { handle_get(*s, req, res); });
  http.set_error_handler(httplib::Server::HandlerWithResponse([s](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty() || res.content_length_ > 0) return httplib::Server::HandlerResponse::Unhandled;
    const int status = res.status;
    send_reply(*s, res, refusal(status, status_message(status)));
    return httplib::Server::HandlerResponse::Handled;
  }));
  http.set_exception_handler([s](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
    std::string what = "unknown exception";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    send_reply(*s, res, internal_error("request failed: " + what));
  });
  if (options.access_log) {
    http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      // The path only: the query of a download carries its ticket.
      platform::write_stderr(log_time() + " " + req.remote_addr + " " + req.method + " " + req.path + " " +
                             std::to_string(res.status) + "\n");
    });
  }

  const int port = options.listen_port >= 0 ? options.listen_port : state->profile.base_url.port;
  if (port == 0) {
    state->port = http.bind_to_any_port(options.listen_host);
    if (state->port <= 0) return std::unexpected("cannot listen on " + options.listen_host);
  } else {
    if (!http.bind_to_port(options.listen_host, port)) {
      return std::unexpected("cannot listen on " + options.listen_host + " port " + std::to_string(port) +
                             " (in use, or not an address of this machine)");
    }
    state->port = port;
  }
  state->listener = std::thread([s] {
    s->http->listen_after_bind();
    s->listener_done = true;
  });
  return std::unique_ptr<RunningServer>(new RunningServer(std::move(state)));
}

}  // namespace kelo::server
