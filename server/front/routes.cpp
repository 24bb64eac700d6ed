// Routing: reads one request under the head and body limits, checks its
// framing, and sends it to the API (its storage steps on the storage pool, a
// login's or sign-up's hash on the hashing pool), the
// cached health answer, or a file (a download, a font, a launcher).
#include <algorithm>
#include <array>
#include <charconv>
#include <functional>

#include "core/text.hpp"
#include "front/front.hpp"
#include "protocol/contract.hpp"
#include "protocol/refusals.hpp"
#include "protocol/version.hpp"
#include "service/form.hpp"
#include "service/launchers.hpp"
#include "test_hooks.hpp"

namespace kelo::server {

namespace c = contract;

namespace {

// How long a cached health answer is served before the releases are looked at again.
constexpr std::chrono::milliseconds HEALTH_RECHECK{1000};
// The readiness route a load balancer checks (outside the API).
constexpr std::string_view READY_PATH = "/ready";

// What the paths outside the API and the download path take.
constexpr const char* GET_ONLY = "GET, HEAD";

// A 405 that names the methods the path takes.
net::awaitable<bool> send_not_allowed(Connection& conn, const RequestRecord& request, const char* allow,
                                      bool keep_alive) {
  Answer answer = front_refusal(conn.s, 405);
  answer.headers.emplace_back(http::field::allow, allow);
  co_return co_await send_answer(conn, request, answer, keep_alive);
}

// A test program's hook (test_hooks.hpp) runs first in the launcher route's
// job; one that throws shows what a failed job is answered with.
void run_launcher_job_hook() {
  if (const JobHook hook = launcher_job_hook()) hook();
}

bool is_api_path(std::string_view api) {
  return api == c::PATH_HEALTH || api == c::PATH_LOGIN || api == c::PATH_REGISTER || api == c::PATH_DOWNLOAD_PREPARE ||
         api == c::PATH_DOWNLOAD || api == c::PATH_LAUNCHER;
}

std::string_view route_name(std::string_view api) {
  if (api == c::PATH_HEALTH) return "health";
  if (api == c::PATH_LOGIN) return "login";
  if (api == c::PATH_REGISTER) return "register";
  if (api == c::PATH_DOWNLOAD_PREPARE) return "download_prepare";
  if (api == c::PATH_DOWNLOAD) return "download";
  if (api == c::PATH_LAUNCHER) return "launcher";
  return "other";
}

// Whether a field of a head is folded over several lines (obsolete, and read
// differently by different parsers).
bool is_folded(std::string_view head) {
  return head.find("\r\n ") != std::string_view::npos || head.find("\r\n\t") != std::string_view::npos;
}

// Whether a line of a head ends in a bare LF: such a head is refused at once
// rather than waited on for a CRLF CRLF that never comes.
bool has_bare_lf(std::string_view head) {
  for (std::size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    if (at == 0 || head[at - 1] != '\r') return true;
  }
  return false;
}

// Under the cache's lock: what the requests answered at once see.
void show(HealthCache& cache) {
  const auto until = cache.refreshing ? std::chrono::steady_clock::time_point::max() : cache.checked + HEALTH_RECHECK;
  cache.fresh_until.store(until.time_since_epoch().count(), std::memory_order_release);
}

// The cached health answer while no look at the releases is due; nothing
// when one is, and then the caller makes it.
std::optional<WrittenAnswer> cached_health_or_refresh(HealthCache& cache) {
  const std::lock_guard lock(cache.mutex);
  if (cache.refreshing || std::chrono::steady_clock::now() - cache.checked < HEALTH_RECHECK) return cache.written;
  cache.refreshing = true;
  show(cache);
  return std::nullopt;
}

// This thread's copy of the cached health answer while no look at the
// releases is due; nothing when one is. No lock is taken and no shared line
// written unless the answer changed.
const WrittenAnswer* local_health(HealthCache& cache, std::chrono::steady_clock::time_point now) {
  if (now.time_since_epoch().count() >= cache.fresh_until.load(std::memory_order_acquire)) return nullptr;
  struct Copy {
    std::uint64_t version = 0;
    WrittenAnswer written;
  };
  thread_local Copy copy;
  if (copy.version != cache.version.load(std::memory_order_acquire)) {
    const std::lock_guard lock(cache.mutex);
    // Texts of its own: their reference counts stay on this thread too.
    copy.written = {cache.written.status, std::make_shared<const std::string>(*cache.written.keep_alive),
                    std::make_shared<const std::string>(*cache.written.closing)};
    copy.version = cache.version.load(std::memory_order_relaxed);
  }
  return &copy.written;
}

// The health answer is signed once and served from memory; at most once a
// second (and only when the pool has room) the releases are looked at again,
// and the answer is signed anew only when they changed.
net::awaitable<WrittenAnswer> health_answer(State& s) {
  HealthCache& cache = s.health;
  if (auto cached = cached_health_or_refresh(cache)) co_return std::move(*cached);
  auto job = [&s] { return handle_health(*s.node->service); };
  const net::any_io_executor executor = co_await net::this_coro::executor;
  auto pending = on_pool<Reply>(*s.storage_work, executor, std::move(job));
  PoolResult<Reply> fresh = co_await std::move(pending);
  // A look the storage failed keeps the last answer until readiness sees
  // the storage gone (and the front answers "try later" instead).
  const bool usable = fresh && fresh->status < 500;
  if (usable) take_health(cache, std::move(*fresh), s.node->key, s.server_header, std::chrono::steady_clock::now());
  const std::lock_guard lock(cache.mutex);
  if (!usable) {
    cache.refreshing = false;
    show(cache);
  }
  co_return cache.written;
}

// A service call on the pool, its answer signed there too; the pool's
// refusal when it is full.
template <class Call>
net::awaitable<PoolResult<Answer>> service_answer(State& s, WorkPool& pool, const net::any_io_executor& executor,
                                                  Call call, std::string source = {}) {
  return on_pool<Answer>(
      pool, executor, [&s, call = std::move(call)] { return signed_answer(s, call()); }, std::move(source));
}

// What a login or sign-up holds while its steps run on the pools: its
// hashing slot, what the steps pass on, and the answer's way back.
template <class Work, class Handler>
struct Steps {
  State& s;
  net::any_io_executor executor;
  Handler handler;
  WorkPool::Slot slot;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::function<std::expected<Work, Reply>()> begin;
  std::function<void(Work&)> hash;
  std::function<Reply(const Work&)> end;
  std::optional<Work> work;

  // Gives the slot back and resumes the request with its answer.
  void finish(PoolResult<Answer> answer) {
    slot.release();
    net::post(executor, [handler = std::move(handler), answer = std::move(answer)]() mutable {
      std::move(handler)(std::move(answer));
    });
  }
};

// The steps of a request that holds a hashing slot, each handing on to the
// next from the thread it ran on: the storage's part before the hash on the
// storage pool, the hash on the hashing thread the slot promised, the result
// stored on the storage pool again; then the slot goes back. The storage
// steps go ahead of the storage queue: there are no more of them than slots.
template <class Work>
net::awaitable<PoolResult<Answer>> steps_on_pools(State& s, const net::any_io_executor& executor, WorkPool::Slot slot,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  std::function<std::expected<Work, Reply>()> begin,
                                                  std::function<void(Work&)> hash,
                                                  std::function<Reply(const Work&)> end) {
  return net::async_initiate<decltype(net::use_awaitable), void(PoolResult<Answer>)>(
      [&s, executor, slot = std::move(slot), deadline, begin = std::move(begin), hash = std::move(hash),
       end = std::move(end)](auto handler) mutable {
        using Held = Steps<Work, decltype(handler)>;
        auto steps = std::make_shared<Held>(Held{s, executor, std::move(handler), std::move(slot), deadline,
                                                 std::move(begin), std::move(hash), std::move(end), std::nullopt});
        const auto ending = [steps] {
          auto job = [&steps = *steps] { return signed_answer(steps.s, steps.end(*steps.work)); };
          steps->finish(run_caught<Answer>(job, steps->deadline));
        };
        const auto hashing = [steps, ending] {
          auto job = [&steps = *steps] {
            steps.hash(*steps.work);
            return true;
          };
          PoolResult<bool> hashed = run_caught<bool>(job, std::nullopt);
          if (!hashed) return steps->finish(std::unexpected(hashed.error()));
          if (!steps->s.storage_work->submit_ahead(ending)) steps->finish(std::unexpected(PoolFailure::Full));
        };
        const auto beginning = [steps, hashing] {
          using Begun = std::expected<Work, Reply>;
          auto job = [&steps = *steps] { return steps.begin(); };
          PoolResult<Begun> begun = run_caught<Begun>(job, steps->deadline);
          if (!begun) return steps->finish(std::unexpected(begun.error()));
          if (!*begun) return steps->finish(signed_answer(steps->s, begun->error()));
          steps->work = std::move(**begun);
          if (!steps->slot.run(hashing)) steps->finish(std::unexpected(PoolFailure::Full));
        };
        if (!s.storage_work->submit_ahead(beginning)) steps->finish(std::unexpected(PoolFailure::Full));
      },
      net::use_awaitable);
}

// A login or a sign-up: a hashing slot first, in its turn in the fair queue,
// then its steps (steps_on_pools). A login's attempt is reserved only once
// the slot is held, so the reservation covers the hash and not the wait for
// it, and no hashing thread waits for the database. The storage deadline
// counts from the moment the request queued for its slot.
template <class Work>
net::awaitable<PoolResult<Answer>> in_steps(State& s, const net::any_io_executor& executor, std::string source,
                                            std::function<std::expected<Work, Reply>()> begin,
                                            std::function<void(Work&)> hash, std::function<Reply(const Work&)> end) {
  const auto deadline = std::chrono::steady_clock::now() + REQUEST_DEADLINE;
  auto waiting = pool_slot(*s.hashing, executor, std::move(source));
  PoolResult<WorkPool::Slot> slot = co_await std::move(waiting);
  if (!slot) co_return std::unexpected(slot.error());
  auto stepping =
      steps_on_pools<Work>(s, executor, std::move(*slot), deadline, std::move(begin), std::move(hash), std::move(end));
  co_return co_await std::move(stepping);
}

// A POST's form; the status to refuse it with when its body is not one.
std::expected<Form, int> posted_form(const http::request<http::string_body>& req) {
  if (!req.body().empty()) {
    const std::string_view type = req[http::field::content_type];
    const std::string_view media = trim_unicode_space(type.substr(0, type.find(';')));
    if (!equal_ignoring_ascii_case(media, c::FORM_CONTENT_TYPE)) return std::unexpected(415);
  }
  auto form = parse_form_strict(req.body());
  if (!form) return std::unexpected(400);
  return std::move(*form);
}

net::awaitable<bool> handle_post(Connection& conn, RequestRecord& request, const http::request<http::string_body>& req,
                                 std::string_view api, bool keep_alive) {
  State& s = conn.s;
  if (!is_api_path(api)) co_return co_await send_refusal(conn, request, 404, keep_alive);
  if (api == c::PATH_DOWNLOAD) co_return co_await send_not_allowed(conn, request, GET_ONLY, keep_alive);
  auto form = posted_form(req);
  if (!form) co_return co_await send_refusal(conn, request, form.error(), keep_alive);
  if (api == c::PATH_DOWNLOAD_PREPARE && s.options.access_log) {
    request.launcher = loggable_value(form_value(*form, c::FIELD_LAUNCHER));
  }
  // Without its storage the node answers every API call alike, its health
  // too: the launcher then shows the one "try later".
  if (!s.node->readiness->ready()) {
    Answer unavailable = unavailable_refusal(s);
    co_return co_await send_answer(conn, request, unavailable, keep_alive);
  }
  if (api == c::PATH_HEALTH) {
    const WrittenAnswer health = co_await health_answer(s);
    co_return co_await send_written(conn, request, health, keep_alive);
  }
  const Caller caller{conn.address};
  Service& service = *s.node->service;
  const net::any_io_executor executor = conn.stream.get_executor();
  net::awaitable<PoolResult<Answer>> pending;
  if (api == c::PATH_REGISTER || api == c::PATH_LOGIN) {
    // The form and the source's rate are checked before the request waits
    // for a hash, so a refused one takes no place in the hashing queue; the
    // queue then serves the sources that used it least first.
    const bool is_login = api == c::PATH_LOGIN;
    using Admitted = std::optional<Reply>;
    auto admit = [&service, form = *form, caller, is_login]() -> Admitted {
      return is_login ? admit_login(service, form, caller) : admit_register(service, form, caller);
    };
    auto admitting = on_pool<Admitted>(*s.storage_work, executor, std::move(admit));
    PoolResult<Admitted> admitted = co_await std::move(admitting);
    if (!admitted) {
      Answer failed = pool_refusal(s, admitted.error());
      co_return co_await send_answer(conn, request, failed, keep_alive);
    }
    if (*admitted) co_return co_await send_reply(conn, request, **admitted, keep_alive);
    std::string source = source_key(caller.address);
    if (is_login) {
      pending = in_steps<LoginCheck>(
          s, executor, std::move(source),
          [&service, form = *form, caller] { return begin_login(service, form, caller); }, check_login_password,
          [&service](const LoginCheck& check) { return end_login(service, check); });
    } else {
      pending = in_steps<SignUp>(
          s, executor, std::move(source),
          [&service, form = *form, caller] { return begin_register(service, form, caller); }, hash_sign_up,
          [&service](const SignUp& sign_up) { return end_register(service, sign_up); });
    }
  } else if (api == c::PATH_LAUNCHER) {
    pending = service_answer(s, *s.storage_work, executor, [&service, form = *form, caller] {
      run_launcher_job_hook();
      return handle_launcher(service, form, caller);
    });
  } else {
    pending = service_answer(s, *s.storage_work, executor, [&s, &service, form = *form, caller] {
      metrics::count_launcher(launcher_label(s, form_value(form, c::FIELD_LAUNCHER)));
      return handle_download_prepare(service, form, caller);
    });
  }
  PoolResult<Answer> answer = co_await std::move(pending);
  if (!answer) answer = pool_refusal(s, answer.error());
  co_return co_await send_answer(conn, request, *answer, keep_alive);
}

using LocalFile = std::expected<std::filesystem::path, std::string>;

// A file's local copy: `at_once` when it needs nothing made ready (the data
// directory's own copy), else made ready on the fills pool (a cache fill, or a
// look at a cached copy that may fetch it anew), whose queue a burst of
// downloads that start together would otherwise fill; without one, the
// answer to send.
net::awaitable<std::expected<std::filesystem::path, Answer>> local_copy(
    Connection& conn, const std::optional<std::filesystem::path>& at_once,
    const std::function<LocalFile()>& make_local) {
  State& s = conn.s;
  if (at_once) co_return *at_once;
  auto making = on_pool<LocalFile>(*s.fills, conn.stream.get_executor(), make_local);
  PoolResult<LocalFile> local = co_await std::move(making);
  if (!local) co_return std::unexpected(pool_refusal(s, local.error()));
  if (!*local) co_return std::unexpected(signed_answer(s, internal_error(local->error())));
  co_return std::move(**local);
}

// Sends `served` from its local copy.
net::awaitable<bool> send_local_copy(Connection& conn, RequestRecord& request,
                                     const http::request<http::string_body>& req, ServedFile served,
                                     const std::optional<std::filesystem::path>& at_once,
                                     const std::function<LocalFile()>& make_local, bool keep_alive) {
  std::expected<std::filesystem::path, Answer> local = co_await local_copy(conn, at_once, make_local);
  if (!local) co_return co_await send_answer(conn, request, local.error(), keep_alive);
  served.path = std::move(*local);
  co_return co_await send_file(conn, request, req, served, keep_alive);
}

// A launcher file: no ticket, but counted against the source's launcher
// allowance; the file made local (a cache fill on its own pool) and streamed
// as a download is.
net::awaitable<bool> send_launcher_file(Connection& conn, RequestRecord& request,
                                        const http::request<http::string_body>& req, std::string_view path,
                                        bool keep_alive) {
  State& s = conn.s;
  request.route = "launcher_file";
  if (!s.node->readiness->ready()) {
    Answer unavailable = unavailable_refusal(s);
    co_return co_await send_answer(conn, request, unavailable, keep_alive);
  }
  using Found = std::expected<Launcher, Answer>;
  Service& service = *s.node->service;
  auto find = [&s, &service, below = std::string(path.substr(c::LAUNCHER_FILES_PREFIX.size())),
               caller = Caller{conn.address}]() -> Found {
    auto found = find_launcher_file(service, below, caller);
    if (!found) return std::unexpected(signed_answer(s, found.error()));
    return *found;
  };
  auto finding = on_pool<Found>(*s.storage_work, conn.stream.get_executor(), std::move(find));
  PoolResult<Found> found = co_await std::move(finding);
  if (!found) {
    Answer failed = pool_refusal(s, found.error());
    co_return co_await send_answer(conn, request, failed, keep_alive);
  }
  if (!*found) co_return co_await send_answer(conn, request, found->error(), keep_alive);
  const Launcher& l = **found;
  const ServedFile served{{}, l.size, l.sha256, l.added_at, "application/octet-stream", false};
  // Named, not temporaries in the co_await: g++ 12 mishandles those.
  const ReleaseFile file = launcher_as_file(l);
  const std::optional<std::filesystem::path> at_once = s.node->files->local_file_at_once(file);
  std::function<LocalFile()> make_local = [&s, file] { return s.node->files->local_file(file); };
  co_return co_await send_local_copy(conn, request, req, served, at_once, make_local, keep_alive);
}

// A font: from the data directory, as checked at start, or from this node's
// cache of the database's copy, which is looked at again on every request
// (and fetched anew when it was damaged) as every cached file is.
net::awaitable<bool> send_font(Connection& conn, RequestRecord& request, const http::request<http::string_body>& req,
                               const ServedFile& font, bool keep_alive) {
  State& s = conn.s;
  request.route = "font";
  if (font.path.parent_path() != s.node->files->folder()) {
    co_return co_await send_file(conn, request, req, font, keep_alive);
  }
  std::function<LocalFile()> make_local = [&s, sha256 = font.sha256, size = font.size] {
    return s.node->files->local_blob(sha256, size);
  };
  const std::optional<std::filesystem::path> not_at_once;  // a cached copy is looked at every time
  co_return co_await send_local_copy(conn, request, req, font, not_at_once, make_local, keep_alive);
}

// A release file as a ticketed download serves it.
ServedFile download_of(const ReleaseFile& f, const std::filesystem::path& local) {
  return ServedFile{local,
                    f.size,
                    f.sha256,
                    f.modified_at,
                    f.kind == FileKind::Client ? "application/java-archive" : "application/octet-stream",
                    true};
}

// GET, and HEAD (the same answer without its body).
net::awaitable<bool> handle_get(Connection& conn, RequestRecord& request, const http::request<http::string_body>& req,
                                std::string_view path, std::string_view api, bool keep_alive) {
  State& s = conn.s;
  if (path.starts_with(c::LAUNCHER_FILES_PREFIX)) {
    co_return co_await send_launcher_file(conn, request, req, path, keep_alive);
  }
  for (const auto& [server_path, file] : s.fonts) {
    if (path == server_path) co_return co_await send_font(conn, request, req, file, keep_alive);
  }
  if (path == READY_PATH) {
    request.route = "ready";
    const bool ready = node_ready(s);
    if (conn.via_proxy) note_ready_check(s, conn.address, ready);
    Answer answer{ready ? 200 : 503, ready ? s.ready_body : s.unavailable_body, {}};
    co_return co_await send_answer(conn, request, answer, keep_alive);
  }
  if (api != c::PATH_DOWNLOAD) {
    if (is_api_path(api)) co_return co_await send_not_allowed(conn, request, "POST", keep_alive);
    co_return co_await send_refusal(conn, request, 404, keep_alive);
  }
  if (!s.node->readiness->ready()) {
    Answer unavailable = unavailable_refusal(s);
    co_return co_await send_answer(conn, request, unavailable, keep_alive);
  }
  // The query is read as strictly as a form: exactly one member, `dl`.
  const std::string_view target = req.target();
  const std::size_t question = target.find('?');
  auto query = parse_form_strict(question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
  if (!query || query->size() != 1 || !query->contains(c::QUERY_DOWNLOAD_TICKET)) {
    const Reply bad_ticket = refusal(400, std::string(refusals::TICKET_FORMAT));
    co_return co_await send_reply(conn, request, bad_ticket, keep_alive);
  }
  // The ticket is looked at, the file made ready (a cache fill, on a pool of
  // its own), and only then is one of the ticket's uses spent.
  using Checked = std::expected<DownloadGrant, Answer>;
  Service& service = *s.node->service;
  const std::string ticket = form_value(*query, c::QUERY_DOWNLOAD_TICKET);
  const auto signed_refusal = [&s](std::expected<DownloadGrant, Reply> grant) -> Checked {
    if (!grant) return std::unexpected(signed_answer(s, grant.error()));
    return *grant;
  };
  auto peek = [&service, ticket, signed_refusal] { return signed_refusal(peek_download_ticket(service, ticket)); };
  auto peeking = on_pool<Checked>(*s.storage_work, conn.stream.get_executor(), std::move(peek));
  PoolResult<Checked> peeked = co_await std::move(peeking);
  if (!peeked) {
    Answer failed = pool_refusal(s, peeked.error());
    co_return co_await send_answer(conn, request, failed, keep_alive);
  }
  if (!*peeked) co_return co_await send_answer(conn, request, peeked->error(), keep_alive);
  // The local copy: in the data directory, or this server's cache of the
  // database's contents.
  const std::optional<std::filesystem::path> at_once = s.node->files->local_file_at_once((*peeked)->file);
  const std::function<LocalFile()> find_local = [&s, f = (*peeked)->file] { return s.node->files->local_file(f); };
  std::expected<std::filesystem::path, Answer> local = co_await local_copy(conn, at_once, find_local);
  if (!local) co_return co_await send_answer(conn, request, local.error(), keep_alive);
  // A HEAD shows what a GET would fetch and spends none of the ticket's uses.
  if (request.head_only)
    co_return co_await send_file(conn, request, req, download_of((*peeked)->file, *local), keep_alive);
  auto spend = [&service, ticket, caller = Caller{conn.address}, signed_refusal] {
    return signed_refusal(check_download_ticket(service, ticket, caller));
  };
  auto spending = on_pool<Checked>(*s.storage_work, conn.stream.get_executor(), std::move(spend));
  PoolResult<Checked> checked = co_await std::move(spending);
  if (!checked) {
    Answer failed = pool_refusal(s, checked.error());
    co_return co_await send_answer(conn, request, failed, keep_alive);
  }
  if (!*checked) co_return co_await send_answer(conn, request, checked->error(), keep_alive);
  const ReleaseFile& f = (*checked)->file;
  if (f.sha256 != (*peeked)->file.sha256) {
    Answer failed = signed_answer(s, internal_error("release " + f.filename + " changed during a download"));
    co_return co_await send_answer(conn, request, failed, keep_alive);
  }
  co_return co_await send_file(conn, request, req, download_of(f, *local), keep_alive);
}

bool is_http_parse_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Refuses a request that broke the rules of the head or the body; the
// connection then ends (lingering: the rest of the request may be on its way).
net::awaitable<bool> refuse_and_close(Connection& conn, const RequestRecord& request, int status,
                                      std::string_view kind) {
  metrics::count_refusal(kind);
  co_return co_await send_refusal(conn, request, status, false);
}

// What reading a raw head found: its end (or more than a head may be), a
// field folded over several lines (obsolete and read differently by different
// parsers), or a line ended by a bare LF.
enum class RawHead { Read, Folded, BareLf };

// Reads until the buffer holds a whole request head (or more than a head may
// be), and tells whether the head breaks a rule the parser would not see or
// would wait on. The parser then reads the head from the buffer.
net::awaitable<std::pair<beast::error_code, RawHead>> read_raw_head(Connection& conn, std::size_t limit) {
  for (;;) {
    const std::string_view data(static_cast<const char*>(conn.buffer.data().data()), conn.buffer.size());
    const std::size_t end = data.find("\r\n\r\n");
    const std::string_view head = end == std::string_view::npos ? data.substr(0, limit + 1) : data.substr(0, end + 2);
    if (has_bare_lf(head)) co_return std::pair{beast::error_code(), RawHead::BareLf};
    if (end != std::string_view::npos) {
      co_return std::pair{beast::error_code(), is_folded(head) ? RawHead::Folded : RawHead::Read};
    }
    if (data.size() > limit) co_return std::pair{beast::error_code(), RawHead::Read};  // the parser refuses it
    // What has arrived is taken at once; only an empty socket is waited for.
    beast::error_code ec;
    std::size_t n = conn.stream.read_now(conn.buffer.prepare(4096), ec);
    if (ec == net::error::would_block) {
      std::tie(ec, n) = co_await conn.stream.async_read_some(conn.buffer.prepare(4096), nothrow);
    }
    if (ec) co_return std::pair{ec, RawHead::Read};
    conn.buffer.commit(n);
  }
}

// The first rule a complete head breaks: the status it is refused with and
// the counter it counts under.
struct BrokenRule {
  int status;
  std::string_view kind;
};

std::optional<BrokenRule> broken_rule(const http::request<http::string_body>& req, const FrontLimits& limits) {
  if (static_cast<std::size_t>(std::distance(req.begin(), req.end())) > limits.max_header_fields) {
    return BrokenRule{431, "too_many_fields"};
  }
  // One way to frame a body only: a single Content-Length holding a single
  // number, or chunked alone.
  const auto lengths = req.count(http::field::content_length);
  const auto codings = req.count(http::field::transfer_encoding);
  if (lengths > 1 || (lengths == 1 && req[http::field::content_length].find(',') != std::string_view::npos) ||
      (codings > 0 && (lengths > 0 || codings > 1 ||
                       !beast::iequals(trim_unicode_space(req[http::field::transfer_encoding]), "chunked")))) {
    return BrokenRule{400, "bad_framing"};
  }
  if (req.count(http::field::host) != 1) return BrokenRule{400, "bad_request"};
  return std::nullopt;
}

// The path of a request target, below the API's base (empty when outside it).
std::string_view api_path(std::string_view path, const std::string& base) {
  return path.starts_with(base) ? path.substr(base.size()) : std::string_view();
}

// Whom a request target names: this node (in origin form, or in absolute
// form with this node's host), another origin, or nothing a URI can be.
enum class Authority { Own, Foreign, Malformed };

// The origin form of an absolute-form target (https://host[:port]/path?query)
// that names this node, put in its place. The Host field is then not looked
// at: the target's authority is the request's. A target that names another
// origin (another host, port or scheme) is for a proxy, which this node is
// not; one with user information is refused.
Authority to_origin_form(const State& s, http::request<http::string_body>& req) {
  const std::string_view target = req.target();
  if (target.starts_with('/')) return Authority::Own;
  const std::size_t colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return Authority::Own;  // not absolute: no route has it
  const std::string_view scheme = target.substr(0, colon);
  const std::string_view rest = target.substr(colon + 3);
  const std::size_t path_at = std::min(rest.find('/'), rest.find('?'));
  const std::string_view authority = rest.substr(0, path_at);
  const std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return Authority::Malformed;
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return Authority::Malformed;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && !port.starts_with(':')) return Authority::Malformed;
    if (!port.empty()) port.remove_prefix(1);
  } else if (const std::size_t port_at = host.rfind(':'); port_at != std::string_view::npos) {
    port = host.substr(port_at + 1);
    host = host.substr(0, port_at);
  }
  int number = 443;
  if (!port.empty()) {
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size()) return Authority::Malformed;
  }
  const BaseUrl& own = s.node->profile.base_url;
  if (!equal_ignoring_ascii_case(scheme, "https") || !equal_ignoring_ascii_case(host, own.host) ||
      (number != own.port && number != s.port)) {
    return Authority::Foreign;
  }
  req.target(path.starts_with('/') ? std::string(path) : "/" + std::string(path));
  return Authority::Own;
}

void describe(const State& s, RequestRecord& request, const http::request<http::string_body>& req) {
  // The log's fields only when there is a log.
  if (!s.options.access_log) return;
  request.method = std::string(req.method_string());
  request.path = loggable_path(req.target());
}

}  // namespace

// A stopping node is not ready either, so that its load balancer lets it go.
bool node_ready(const State& s) { return s.node->readiness->ready() && !s.draining.load(); }

std::string launcher_label(State& s, std::string_view version) {
  KnownLaunchers& known = s.known_launchers;
  const std::lock_guard lock(known.mutex);
  const auto now = std::chrono::steady_clock::now();
  if (!known.looked_at || now - *known.looked_at >= KNOWN_LAUNCHERS_FOR) {
    // A failed look keeps the versions known before; the next request tries again.
    auto launchers = s.node->storage->list_launchers();
    if (launchers || known.versions.empty()) {
      known.versions = {std::string(LAUNCHER_VERSION)};
      if (!s.options.launcher_min.empty()) known.versions.push_back(s.options.launcher_min);
      if (launchers) {
        for (const Launcher& l : *launchers) known.versions.push_back(l.version);
      }
    }
    if (launchers) known.looked_at = now;
  }
  const bool is_known = std::ranges::find(known.versions, version) != known.versions.end();
  return std::string(is_known ? version : metrics::OTHER_LAUNCHER);
}

void take_health(HealthCache& cache, Reply fresh, const Ed25519KeyPair& key, std::string_view server,
                 std::chrono::steady_clock::time_point now) {
  // Numbers no other answer in the process has: a thread's copy of another
  // server's answer is never taken for this one's.
  static std::atomic<std::uint64_t> next_version{1};
  const std::lock_guard lock(cache.mutex);
  cache.refreshing = false;
  cache.checked = now;
  if (!cache.written.keep_alive || fresh.status != cache.reply.status || fresh.data != cache.reply.data) {
    cache.reply = std::move(fresh);
    cache.written = written_answer(Answer{cache.reply.status, envelope_text(cache.reply.data, key), {}}, server);
    cache.version.store(next_version++, std::memory_order_release);
  }
  show(cache);
}

AtOnce serve_at_once(Connection& conn, bool last) {
  State& s = conn.s;
  if (conn.buffer.size() != 0) return AtOnce{.outcome = AtOnce::Outcome::NotDone};
  // A request that came whole in one read is parsed from this thread's own
  // buffer: the connection gets one only when the request needs waiting for.
  thread_local std::array<char, 4096> arrived;
  beast::error_code ec;
  const std::size_t n = conn.stream.read_now(net::buffer(arrived), ec);
  if (ec == net::error::would_block) return {};
  if (ec) return AtOnce{.outcome = AtOnce::Outcome::Close};
  if (n == 0) return {};
  const std::string_view data(arrived.data(), n);
  // What is read and not answered here waits in the connection's buffer.
  const auto keep = [&conn](std::string_view bytes) {
    conn.buffer.commit(net::buffer_copy(conn.buffer.prepare(bytes.size()), net::buffer(bytes)));
  };
  const auto not_done = [&] {
    keep(data);
    return AtOnce{.outcome = AtOnce::Outcome::NotDone};
  };
  // Only the signed health answer, cached, is served here; everything else,
  // and every request that breaks a rule, goes the full way.
  const std::size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string_view::npos || is_folded(data.substr(0, head_end + 2))) return not_done();
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(s.limits.max_head_bytes));
  parser.body_limit(MAX_REQUEST_BODY);
  parser.eager(true);
  const std::size_t used = parser.put(net::buffer(data), ec);
  if (ec || !parser.is_done()) return not_done();
  const auto& req = parser.get();
  const std::string_view target = req.target();
  const std::string_view api = api_path(target.substr(0, target.find('?')), s.node->profile.base_url.path);
  if (req.method() != http::verb::post || api != c::PATH_HEALTH) return not_done();
  if (broken_rule(req, s.limits) || !posted_form(req) || !s.node->readiness->ready()) return not_done();
  const auto now = std::chrono::steady_clock::now();
  const WrittenAnswer* health = local_health(s.health, now);
  if (health == nullptr) return not_done();
  // Served while still counted idle: its idle time starts anew.
  conn.slot.touch();
  RequestRecord request;
  request.started = now;
  request.route = route_name(api);
  describe(s, request, req);
  record(conn, request, health->status);
  keep(data.substr(used));
  conn.client_closes = !req.keep_alive();
  const bool keep_alive = req.keep_alive() && !last;
  AtOnce answered;
  answered.outcome = AtOnce::Outcome::Answered;
  answered.text = keep_alive ? health->keep_alive : health->closing;
  answered.keep_alive = keep_alive;
  ec = write_at_once(conn, *answered.text, answered.written);
  if (ec == net::error::would_block) {
    answered.outcome = AtOnce::Outcome::Writing;
    answered.request = std::move(request);
    answered.status = health->status;
    return answered;
  }
  record_sent(conn, request, health->status, answered.written);
  if (!kelo::server::answered(conn, ec, keep_alive)) answered.outcome = AtOnce::Outcome::Close;
  return answered;
}

net::awaitable<bool> serve_request(Connection& conn, bool last) {
  State& s = conn.s;
  const FrontLimits& limits = s.limits;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
  parser.body_limit(MAX_REQUEST_BODY);
  RequestRecord request;
  // The raw head first: the parser joins folded lines without a trace.
  auto [raw_error, raw_head] = co_await read_raw_head(conn, limits.max_head_bytes);
  if (raw_error) {
    if (raw_error == beast::error::timeout) metrics::count_refusal("head_timeout");
    co_return false;
  }
  if (raw_head != RawHead::Read) co_return co_await refuse_and_close(conn, request, 400, "bad_request");
  // The whole head is in the buffer now (or more than a head may be, which
  // the parser refuses): it is parsed in place.
  beast::error_code head_error;
  conn.buffer.consume(parser.put(conn.buffer.data(), head_error));
  if (head_error == http::error::need_more) {
    head_error = {};
    std::tie(head_error, std::ignore) = co_await http::async_read_header(conn.stream, conn.buffer, parser, nothrow);
  }
  if (head_error) {
    if (head_error == http::error::header_limit)
      co_return co_await refuse_and_close(conn, request, 431, "head_too_large");
    if (head_error == http::error::body_limit)
      co_return co_await refuse_and_close(conn, request, 413, "body_too_large");
    if (is_http_parse_error(head_error)) co_return co_await refuse_and_close(conn, request, 400, "bad_request");
    if (head_error == beast::error::timeout) metrics::count_refusal("head_timeout");
    co_return false;
  }
  conn.slot.set_busy(true);
  request.started = std::chrono::steady_clock::now();
  auto& req = parser.get();
  request.head_only = req.method() == http::verb::head;
  const Authority authority = to_origin_form(s, req);
  describe(s, request, req);
  if (authority == Authority::Malformed) co_return co_await refuse_and_close(conn, request, 400, "bad_request");
  const std::string_view target = req.target();
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string_view api = api_path(path, s.node->profile.base_url.path);
  request.route = route_name(api);
  if (const auto broken = broken_rule(req, limits)) {
    co_return co_await refuse_and_close(conn, request, broken->status, broken->kind);
  }
  if (!parser.is_done()) {
    // An HTTP/1.0 client knows no interim answers: it sends its body anyway.
    if (req.version() == 11 && beast::iequals(req[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      conn.stream.expires_after(limits.write_timeout);
      auto [ec, n] = co_await http::async_write(conn.stream, go_on, nothrow);
      if (ec) co_return false;
    }
    conn.stream.expires_after(limits.body_timeout);
    auto [body_error, body_bytes] = co_await http::async_read(conn.stream, conn.buffer, parser, nothrow);
    if (body_error) {
      if (body_error == http::error::body_limit)
        co_return co_await refuse_and_close(conn, request, 413, "body_too_large");
      if (is_http_parse_error(body_error)) co_return co_await refuse_and_close(conn, request, 400, "bad_request");
      if (body_error == beast::error::timeout) metrics::count_refusal("body_timeout");
      co_return false;
    }
  }
  conn.client_closes = !req.keep_alive();
  const bool keep_alive = req.keep_alive() && !last;
  if (authority == Authority::Foreign) co_return co_await send_refusal(conn, request, 421, keep_alive);
  // The files on the origin (fonts, launchers) take GET (and HEAD) only.
  const bool file = std::ranges::any_of(s.fonts, [&](const auto& f) { return f.first == path; }) ||
                    path.starts_with(c::LAUNCHER_FILES_PREFIX);
  if (req.method() == http::verb::post && !file) {
    co_return co_await handle_post(conn, request, req, api, keep_alive);
  }
  if (req.method() == http::verb::get || request.head_only) {
    co_return co_await handle_get(conn, request, req, path, api, keep_alive);
  }
  if (file || api == c::PATH_DOWNLOAD) co_return co_await send_not_allowed(conn, request, GET_ONLY, keep_alive);
  if (is_api_path(api)) co_return co_await send_not_allowed(conn, request, "POST", keep_alive);
  co_return co_await send_refusal(conn, request, 404, keep_alive);
}

}  // namespace kelo::server
