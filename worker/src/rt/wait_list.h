// Coroutines waiting for a condition that other threads signal, each wait
// with an optional deadline. The building block of the waits that must not
// take anything when they end: a waiter is only woken, and then looks.
//
// Thread rule: every call is made with the owner's mutex held (the one
// passed to add()); woken handlers run on their own executors, never inline.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace nesko::rt {

enum class WaitEnd : unsigned char { woken, timed_out };

class WaitList {
 public:
  using Handler = boost::asio::any_completion_handler<void(WaitEnd)>;

  // Starts a wait; `mu` is the owner's mutex, held by the caller, which the
  // deadline's handler takes. `keep_alive` keeps the owner alive until then.
  void add(Handler handler, const boost::asio::any_io_executor& ex,
           std::optional<std::chrono::steady_clock::time_point> deadline, std::mutex& mu,
           const std::shared_ptr<void>& keep_alive);
  // Wakes every waiter.
  void wake_all();
  bool empty() const { return waiters_.empty(); }

 private:
  struct Waiter {
    Handler handler;
    boost::asio::any_io_executor executor;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };
  static void finish(Waiter& w, WaitEnd end);
  std::list<Waiter> waiters_;
};

}  // namespace nesko::rt
