// Socket options of every Redis connection: no Nagle delay, keepalive for an
// idle connection, and a bound on how long written data may stay
// unacknowledged before the kernel drops the connection. A worker always has
// data in flight (fetches, flushes, the mover), so keepalive alone never
// fires; without the bound a server that vanished without a reset (power
// loss, partition) would be noticed only after minutes of retransmissions.
// Thread rule: called on the strand that owns the socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>

namespace nesko::redis {

// Three response time-outs, and never less than 30 s.
std::chrono::milliseconds unacknowledged_limit(std::chrono::milliseconds response_timeout);

// Applies the options; a failure leaves the connection usable without them.
void tune_tcp(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds response_timeout);

}  // namespace nesko::redis
