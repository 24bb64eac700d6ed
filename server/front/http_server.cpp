#include "front/http_server.hpp"

#include <algorithm>
#include <future>

#include "build_info.hpp"
#include "front/front.hpp"
#include "front/tls_context.hpp"
#include "net/net.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "protocol/contract.hpp"
#include "protocol/refusals.hpp"
#include "service/passwords.hpp"
#include "storage/postgres_storage.hpp"
#include "storage/sqlite_storage.hpp"

namespace kelo::server {

namespace c = contract;

namespace {

// A listening socket on host:port. Every I/O thread listens with a socket of
// its own on the one port, and the system spreads new connections over them:
// the first (`join` false) is bound alone, so that a port another program
// holds is refused, and opened for the others only then.
std::expected<std::unique_ptr<tcp::acceptor>, std::string> listen_on(net::io_context& io, const std::string& host,
                                                                     int port, bool shared, bool join) {
  const std::string where =
      port == 0 ? "cannot listen on " + host : "cannot listen on " + host + " port " + std::to_string(port);
  beast::error_code ec;
  tcp::resolver resolver(io);
  auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) return std::unexpected(where + " (not an address of this machine)");
  const tcp::endpoint endpoint = found.begin()->endpoint();
  auto acceptor = std::make_unique<tcp::acceptor>(io);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec && join && !platform::share_listening_port(acceptor->native_handle())) ec = net::error::invalid_argument;
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec && shared && !join && !platform::share_listening_port(acceptor->native_handle())) {
    ec = net::error::invalid_argument;
  }
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(where + " (in use, or not an address of this machine)");
  return acceptor;
}

// Every few seconds, once connections have ended, the allocator's free pages
// go back to the system, so the memory a flood took does not stay taken.
net::awaitable<void> give_memory_back(State& s) {
  const net::any_io_executor executor = co_await net::this_coro::executor;
  net::steady_timer tick(executor);
  std::size_t before = 0;
  for (;;) {
    tick.expires_after(std::chrono::seconds(5));
    auto [ec] = co_await tick.async_wait(nothrow);
    if (ec) co_return;
    std::size_t open = 0;
    {
      const std::lock_guard lock(s.counts.mutex);
      open = s.counts.total;
    }
    // Compares two ticks only: 100 then 40 gives memory back, 40 then 40 does not, even if
    // connections came and went between.
    if (open < before) platform::return_free_memory();
    before = open;
  }
}

// After the last checker has seen the node not ready, a moment for what the
// balancer sent just before it let go.
constexpr std::chrono::milliseconds HAND_OVER_GRACE{500};

// Closes the listening sockets, each on its own thread, and waits until
// they are closed (never called on one of those threads).
void close_port(State& s, const std::string& why) {
  s.port_closed = true;
  std::vector<std::future<void>> closed;
  for (auto& acceptor : s.acceptors) {
    auto done = std::make_shared<std::promise<void>>();
    closed.push_back(done->get_future());
    net::post(acceptor->get_executor(), [&listening = *acceptor, done] {
      beast::error_code ignored;
      listening.close(ignored);
      done->set_value();
    });
  }
  for (auto& each : closed) each.wait();
  platform::write_stderr("kelo-server: port closed (" + why + "); finishing the requests in progress\n");
}

// Whether a load balancer checked /ready lately before the stop began.
bool is_checker(const State& s, const ReadyChecks::Checker& checker) {
  return checker.first < s.drain_began && checker.last >= s.drain_began - ReadyChecks::RECENT;
}

// Whether every checker has seen the node not ready often enough to take it
// out; false while any has not.
bool checkers_let_go(State& s) {
  const std::lock_guard lock(s.ready_checks.mutex);
  return std::ranges::all_of(s.ready_checks.checkers, [&](const ReadyChecks::Checker& checker) {
    return !is_checker(s, checker) || checker.not_ready >= ReadyChecks::NOT_READY_ANSWERS;
  });
}

}  // namespace

void note_ready_check(State& s, const std::string& address, bool ready) {
  const auto now = std::chrono::steady_clock::now();
  ReadyChecks& checks = s.ready_checks;
  const std::lock_guard lock(checks.mutex);
  auto found = std::ranges::find(checks.checkers, address, &ReadyChecks::Checker::address);
  if (found == checks.checkers.end()) {
    // Only trusted proxies come here, but a list stays bounded: the one
    // seen longest ago gives its place.
    if (checks.checkers.size() >= ReadyChecks::KEPT) {
      checks.checkers.erase(std::ranges::min_element(checks.checkers, {}, &ReadyChecks::Checker::last));
    }
    checks.checkers.push_back(ReadyChecks::Checker{address, now, now, 0});
    found = checks.checkers.end() - 1;
  }
  found->last = now;
  if (!ready && s.draining.load()) ++found->not_ready;
}

RunningServer::RunningServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

RunningServer::~RunningServer() { stop(); }

int RunningServer::port() const { return state_->port; }

int RunningServer::admin_port() const { return state_->admin_port; }

void RunningServer::begin_drain(std::chrono::milliseconds hand_over) {
  State& s = *state_;
  if (s.stopped || s.draining.exchange(true)) return;
  s.drain_began = std::chrono::steady_clock::now();
  s.hand_over_ends = s.drain_began + hand_over;
  bool checked_lately = false;
  {
    const std::lock_guard lock(s.ready_checks.mutex);
    for (ReadyChecks::Checker& checker : s.ready_checks.checkers) {
      checker.not_ready = 0;
      checked_lately = checked_lately || is_checker(s, checker);
    }
  }
  if (!checked_lately) close_port(s, "no load balancer checks this node through a trusted proxy");
  // Kept-alive connections with nothing sent yet are closed now; the ones
  // with a request on its way answer it and close then.
  std::vector<std::weak_ptr<Tenant>> idle;
  {
    const std::lock_guard lock(s.counts.mutex);
    for (Tenant* tenant : s.counts.idle) idle.push_back(tenant->weak_from_this());
  }
  for (auto& weak : idle) {
    auto tenant = weak.lock();
    if (!tenant) continue;
    net::post(tenant->executor, [weak = std::move(weak)] {
      auto still = weak.lock();
      if (still && still->waiting_next && still->tls != nullptr && !still->tls->has_unread()) {
        still->tls->close_with_notify();
      }
    });
  }
}

bool RunningServer::drained() {
  State& s = *state_;
  if (!s.draining.load()) return false;
  if (!s.port_closed) {
    const auto now = std::chrono::steady_clock::now();
    if (checkers_let_go(s)) {
      if (s.checks_let_go == std::chrono::steady_clock::time_point{}) s.checks_let_go = now;
      if (now - s.checks_let_go >= HAND_OVER_GRACE) close_port(s, "the load balancer's checks saw this node not ready");
    }
    if (!s.port_closed && now >= s.hand_over_ends) {
      close_port(s, "the load balancer's checks did not all see this node not ready in time");
    }
  }
  return s.port_closed && open_connections() == 0;
}

std::size_t RunningServer::open_connections() {
  const std::lock_guard lock(state_->counts.mutex);
  return state_->counts.total;
}

void RunningServer::reopen_log() {
  if (auto reopened = state_->log->reopen_file(); !reopened) {
    platform::write_stderr("kelo-server: " + reopened.error() + "\n");
  }
}

const FrontLimits& RunningServer::limits() const { return state_->limits; }

std::vector<std::uint64_t> RunningServer::accepted_per_io_thread() const {
  std::vector<std::uint64_t> counts;
  for (const auto& accepted : state_->accepted) counts.push_back(accepted->load(std::memory_order_relaxed));
  return counts;
}

std::expected<FrontLimits, std::string> settle_limits(const FrontLimits& asked, std::size_t cores,
                                                      std::optional<std::size_t> open_files) {
  FrontLimits limits = asked;
  cores = std::max<std::size_t>(cores, 1);
  if (limits.io_threads == 0) limits.io_threads = cores;
  if (limits.pool_threads == 0) limits.pool_threads = cores;
  if (limits.pool_queue == 0) limits.pool_queue = std::max<std::size_t>(48, 12 * limits.pool_threads);
  // Each connection may hold its socket and a file it is sent; some room
  // stays for the database, the log and the listening sockets.
  const std::size_t reserved = 256 + limits.io_threads;
  std::optional<std::size_t> room;
  if (open_files) room = *open_files > reserved + 32 ? (*open_files - reserved) / 2 : 16;
  if (limits.connections_total == 0) {
    limits.connections_total = room.value_or(4096);
  } else if (room && limits.connections_total > *room) {
    return std::unexpected("a cap of " + std::to_string(limits.connections_total) +
                           " connections needs an open-file limit of " +
                           std::to_string(2 * limits.connections_total + reserved) + " (the limit here is " +
                           std::to_string(*open_files) + ", room for " + std::to_string(*room) + ")");
  }
  if (limits.connections_per_address == 0) {
    limits.connections_per_address = std::max<std::size_t>(64, limits.connections_total / 64);
  }
  if (limits.connections_per_network == 0) {
    limits.connections_per_network = std::max<std::size_t>(256, limits.connections_total / 16);
  }
  return limits;
}

// Calls after the first do nothing, so the destructor may follow an explicit stop(). It joins the
// I/O threads and so must not run on one of them; `stopped` has no lock, so two calls must not
// overlap.
void RunningServer::stop() {
  State& s = *state_;
  if (s.stopped) return;
  s.stopped = true;
  s.io_running.clear();
  for (auto& io : s.io) io->stop();
  for (auto& thread : s.threads) {
    if (thread.joinable()) thread.join();
  }
  // The pools stop after the joins, when no handler can submit work any more. A job that ends only
  // now can still post its result, because the contexts exist until State is destroyed, but
  // nothing runs it.
  s.hashing->stop();
  s.storage_work->stop();
  s.fills->stop();
  beast::error_code ignored;
  for (auto& acceptor : s.acceptors) acceptor->close(ignored);
  if (s.admin_acceptor) s.admin_acceptor->close(ignored);
}

std::expected<std::unique_ptr<RunningServer>, std::string> RunningServer::start(const ServeOptions& options) {
  platform::create_private_files();
  // TLS writes go straight to the socket: a client that hung up must cost
  // an error on its connection, not the process.
  platform::ignore_broken_pipes();
  auto state = std::make_unique<State>();
  State& s = *state;
  s.options = options;
  auto limits = settle_limits(options.limits, platform::usable_cores(), platform::raise_open_file_limit());
  if (!limits) return std::unexpected(limits.error());
  s.limits = *limits;
  auto node = open_node(options);
  if (!node) return std::unexpected(node.error());
  s.node = std::move(*node);
  // The TLS key's text lives only until start returns.
  struct WipeKey {
    Node& node;
    ~WipeKey() { node.forget_tls_key(); }
  } wipe_tls_key{*s.node};
  for (const std::string& text : options.trusted_proxies) {
    beast::error_code ec;
    const auto address = net::ip::make_address(text, ec);
    if (ec) return std::unexpected("trusted proxy \"" + text + "\" is not an IP address");
    s.trusted_proxies.push_back(plain_address(address));
  }
  if (options.log_file.empty()) {
    s.log = std::make_unique<AccessLog>();
  } else {
    auto log = AccessLog::open(options.log_file, options.log_file_bytes, options.log_files_kept);
    if (!log) return std::unexpected(log.error());
    s.log = std::move(*log);
  }
  for (std::size_t i = 0; i < c::FONT_PATHS.size(); ++i) {
    const FontEntry& font = s.node->profile.fonts[i];
    s.fonts.emplace_back(std::string(c::FONT_PATHS[i].server_path),
                         ServedFile{s.node->font_files[i], font.size, font.sha256, 0, "font/ttf", false});
  }
  const Ed25519KeyPair& key = s.node->key;
  for (const int status : {400, 404, 405, 413, 415, 416, 431}) {
    s.refusal_bodies[status] = envelope_text(refusal(status, status_message(status)).data, key);
  }
  s.busy_body = envelope_text(refusal(429, std::string(refusals::TOO_FAST)).data, key);
  s.unavailable_body = envelope_text(refusal(503, std::string(refusals::UNAVAILABLE)).data, key);
  s.ready_body =
      envelope_text(Payload{{std::string(c::MEMBER_OK), "true"}, {std::string(c::MEMBER_MSG), "ready"}}, key);
  s.server_header = options.database.empty() ? server_header("sqlite", SQLITE_SCHEMA_VERSION)
                                             : server_header("postgresql", POSTGRES_SCHEMA_VERSION);
  take_health(s.health, handle_health(*s.node->service), key, s.server_header, std::chrono::steady_clock::now());

  auto tls = thread_tls(s.node->dir, s.node->tls_key_pem, s.limits.io_threads);
  if (!tls) return std::unexpected(tls.error());
  s.tls = std::move(*tls);
  for (std::size_t i = 0; i < s.limits.io_threads; ++i) {
    s.io.push_back(std::make_unique<net::io_context>(1));
    s.io_running.push_back(net::make_work_guard(*s.io.back()));
    s.accepted.push_back(std::make_unique<std::atomic<std::uint64_t>>(0));
  }
  net::io_context& first = *s.io.front();
  const int port = options.listen_port >= 0 ? options.listen_port : s.node->profile.base_url.port;
  const bool shared = s.io.size() > 1;
  auto acceptor = listen_on(first, options.listen_host, port, shared, false);
  if (!acceptor) return std::unexpected(acceptor.error());
  s.acceptors.push_back(std::move(*acceptor));
  s.port = s.acceptors.front()->local_endpoint().port();
  for (std::size_t i = 1; i < s.io.size(); ++i) {
    auto more = listen_on(*s.io[i], options.listen_host, s.port, shared, true);
    if (!more) return std::unexpected(more.error());
    s.acceptors.push_back(std::move(*more));
  }
  if (options.admin_port >= 0) {
    auto admin = listen_on(first, options.admin_host, options.admin_port, false, false);
    if (!admin) return std::unexpected("admin listener: " + admin.error());
    s.admin_acceptor = std::move(*admin);
    s.admin_port = s.admin_acceptor->local_endpoint().port();
  }
  // A hashing thread keeps its 64 MiB while logins keep coming, and gives
  // them back half a minute after the last.
  s.hashing = std::make_unique<WorkPool>(s.limits.pool_threads, s.limits.pool_queue, true,
                                         s.limits.pool_queue_per_source, release_hashing_memory);
  s.storage_work = std::make_unique<WorkPool>(s.limits.storage_threads, s.limits.storage_queue, false);
  s.fills = std::make_unique<WorkPool>(2, 32, false);
  for (std::size_t i = 0; i < s.acceptors.size(); ++i) {
    net::co_spawn(s.acceptors[i]->get_executor(),
                  accept_loop(s, *s.acceptors[i], *s.accepted[i], s.tls[i].context(), s.tls[i].library()),
                  net::detached);
  }
  net::co_spawn(first, give_memory_back(s), net::detached);
  if (s.admin_acceptor) net::co_spawn(first, admin_loop(s), net::detached);
  for (auto& context : s.io) {
    s.threads.emplace_back([&io = *context] {
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          platform::write_stderr(std::string("kelo-server: ") + e.what() + "\n");
        }
      }
    });
  }
  return std::unique_ptr<RunningServer>(new RunningServer(std::move(state)));
}

}  // namespace kelo::server
