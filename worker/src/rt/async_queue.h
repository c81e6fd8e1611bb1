// A multi-producer, multi-consumer FIFO for coroutines, bounded or not, that
// can be closed. Any thread may push or pop; waits suspend the coroutine,
// never the thread.
//
// Waiting never takes an item on its own: a waiter is only woken, and then
// takes what is there with try_pop. So a wait that ends by its deadline, or
// a consumer that stopped wanting items, can never swallow one (the loss an
// Asio channel receive raced against a timer has).
//
// Closing: push fails from then on; items already queued can still be
// popped, and pop reports closed once the queue is empty.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/wait_list.h"

namespace nesko::rt {


template <class T>
class AsyncQueue : public std::enable_shared_from_this<AsyncQueue<T>> {
 public:
  static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

  // Shared: waiters' timers keep the queue alive until they fire.
  static std::shared_ptr<AsyncQueue> make(std::size_t capacity) {
    return std::shared_ptr<AsyncQueue>(new AsyncQueue(capacity));
  }

  // Queues `value` if there is room; false when full or closed (value kept).
  bool try_push(T& value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    readers_.wake_all();
    return true;
  }

  // Queues `value`, waiting for room; false when the queue is closed.
  boost::asio::awaitable<bool> push(T value) {
    for (;;) {
      if (try_push(value)) co_return true;
      if (closed()) co_return false;
      co_await wait(writers_, std::nullopt, [this] { return closed_ || items_.size() < capacity_; });
    }
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    writers_.wake_all();
    return out;
  }

  enum class PopEnd : unsigned char { value, closed, timed_out };
  struct Popped {
    PopEnd end = PopEnd::closed;
    std::optional<T> value;
  };

  // The next item; closed once the queue is closed and empty; timed_out
  // when `deadline` passes first (nothing is taken then).
  boost::asio::awaitable<Popped> pop(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    for (;;) {
      if (std::optional<T> v = try_pop()) co_return Popped{PopEnd::value, std::move(v)};
      if (closed()) co_return Popped{PopEnd::closed, std::nullopt};
      const WaitEnd end = co_await wait(readers_, deadline, [this] { return closed_ || !items_.empty(); });
      if (end == WaitEnd::timed_out) {
        if (std::optional<T> v = try_pop()) co_return Popped{PopEnd::value, std::move(v)};
        co_return Popped{PopEnd::timed_out, std::nullopt};
      }
    }
  }

  // Returns once an item is queued or the queue is closed, or at
  // `deadline`; takes nothing.
  boost::asio::awaitable<WaitEnd> wait_nonempty(std::optional<std::chrono::steady_clock::time_point> deadline) {
    return wait(readers_, deadline, [this] { return closed_ || !items_.empty(); });
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    readers_.wake_all();
    writers_.wake_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  explicit AsyncQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Waits until `ready` holds (checked under the lock) or the deadline.
  template <class Ready>
  boost::asio::awaitable<WaitEnd> wait(rt::WaitList& list,
                                       std::optional<std::chrono::steady_clock::time_point> deadline,
                                       Ready ready) {
    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    std::shared_ptr<void> self = this->shared_from_this();
    auto initiation = [this, &list, ex, deadline, ready, self](auto handler) {
      std::unique_lock lock(mu_);
      if (ready()) {
        lock.unlock();
        boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(WaitEnd::woken); });
        return;
      }
      list.add(rt::WaitList::Handler(std::move(handler)), ex, deadline, mu_, self);
    };
    boost::asio::awaitable<WaitEnd> op =
        boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(WaitEnd)>(std::move(initiation),
                                                                                         boost::asio::use_awaitable);
    WaitEnd end = co_await std::move(op);
    co_return end;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  rt::WaitList readers_;  // waiting for an item
  rt::WaitList writers_;  // waiting for room
};

}  // namespace nesko::rt
