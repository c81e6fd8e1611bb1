// Sampling the Redis clock: once at startup, then periodically.
// Thread rule: coroutines on the async runtime; they feed the clock, which any thread reads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "broker/broker.h"

namespace nesko::clock {

// Takes the first TIME sample and reports the skew against this host.
boost::asio::awaitable<void> anchor_at_startup(broker::Broker& broker);

// Re-samples every refresh_period(getpid()); never returns by itself.
boost::asio::awaitable<void> run_clock_refresh(broker::Broker& broker);

}  // namespace nesko::clock
