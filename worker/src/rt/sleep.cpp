/*
 * Sleeps for d on a timer bound to the calling coroutine's own executor, so no thread is held
 * while it waits.
 */
#include "rt/sleep.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nesko::rt {

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // as_tuple returns a cancellation error as a value instead of throwing it, so a cancelled timer
  // simply ends the sleep early.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace nesko::rt
