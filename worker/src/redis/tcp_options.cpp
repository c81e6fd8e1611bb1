/*
 * Sets the socket options for a Redis TCP connection: Nagle's delay off, keepalive probes after a
 * fixed idle time, and a TCP_USER_TIMEOUT derived from the response timeout by
 * unacknowledged_limit.
 */
#include "redis/tcp_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>

namespace nesko::redis {

namespace {

// Keepalive for an idle connection.
constexpr int kKeepAliveIdleS = 30;
constexpr int kKeepAliveIntervalS = 10;
constexpr int kKeepAliveProbes = 3;

constexpr std::chrono::milliseconds kMinUnacknowledged{30'000};

}  // namespace

std::chrono::milliseconds unacknowledged_limit(std::chrono::milliseconds response_timeout) {
  // The socket option is an int of milliseconds.
  constexpr std::int64_t kMax = INT_MAX;
  const std::int64_t t = std::max<std::int64_t>(response_timeout.count(), 0);
  // Multiplies only when 3 * t fits in an int. For example, 5000 ms gives 15000, which is raised
  // to 30000, and 20000 ms gives 60000. A negative timeout counts as 0 and so yields 30000.
  const std::int64_t three = t > kMax / 3 ? kMax : 3 * t;
  return std::chrono::milliseconds(std::clamp<std::int64_t>(three, kMinUnacknowledged.count(), kMax));
}

void tune_tcp(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds response_timeout) {
  boost::system::error_code ignored;
  // Errors go into ignored, and the setsockopt results are not checked, so an option that fails is
  // simply not in effect.
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleS, sizeof kKeepAliveIdleS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalS, sizeof kKeepAliveIntervalS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
  // The cast cannot overflow, because unacknowledged_limit never returns more than INT_MAX.
  const int limit_ms = static_cast<int>(unacknowledged_limit(response_timeout).count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit_ms, sizeof limit_ms);
}

}  // namespace nesko::redis
