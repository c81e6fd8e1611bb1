// The io admission gate: a counting semaphore of --io-concurrency permits
// shared by the sync and async lanes. The fetch loop and crash recovery read
// its free count, and wait for permits to come back, without taking any.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace nesko::rt {

class IoAdmission {
 public:
  // `permits` below 1 acts as 1.
  explicit IoAdmission(std::uint64_t permits);

  // Takes one permit, waiting as long as it takes. A free permit is taken
  // at once, without suspending; waiters are served first come, first
  // served, a released permit going straight to the longest waiter.
  boost::asio::awaitable<void> acquire();
  // Takes a free permit if there is one; never waits.
  bool try_acquire() { return try_take(); }
  // Gives one permit back. Any thread, never blocks.
  void release();

  std::uint64_t available() const { return free_.load(std::memory_order_acquire); }
  std::uint64_t capacity() const { return capacity_; }

  // Returns once `want` permits are free at the same moment, or after
  // `timeout`, whichever comes first. Takes nothing. Woken by the release
  // that frees enough permits, not by polling.
  boost::asio::awaitable<void> wait_available(std::uint64_t want,
                                              std::chrono::milliseconds timeout);

 private:
  using Handler = boost::asio::any_completion_handler<void()>;
  struct Waiter {
    Handler handler;
    boost::asio::any_io_executor executor;
  };
  struct Watch;
  bool try_take();
  void start_wait(Handler handler, const boost::asio::any_io_executor& executor);
  void start_watch(const std::shared_ptr<Watch>& watch, std::chrono::milliseconds timeout);
  void end_watch(const std::shared_ptr<Watch>& watch);

  std::uint64_t capacity_;
  // Taken without the lock; given back only under it, so a waiter is never
  // queued while a permit is free.
  std::atomic<std::uint64_t> free_;
  std::mutex mu_;
  std::deque<Waiter> waiters_;
  // wait_available callers (the fetch loop, crash recovery): a few at most.
  std::vector<std::shared_ptr<Watch>> watches_;
};

// One permit held for a scope: released on every path, also when the
// coroutine holding it is destroyed at shutdown.
class Permit {
 public:
  explicit Permit(IoAdmission& gate) : gate_(&gate) {}
  Permit(Permit&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (gate_ != nullptr) gate_->release();
  }

 private:
  IoAdmission* gate_;
};

}  // namespace nesko::rt
