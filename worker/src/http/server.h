// A small HTTP/1.1 server on the async runtime for metrics scrapes and
// health probes: GET and HEAD only, bounded request heads, no request
// bodies, keep-alive, at most kMaxConnections at once, and a connection
// that sends nothing for kIdleTimeout (or cannot take a response) closed.
// Handlers run on the runtime: they must never block or take the GIL.
// Thread rule: run() on the async runtime; port() from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/request.h"

namespace nesko::http {

inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::chrono::seconds kIdleTimeout{10};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// Called for GET and HEAD (the server drops the body for HEAD).
using Handler = std::function<boost::asio::awaitable<Response>(const Request&)>;

struct ListenAddress {
  std::string host;  // an IP address; "" for every interface
  std::uint16_t port = 0;
};

// "HOST:PORT", "[IPV6]:PORT", "localhost:PORT" or ":PORT" (every interface).
Result<ListenAddress> parse_listen_address(std::string_view text);

// The bytes of a response: status line, Content-Type, Content-Length,
// Connection, and the body unless `head_only`.
std::string serialize(const Response& response, bool keep_alive, bool head_only);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Binds and listens now (an address in use is an error here, at start-up);
  // accepting starts with run().
  static Result<std::shared_ptr<Server>> bind(boost::asio::any_io_executor executor, const ListenAddress& at,
                                              Handler handler);

  // The port bound (the one the system picked for port 0).
  std::uint16_t port() const { return port_; }

  // Accepts connections for the life of the process.
  boost::asio::awaitable<void> run();

  Server(boost::asio::ip::tcp::acceptor acceptor, Handler handler, std::uint16_t port);

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  Handler handler_;
  std::uint16_t port_;
  std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace nesko::http
