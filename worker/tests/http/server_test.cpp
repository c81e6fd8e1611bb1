// The server on a real loopback socket, with a blocking client.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "http/server.h"
#include "rt/spawn.h"

namespace nesko::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Each test gets a server bound to loopback port 0, so the system picks a free port. The server
// runs on io_ in a background thread. Clients use the separate client_io_ with blocking calls from
// the test thread.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler only picks the status and body; the headers, HEAD bodies and method checks seen
    // below come from the server.
    Handler handler = [](const Request& r) -> asio::awaitable<Response> {
      if (r.path == "/hello") co_return Response{200, "text/plain; charset=utf-8", "hello\n"};
      co_return Response{404, "text/plain; charset=utf-8", "not found\n"};
    };
    auto bound = Server::bind(io_.get_executor(), ListenAddress{"127.0.0.1", 0}, handler);
    ASSERT_TRUE(bound.ok()) << bound.error().display();
    server_ = *bound;
    // The server task is spawned before the thread starts, so io_.run() finds work and does not
    // return at once.
    rt::spawn_task(io_.get_executor(), "http server", server_->run());
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // stop() makes run() return even while the accept loop is still waiting, so the join cannot
    // hang.
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  tcp::socket connect() {
    tcp::socket s(client_io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    return s;
  }
  // Everything the server sends until it closes the connection.
  static std::string read_to_close(tcp::socket& s) {
    std::string out;
    boost::system::error_code ec;
    // Reads until end of stream. The error code absorbs the expected end-of-file, so the result is
    // whatever arrived before the close.
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
  }

  asio::io_context io_;
  asio::io_context client_io_;
  std::shared_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(ServerTest, KeepAliveServesSeveralPipelinedRequestsThenCloses) {
  tcp::socket s = connect();
  // Three pipelined requests in one write must be answered in order. HEAD gets the same headers as
  // GET, Content-Length 6 included, but no body. Connection: close on the third makes the server
  // close, which ends read_to_close.
  asio::write(s, asio::buffer(std::string("GET /hello HTTP/1.1\r\n\r\nHEAD /hello HTTP/1.1\r\n\r\n"
                                          "GET /nope HTTP/1.1\r\nConnection: close\r\n\r\n")));
  const std::string got = read_to_close(s);
  EXPECT_EQ(got,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 6\r\n"
            "Cache-Control: no-store\r\nConnection: keep-alive\r\n\r\nhello\n"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 6\r\n"
            "Cache-Control: no-store\r\nConnection: keep-alive\r\n\r\n"
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\nnot found\n");
}

TEST_F(ServerTest, OtherMethodsAndBadHeadsAreRefusedAndClosed) {
  {
    tcp::socket s = connect();
    // DELETE is refused with 405 and an Allow header, and the connection closes, so the GET
    // pipelined behind it is never answered.
    asio::write(s, asio::buffer(std::string("DELETE /hello HTTP/1.1\r\n\r\nGET /hello HTTP/1.1\r\n\r\n")));
    const std::string got = read_to_close(s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << got;
    EXPECT_NE(got.find("Allow: GET, HEAD\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("hello"), std::string::npos) << "nothing served after a refusal";
  }
  {
    tcp::socket s = connect();
    // kMaxHeadBytes plus 10 bytes with no line end: the server must answer 431 once the limit is
    // passed instead of waiting for more.
    asio::write(s, asio::buffer(std::string(kMaxHeadBytes + 10, 'x')));
    EXPECT_TRUE(read_to_close(s).starts_with("HTTP/1.1 431 ")) << "a head without end is not buffered forever";
  }
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitAreClosedAndTheServerGoesOn) {
  std::vector<tcp::socket> held;
  // Holding kMaxConnections open connections fills the limit.
  for (std::size_t i = 0; i < kMaxConnections; ++i) held.push_back(connect());
  // The limit's excess is closed without an answer ...
  tcp::socket extra = connect();
  // The kernel still accepts the extra connection, but the server closes it without writing, so
  // the read sees end-of-file with nothing.
  EXPECT_EQ(read_to_close(extra), "");
  // ... and once the held ones go, requests are served again.
  held.clear();
  // The server notices the released sockets closing asynchronously, so the test retries up to 50
  // times, 20 ms apart. HTTP/1.0 without Keep-Alive makes each answer end in a close.
  for (int attempt = 0; attempt < 50; ++attempt) {
    tcp::socket s = connect();
    asio::write(s, asio::buffer(std::string("GET /hello HTTP/1.0\r\n\r\n")));
    const std::string got = read_to_close(s);
    if (got.starts_with("HTTP/1.1 200 OK")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "never served again after the held connections closed";
}

TEST(ListenAddress, Forms) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:9100", true, "127.0.0.1", 9100}, {"localhost:80", true, "127.0.0.1", 80},
      {":9100", true, "", 9100},                   {"[::1]:9100", true, "::1", 9100},
      {"0.0.0.0:0", true, "0.0.0.0", 0},           {"9100", false, "", 0},
      {"127.0.0.1:", false, "", 0},                {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},              {"example.com:9100", false, "", 0},
  };
  for (const auto& c : cases) {
    auto got = parse_listen_address(c.text);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    // Failed parses were already checked against c.ok above, so only successful ones have fields
    // to compare.
    if (!got) continue;
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace nesko::http
