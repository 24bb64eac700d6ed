// The admin listener: plain HTTP on its own address, one request per
// connection, GET /metrics, a few connections at a time (a scraper or two and
// an operator), each with a deadline.
#include <atomic>

#include "build_info.hpp"
#include "front/front.hpp"

namespace kelo::server {

namespace {

constexpr int ADMIN_CONNECTIONS = 8;

// Holds one of the listener's places until the connection ends.
struct AdminPlace {
  std::atomic<int>& open;
  ~AdminPlace() { open.fetch_sub(1); }
};

net::awaitable<void> admin_session(State& s, tcp::socket socket) {
  const AdminPlace place{s.admin_open};
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(std::chrono::seconds(5));
  beast::flat_buffer buffer(8192);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(4096);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, nothrow);
  if (ec) co_return;
  const auto& req = parser.get();
  const bool metrics_page = req.method() == http::verb::get && req.target() == "/metrics";
  http::response<http::string_body> res{metrics_page ? http::status::ok : http::status::not_found, 11};
  res.set(http::field::content_type, metrics_page ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain");
  if (metrics_page) {
    const Node& node = *s.node;
    const metrics::NodeFacts facts{node_ready(s), node.readiness->ready(), SERVER_VERSION,
                                   node.storage->schema_version()};
    res.body() = metrics::prometheus_text(facts);
  } else {
    res.body() = "not found\n";
  }
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(stream, res, nothrow);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

net::awaitable<void> admin_loop(State& s) {
  for (;;) {
    const auto strand = net::make_strand(*s.io.front());
    auto [ec, socket] = co_await s.admin_acceptor->async_accept(strand, nothrow);
    if (ec) {
      if (!s.admin_acceptor->is_open() || ec == net::error::operation_aborted) co_return;
      const net::any_io_executor executor = co_await net::this_coro::executor;
      net::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(nothrow);
      continue;
    }
    if (s.admin_open.fetch_add(1) >= ADMIN_CONNECTIONS) {
      s.admin_open.fetch_sub(1);
      metrics::count_refusal("admin_connections");
      continue;  // closed at once
    }
    auto executor = socket.get_executor();
    net::co_spawn(executor, admin_session(s, std::move(socket)), net::detached);
  }
}

}  // namespace kelo::server
