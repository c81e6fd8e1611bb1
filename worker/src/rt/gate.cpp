#include "rt/gate.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nesko::rt {

namespace asio = boost::asio;

Gate::Gate() : state_(std::make_shared<State>()) {}

void Gate::enter() { state_->count.fetch_add(1, std::memory_order_acq_rel); }

void Gate::leave() {
  if (state_->count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::lock_guard lock(state_->mu);
  state_->waiters.wake_all();
}

asio::awaitable<bool> Gate::wait_empty(std::chrono::steady_clock::time_point deadline) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<State> st = state_;
  for (;;) {
    // Named before the co_await (README: toolchain traps).
    auto initiation = [st, ex, deadline](auto handler) {
      std::unique_lock lock(st->mu);
      // Checked under the lock: a leave() that empties the gate after this
      // check finds the waiter registered.
      if (st->count.load(std::memory_order_acquire) == 0) {
        lock.unlock();
        asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(WaitEnd::woken); });
        return;
      }
      st->waiters.add(WaitList::Handler(std::move(handler)), ex, deadline, st->mu, st);
    };
    asio::awaitable<WaitEnd> op =
        asio::async_initiate<decltype(asio::use_awaitable), void(WaitEnd)>(std::move(initiation), asio::use_awaitable);
    const WaitEnd end = co_await std::move(op);
    if (count() == 0) co_return true;
    // Woken, but someone entered again since: wait on.
    if (end == WaitEnd::timed_out) co_return false;
  }
}

}  // namespace nesko::rt
