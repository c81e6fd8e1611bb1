// Sleeping inside a coroutine, on its own executor, without holding a
// thread. A sleep whose timer is cancelled (the runtime shutting down) just
// ends early; it never throws.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace nesko::rt {

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace nesko::rt
