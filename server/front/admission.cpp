// Admission: the listener takes a connection in only while there is a slot
// for it in all, for its source address and for its network (at a shared cap
// the longest idle connection gives its place to the new one), reads a trusted proxy's header,
// runs the TLS handshake and then the connection's requests one by one under
// the head, idle and request-count limits.
#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "front/blocked_socket.hpp"
#include "front/front.hpp"
#include "front/proxy_protocol.hpp"
#include "net/net.hpp"
#include "platform/console.hpp"

namespace kelo::server {

namespace {

void give_back(ConnectionCounts& counts, Tenant& tenant) {
  tenant.evicted = true;
  if (tenant.idle_listed) {
    counts.idle.erase(tenant.idle_at);
    tenant.idle_listed = false;
  }
  --counts.total;
  for (auto [map, key] :
       {std::pair{&counts.per_address, &tenant.address_key}, std::pair{&counts.per_network, &tenant.network_key}}) {
    if (key->empty()) continue;
    auto it = map->find(*key);
    if (it != map->end() && --it->second == 0) map->erase(it);
  }
  metrics::add_open_connections(-1);
}

// Takes `victim`'s place away (under the registry's lock) and closes its
// connection on its own thread.
void evict(ConnectionCounts& counts, Tenant& victim) {
  give_back(counts, victim);
  metrics::count_refusal("connection_evicted");
  net::post(victim.executor, [weak = victim.weak_from_this()] {
    auto tenant = weak.lock();
    if (!tenant) return;
    if (tenant->tls != nullptr) {
      tenant->tls->close_with_notify();
    } else if (tenant->raw != nullptr) {
      tenant->raw->close();
    }
  });
}

// The longest idle connection other than `self` (of `network` when given).
Tenant* longest_idle(ConnectionCounts& counts, const Tenant* self, const PlaceKey* network) {
  for (Tenant* tenant : counts.idle) {
    if (tenant != self && (network == nullptr || tenant->network_key == *network)) return tenant;
  }
  return nullptr;
}

void list_idle(ConnectionCounts& counts, Tenant& tenant) {
  if (tenant.idle_listed || tenant.evicted) return;
  tenant.idle_at = counts.idle.insert(counts.idle.end(), &tenant);
  tenant.idle_listed = true;
}

// A place of the address (address_places) as a key of the counts.
PlaceKey place_key(const platform::IpAddress& place) {
  PlaceKey key;
  key.kind = place.v6 ? PlaceKey::Kind::V6 : PlaceKey::Kind::V4;
  key.bytes = place.bytes;
  return key;
}

// The source's and the network's keys, from one reading of the address.
std::pair<PlaceKey, PlaceKey> place_keys(std::string_view address) {
  const std::string_view text = address.substr(0, 64);
  const auto places = address_places(text);
  if (places) return {place_key(places->source), place_key(places->network)};
  PlaceKey given;
  given.kind = PlaceKey::Kind::Text;
  given.text = std::string(text);
  return {given, given};
}

}  // namespace

std::size_t PlaceKeyHash::operator()(const PlaceKey& key) const noexcept {
  const std::string_view bytes(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
  const std::size_t hash = std::hash<std::string_view>{}(key.kind == PlaceKey::Kind::Text ? key.text : bytes);
  return hash ^ static_cast<std::size_t>(key.kind);
}

std::optional<Slot> admit(ConnectionCounts& counts, std::size_t cap, const net::any_io_executor& executor) {
  auto tenant = std::make_shared<Tenant>();
  tenant->executor = executor;
  const std::lock_guard lock(counts.mutex);
  if (counts.total >= cap) {
    Tenant* victim = longest_idle(counts, nullptr, nullptr);
    if (victim == nullptr) return std::nullopt;
    evict(counts, *victim);
  }
  ++counts.total;
  metrics::add_open_connections(1);
  // Until its first request head is complete a connection counts as idle.
  list_idle(counts, *tenant);
  return Slot(&counts, std::move(tenant));
}

Slot::~Slot() {
  if (counts_ == nullptr || !tenant_) return;
  tenant_->raw = nullptr;
  tenant_->tls = nullptr;
  const std::lock_guard lock(counts_->mutex);
  if (!tenant_->evicted) give_back(*counts_, *tenant_);
}

bool Slot::bind_address(const std::string& address, std::size_t per_address, std::size_t per_network) {
  auto [address_key, network] = place_keys(address);
  const std::lock_guard lock(counts_->mutex);
  if (tenant_->evicted) return false;
  auto held = counts_->per_address.find(address_key);
  if (held != counts_->per_address.end() && held->second >= per_address) {
    metrics::count_refusal("connections_per_address");
    return false;
  }
  auto in_network = counts_->per_network.find(network);
  if (in_network != counts_->per_network.end() && in_network->second >= per_network) {
    Tenant* victim = longest_idle(*counts_, tenant_.get(), &network);
    if (victim == nullptr) {
      metrics::count_refusal("connections_per_network");
      return false;
    }
    evict(*counts_, *victim);
  }
  ++counts_->per_address[address_key];
  ++counts_->per_network[network];
  tenant_->address_key = std::move(address_key);
  tenant_->network_key = std::move(network);
  return true;
}

// The streams are the connection's thread's alone, and so is the close an
// eviction posts there: an eviction that comes after this look finds the
// stream, one before it is seen here.
bool Slot::attach(beast::tcp_stream& stream) {
  tenant_->raw = &stream;
  return !tenant_->evicted.load(std::memory_order_acquire);
}

bool Slot::attach(TlsStream& stream) {
  tenant_->tls = &stream;
  tenant_->raw = nullptr;
  return !tenant_->evicted.load(std::memory_order_acquire);
}

void Slot::touch() {
  const std::lock_guard lock(counts_->mutex);
  if (tenant_->evicted || tenant_->busy || !tenant_->idle_listed) return;
  counts_->idle.splice(counts_->idle.end(), counts_->idle, tenant_->idle_at);
}

void Slot::waiting_next(bool waiting) { tenant_->waiting_next = waiting; }

void Slot::set_busy(bool busy) {
  const std::lock_guard lock(counts_->mutex);
  if (tenant_->evicted || tenant_->busy == busy) return;
  tenant_->busy = busy;
  if (!busy) {
    list_idle(*counts_, *tenant_);
  } else if (tenant_->idle_listed) {
    counts_->idle.erase(tenant_->idle_at);
    tenant_->idle_listed = false;
  }
}

namespace {

// The header a trusted proxy puts first; the address it vouches for becomes
// the caller's (LOCAL: the proxy's own checks keep the proxy's address).
net::awaitable<bool> read_proxy_header(beast::tcp_stream& raw, std::string& caller) {
  std::array<std::uint8_t, PROXY_FIXED_BYTES> fixed{};
  auto [ec, n] = co_await net::async_read(raw, net::buffer(fixed), nothrow);
  if (ec) co_return false;
  auto length = proxy_header_length(fixed);
  if (!length) co_return false;
  std::vector<std::uint8_t> rest(*length);
  auto [rest_error, rest_bytes] = co_await net::async_read(raw, net::buffer(rest), nothrow);
  if (rest_error) co_return false;
  auto address = proxy_source_address(fixed, rest);
  if (!address) co_return false;
  if (!address->empty()) caller = std::move(*address);
  co_return true;
}

enum class FirstBytes { Arrived, TimedOut, Closed };

// Waits until the client sends its first bytes, or the deadline passes.
net::awaitable<FirstBytes> first_bytes(beast::tcp_stream& raw, std::chrono::steady_clock::time_point deadline) {
  // A client mostly speaks as soon as it is connected: bytes that are here
  // already need no round through the reactor.
  beast::error_code ec;
  if (raw.socket().available(ec) > 0 && !ec) co_return FirstBytes::Arrived;
  // The socket was empty just now, in this handler: the reactor reports the
  // first bytes by itself, with no epoll_ctl to ask for them. The deadline
  // cancels the wait; the timer's handler may come after the wait has ended
  // and the socket is gone, so it looks at the socket through what it shares
  // with this frame.
  struct Watch {
    tcp::socket* socket = nullptr;
    bool timed_out = false;
  };
  const auto watch = std::make_shared<Watch>(Watch{&raw.socket()});
  net::steady_timer timer(raw.get_executor(), deadline);
  timer.async_wait([watch](const beast::error_code& timer_error) {
    if (timer_error || watch->socket == nullptr) return;
    watch->timed_out = true;
    beast::error_code ignored;
    watch->socket->cancel(ignored);
  });
  auto [wait_error] = co_await net::async_initiate<decltype(nothrow), void(beast::error_code)>(
      [](auto handler, tcp::socket* socket) {
        BlockedSocket::async_wait_after_block(*socket, tcp::socket::wait_read, std::move(handler));
      },
      nothrow, &raw.socket());
  watch->socket = nullptr;
  timer.cancel();
  if (watch->timed_out) co_return FirstBytes::TimedOut;
  co_return wait_error ? FirstBytes::Closed : FirstBytes::Arrived;
}

// Wake-ups of an idle connection by records that carry no request (key
// updates, empty records) before it is closed, whatever its deadline.
constexpr std::size_t MAX_IDLE_WAKES = 1024;

// A connection's requests, one by one. The first is read under the deadline
// of the handshake; each later one under the idle deadline until a byte of it
// arrives (records that carry none do not count), then under the head
// deadline. Returns when the connection is to end.
net::awaitable<void> serve_requests(Connection& conn) {
  const FrontLimits& limits = conn.s.limits;
  for (std::size_t served = 0; served < limits.requests_per_connection; ++served) {
    // A stopping server answers each request with Connection: close.
    const auto last = [&] { return served + 1 == limits.requests_per_connection || conn.s.draining.load(); };
    AtOnce at_once;
    if (served == 0 || conn.buffer.size() != 0) {
      at_once = serve_at_once(conn, last());
    } else {
      // Nor does it keep a connection open for a next request that has not
      // begun to arrive; one waiting when the stop begins is closed by it.
      if (conn.s.draining.load() && !conn.stream.has_unread()) co_return;
      conn.stream.expires_after(limits.idle_timeout);
      conn.slot.waiting_next(true);
      for (std::size_t wakes = 0; at_once.outcome == AtOnce::Outcome::Nothing; ++wakes) {
        if (wakes == MAX_IDLE_WAKES) co_return;
        auto [ec, n] = co_await conn.stream.async_wait_readable(nothrow);
        if (ec) co_return;
        at_once = serve_at_once(conn, last());
      }
      conn.slot.waiting_next(false);
    }
    if (at_once.outcome == AtOnce::Outcome::Close) co_return;
    if (at_once.outcome == AtOnce::Outcome::Writing) {
      const bool open = co_await finish_written(conn, *at_once.text, at_once.written, at_once.keep_alive);
      record_sent(conn, at_once.request, at_once.status, at_once.written);
      if (!open) co_return;
    }
    if (at_once.outcome == AtOnce::Outcome::NotDone || at_once.outcome == AtOnce::Outcome::Nothing) {
      if (served > 0) conn.stream.expires_after(limits.head_timeout);
      if (!co_await serve_request(conn, last())) co_return;
      conn.slot.set_busy(false);
    }
    // Between requests a connection holds no buffer (TLS lets its own go too).
    if (conn.buffer.size() == 0) conn.buffer.shrink_to_fit();
  }
}

net::awaitable<void> session(State& s, SSL_CTX* tls, OSSL_LIB_CTX* library, tcp::socket socket, Slot slot,
                             std::string address, bool via_proxy) {
  const FrontLimits& limits = s.limits;
  beast::tcp_stream raw(std::move(socket));
  if (!slot.attach(raw)) co_return;
  // One deadline for the PROXY header, the handshake and the first request head.
  const auto deadline = std::chrono::steady_clock::now() + limits.head_timeout;
  raw.expires_at(deadline);
  if (via_proxy && !co_await read_proxy_header(raw, address)) {
    metrics::count_refusal("proxy_header");
    co_return;
  }
  if (!slot.bind_address(address, limits.connections_per_address, limits.connections_per_network)) co_return;
  // Until the client speaks, its connection holds a socket only: the TLS
  // state and its buffers are made when the first bytes arrive.
  const FirstBytes first = co_await first_bytes(raw, deadline);
  if (first != FirstBytes::Arrived) {
    if (first == FirstBytes::TimedOut) metrics::count_refusal("head_timeout");
    co_return;
  }
  Connection conn{s, TlsStream(raw.release_socket(), tls, library), std::move(address), std::move(slot),
                  beast::flat_buffer(s.limits.max_head_bytes + MAX_REQUEST_BODY + 4096)};
  conn.via_proxy = via_proxy;
  if (!conn.slot.attach(conn.stream)) co_return;
  conn.stream.expires_at(deadline);
  auto [handshake_error, handshake_bytes] = co_await conn.stream.async_handshake(nothrow);
  if (handshake_error) {
    metrics::count_refusal(handshake_error == beast::error::timeout ? "head_timeout" : "tls_handshake");
    co_return;
  }
  co_await serve_requests(conn);
  co_await end_connection(conn);
}

}  // namespace

net::ip::address plain_address(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address;
}

net::awaitable<void> accept_loop(State& s, tcp::acceptor& acceptor, std::atomic<std::uint64_t>& accepted, SSL_CTX* tls,
                                 OSSL_LIB_CTX* library) {
  for (;;) {
    // The peer's address comes with the accept (no getpeername of its own).
    tcp::endpoint peer_endpoint;
    auto [ec, socket] = co_await acceptor.async_accept(peer_endpoint, nothrow);
    if (ec) {
      if (!acceptor.is_open() || ec == net::error::operation_aborted) co_return;
      // Out of file descriptors or a connection that died in the queue: wait a moment.
      const net::any_io_executor executor = co_await net::this_coro::executor;
      net::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(nothrow);
      continue;
    }
    mark_sole_descriptor(socket);
    const auto peer = plain_address(peer_endpoint.address());
    // Refused at once, never queued: the client sees its connection closed.
    accepted.fetch_add(1, std::memory_order_relaxed);
    auto slot = admit(s.counts, s.limits.connections_total, socket.get_executor());
    if (!slot) {
      metrics::count_refusal("connections_total");
      continue;
    }
    const bool via_proxy = std::ranges::find(s.trusted_proxies, peer) != s.trusted_proxies.end();
    beast::error_code option_error;
    socket.set_option(tcp::no_delay(true), option_error);
    // Non-blocking from the start: the first wait, and the TLS stream that
    // reads the socket itself later, need not make it so again.
    socket.non_blocking(true, option_error);
    if (option_error) continue;
    auto executor = socket.get_executor();
    std::string address = peer.to_string();
    net::co_spawn(executor,
                  session(s, tls, library, std::move(socket), std::move(*slot), std::move(address), via_proxy),
                  [](const std::exception_ptr& error) {
                    if (!error) return;
                    try {
                      std::rethrow_exception(error);
                    } catch (const std::exception& e) {
                      platform::write_stderr(std::string("kelo-server: connection failed: ") + e.what() + "\n");
                    } catch (...) {
                    }
                  });
  }
}

}  // namespace kelo::server
