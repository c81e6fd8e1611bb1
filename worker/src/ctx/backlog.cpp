/*
 * Counts cpu attempts waiting for a permit and lets a coroutine wait until the count drops to zero
 * or a deadline passes. enter and leave move an atomic depth. Only a leave that takes the depth
 * from 1 to 0 locks the mutex and wakes every waiter. wait_empty checks the depth under that same
 * mutex before it registers, so a wake cannot fall between its check and its registration.
 */
#include "ctx/backlog.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nesko::ctx {

namespace asio = boost::asio;

Backlog::Backlog() : state_(std::make_shared<State>()) {}

void Backlog::enter() { state_->depth.fetch_add(1, std::memory_order_acq_rel); }

void Backlog::leave() {
  // fetch_sub returns the earlier value, so only a drop from 1 to 0 wakes the waiters.
  if (state_->depth.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::lock_guard lock(state_->mu);
  state_->waiters.wake_all();
}

asio::awaitable<void> Backlog::wait_empty(std::chrono::milliseconds timeout) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Copied into the initiation so the state stays alive while a waiter is registered.
  std::shared_ptr<State> st = state_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Named, not a temporary inside the co_await expression (g++ 12).
  auto initiation = [st, ex, deadline](auto handler) {
    std::unique_lock lock(st->mu);
    // Checked under the lock: a leave() that empties it after this check
    // finds the waiter registered.
    if (st->depth.load(std::memory_order_acquire) == 0) {
      lock.unlock();
      asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(WaitEnd::woken); });
      return;
    }
    st->waiters.add(WaitList::Handler(std::move(handler)), ex, deadline, st->mu, st);
  };
  asio::awaitable<WaitEnd> op =
      asio::async_initiate<decltype(asio::use_awaitable), void(WaitEnd)>(std::move(initiation), asio::use_awaitable);
  (void)co_await std::move(op);
}

}  // namespace nesko::ctx
