/*
 * Tests tcp_options. unacknowledged_limit turns a request timeout into a TCP user-timeout limit,
 * and tune_tcp applies socket options to a connected Asio socket; the options are checked by
 * reading them back with getsockopt.
 */
#include "redis/tcp_options.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <climits>

namespace nesko::redis {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using tcp = asio::ip::tcp;

// The limit is three times the timeout, at least 30000 ms and at most INT_MAX ms. For example,
// 10001 gives 30003 and 60000 gives 180000; zero and negative inputs give 30000, and INT_MAX and
// INT64_MAX clamp to INT_MAX.
TEST(TcpOptions, UnacknowledgedLimitIsThreeTimeOutsAtLeastThirtySeconds) {
  struct Case {
    std::int64_t timeout_ms, limit_ms;
  };
  const Case cases[] = {{0, 30'000},        {1'000, 30'000},    {5'000, 30'000},
                        {10'001, 30'003},   {60'000, 180'000},  {INT_MAX, INT_MAX},
                        {INT64_MAX, INT_MAX}, {-5, 30'000}};
  for (const Case& c : cases) {
    EXPECT_EQ(unacknowledged_limit(milliseconds(c.timeout_ms)).count(), c.limit_ms) << c.timeout_ms;
  }
}

// Uses a real loopback connection so the options sit on a live socket; a 20000 ms timeout must
// yield a 60000 ms TCP_USER_TIMEOUT.
TEST(TcpOptions, AppliedToAConnectedSocket) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tune_tcp(client, milliseconds(20'000));
  const int fd = client.native_handle();
  auto get = [fd](int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
    return value;
  };
  EXPECT_EQ(get(IPPROTO_TCP, TCP_USER_TIMEOUT), 60'000);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 30);
}

}  // namespace
}  // namespace nesko::redis
