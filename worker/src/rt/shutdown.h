// The shutdown broadcast: false at start, set once by the signal watcher,
// readable by anyone and awaitable from any coroutine.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace nesko::rt {

class Shutdown {
 public:
  explicit Shutdown(boost::asio::any_io_executor executor);

  bool requested() const { return requested_.load(std::memory_order_acquire); }
  // Sets the broadcast; later calls do nothing. Any thread.
  void request();
  // Returns once the broadcast is set (at once if it already is).
  boost::asio::awaitable<void> wait();

 private:
  std::atomic<bool> requested_{false};
  // Never carries a message: closing it wakes every waiter.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace nesko::rt
