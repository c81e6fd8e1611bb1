// A periodic timer for background loops: the first tick fires at once (or
// after one period, if asked), and a late tick delays the ones after it
// instead of firing a burst to catch up.
// Thread rule: one coroutine uses a Periodic.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace nesko::rt {

class Periodic {
 public:
  Periodic(boost::asio::any_io_executor ex, std::chrono::steady_clock::duration period,
           bool first_tick_now = true)
      : timer_(ex),
        period_(period),
        next_(std::chrono::steady_clock::now() + (first_tick_now ? period * 0 : period)) {}

  boost::asio::awaitable<void> tick() {
    timer_.expires_at(next_);
    co_await timer_.async_wait(boost::asio::use_awaitable);
    next_ = std::max(next_, std::chrono::steady_clock::now()) + period_;
  }

 private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace nesko::rt
