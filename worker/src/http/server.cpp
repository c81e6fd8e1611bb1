/*
 * Serves small HTTP/1.1 requests on the async runtime. Server::bind opens, binds and listens at
 * start-up and records the bound port. run() then accepts connections, closes any beyond
 * kMaxConnections, and spawns run_connection for each one. run_connection starts watch_deadline
 * beside serve on the connection's executor. serve reads and parses heads, calls the handler and
 * writes serialized responses, and the shared deadline is re-armed before each request and each
 * write. When serve returns, the connection is marked done, the deadline is cancelled so the watch
 * exits, and the socket is closed.
 */
#include "http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>

#include <fmt/format.h>

#include "logsink/log.h"
#include "rt/spawn.h"

namespace nesko::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kTarget = "nesko_worker::http";

// One connection and its deadline. The deadline watch closes the socket
// when it passes, which ends whatever read or write waits on it.
struct Connection {
  // The destructor gives back the slot run() counted. The counter is shared by pointer, so every
  // Connection can decrement it when its last owner (serve or the watch) lets go.
  Connection(tcp::socket s, std::shared_ptr<std::atomic<std::size_t>> open)
      : socket(std::move(s)), deadline(socket.get_executor()), open(std::move(open)) {}
  ~Connection() { open->fetch_sub(1); }

  void arm(std::chrono::steady_clock::duration within) { deadline.expires_after(within); }

  tcp::socket socket;
  asio::steady_timer deadline;
  std::shared_ptr<std::atomic<std::size_t>> open;
  bool done = false;
};

asio::awaitable<void> watch_deadline(std::shared_ptr<Connection> c) {
  while (!c->done) {
    (void)co_await c->deadline.async_wait(use_tuple);
    if (c->done) co_return;
    // The wait also ends when arm() moves the deadline, because expires_after cancels a pending
    // wait; only a deadline that has actually passed closes the socket.
    if (c->deadline.expiry() <= asio::steady_timer::clock_type::now()) {
      boost::system::error_code ignored;
      c->socket.close(ignored);
      co_return;
    }
    // Re-armed meanwhile: wait for the new deadline.
  }
}

asio::awaitable<bool> send(Connection& c, const std::string& bytes) {
  // Arming before the write cuts off, after kIdleTimeout, a client that stops reading.
  c.arm(kIdleTimeout);
  auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(bytes), use_tuple);
  co_return !ec;
}

asio::awaitable<void> serve(std::shared_ptr<Connection> c, Handler handler) {
  std::string received;
  for (;;) {
    // The deadline is armed once per request, not per read, so a client trickling bytes still has
    // only kIdleTimeout to finish a head.
    c->arm(kIdleTimeout);
    // This parses before reading, because bytes left over from the previous request may already
    // hold the next head.
    HeadParse parsed = parse_head(received);
    while (!parsed.request && !parsed.refusal) {
      char chunk[2048];
      auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(chunk), use_tuple);
      if (ec) co_return;  // closed by the peer, or idle past the deadline
      received.append(chunk, n);
      parsed = parse_head(received);
    }
    if (parsed.refusal) {
      Response r{parsed.refusal->status, "text/plain; charset=utf-8", parsed.refusal->reason + "\n"};
      (void)co_await send(*c, serialize(r, false, false));
      co_return;
    }
    // Only the head's bytes are dropped; anything pipelined after it stays for the next round.
    received.erase(0, parsed.consumed);
    const Request& request = *parsed.request;
    const bool head_only = request.method == "HEAD";
    Response response;
    if (request.method != "GET" && !head_only) {
      response = Response{405, "text/plain; charset=utf-8", "only GET and HEAD are served\n"};
    } else {
      response = co_await handler(request);
    }
    // A 405 closes the connection even when the client asked to keep it.
    const bool keep_alive = request.keep_alive && response.status != 405;
    if (!co_await send(*c, serialize(response, keep_alive, head_only)) || !keep_alive) co_return;
  }
}

asio::awaitable<void> run_connection(std::shared_ptr<Connection> c, Handler handler) {
  const auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, watch_deadline(c), [](std::exception_ptr e) {
    if (e) rt::task_escaped("http deadline watch", e);
  });
  co_await serve(c, std::move(handler));
  // done is set before the cancel, so the woken watch returns instead of waiting again.
  c->done = true;
  c->deadline.cancel();
  boost::system::error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_both, ignored);
  c->socket.close(ignored);
}

}  // namespace

Result<ListenAddress> parse_listen_address(std::string_view text) {
  // rfind takes the last colon, so "[::1]:9100" splits into "[::1]" and "9100"; the brackets are
  // stripped below.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error("expected HOST:PORT, [IPV6]:PORT or :PORT");
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Trailing characters, an empty port and values above 65535 are refused, e.g. "80x" or "70000".
  if (ec != std::errc{} || p != port_text.data() + port_text.size() || port_text.empty() || port > 65535) {
    return Error(fmt::format("bad port {:?}", std::string(port_text)));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  ListenAddress out;
  out.port = static_cast<std::uint16_t>(port);
  if (host == "localhost") {
    out.host = "127.0.0.1";
  } else if (!host.empty()) {
    boost::system::error_code bad;
    (void)asio::ip::make_address(std::string(host), bad);
    if (bad) return Error(fmt::format("{:?} is not an IP address (or localhost)", std::string(host)));
    out.host = std::string(host);
  }
  return out;
}

std::string serialize(const Response& r, bool keep_alive, bool head_only) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n{}Connection: "
      "{}\r\n\r\n",
      r.status, reason_phrase(r.status), r.content_type, r.body.size(),
      r.status == 405 ? "Allow: GET, HEAD\r\n" : "", keep_alive ? "keep-alive" : "close");
  if (!head_only) out += r.body;
  return out;
}

Server::Server(tcp::acceptor acceptor, Handler handler, std::uint16_t port)
    : acceptor_(std::move(acceptor)), handler_(std::move(handler)), port_(port) {}

Result<std::shared_ptr<Server>> Server::bind(asio::any_io_executor executor, const ListenAddress& at,
                                             Handler handler) {
  boost::system::error_code ec;
  const asio::ip::address address =
      at.host.empty() ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::make_address(at.host, ec);
  if (ec) return Error(ec.message()).wrap(fmt::format("listen address {}", at.host));
  const tcp::endpoint endpoint(address, at.port);
  tcp::acceptor acceptor(executor);
  if (acceptor.open(endpoint.protocol(), ec); ec) return Error(ec.message()).wrap("socket");
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return Error(ec.message()).wrap("SO_REUSEADDR");
  if (acceptor.bind(endpoint, ec); ec) {
    return Error(ec.message()).wrap(fmt::format("bind {}:{}", at.host.empty() ? "0.0.0.0" : at.host, at.port));
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return Error(ec.message()).wrap("listen");
  // Reading the port back gives the system's choice when port 0 was asked for.
  const std::uint16_t port = acceptor.local_endpoint(ec).port();
  if (ec) return Error(ec.message()).wrap("getsockname");
  return std::make_shared<Server>(std::move(acceptor), std::move(handler), port);
}

asio::awaitable<void> Server::run() {
  // The shared pointer to itself keeps the Server, and with it the acceptor and handler, alive
  // while this loop waits.
  auto self = shared_from_this();
  bool warned = false;
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    if (ec) {
      // An aborted accept means the acceptor was closed or cancelled, and accepting stops.
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors, mostly: wait a little rather than spin.
      NESKO_WARN(kTarget, fmt::format("http accept failed: {}", ec.message()));
      asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(100));
      (void)co_await pause.async_wait(use_tuple);
      continue;
    }
    // The count is raised before the test: with 64 open, the next accept sees 64, is closed, and
    // the increment is undone.
    if (open_->fetch_add(1) >= kMaxConnections) {
      open_->fetch_sub(1);
      if (!warned) {
        NESKO_WARN(kTarget, fmt::format("http connections over the limit of {}: closing the newest", kMaxConnections));
        warned = true;
      }
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), open_);
    // Each connection's reads, writes and deadline on a strand of its own.
    rt::spawn_task(acceptor_.get_executor(), "http connection", run_connection(std::move(connection), handler_));
  }
}

}  // namespace nesko::http
