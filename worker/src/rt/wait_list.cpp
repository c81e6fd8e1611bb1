#include "rt/wait_list.h"

#include <boost/asio/defer.hpp>

namespace nesko::rt {

namespace asio = boost::asio;

void WaitList::add(Handler handler, const asio::any_io_executor& ex,
                   std::optional<std::chrono::steady_clock::time_point> deadline, std::mutex& mu,
                   const std::shared_ptr<void>& keep_alive) {
  Waiter& w = waiters_.emplace_back();
  // Handlers are only move-constructed and swapped (README: toolchain traps).
  Handler tmp(std::move(handler));
  w.handler.swap(tmp);
  w.executor = ex;
  if (deadline) {
    w.timer = std::make_shared<asio::steady_timer>(ex, *deadline);
    // The handler keeps its timer alive, so no later timer can take its
    // address while it is pending.
    w.timer->async_wait([this, &mu, keep_alive, t = w.timer](boost::system::error_code ec) {
      if (ec) return;  // woken first: the timer was cancelled
      std::lock_guard lock(mu);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->timer != t) continue;
        finish(*it, WaitEnd::timed_out);
        waiters_.erase(it);
        return;
      }
    });
  }
}

void WaitList::wake_all() {
  for (Waiter& w : waiters_) {
    if (w.timer) w.timer->cancel();
    finish(w, WaitEnd::woken);
  }
  waiters_.clear();
}

void WaitList::finish(Waiter& w, WaitEnd end) {
  // defer: from a runtime thread the woken coroutine continues there
  // instead of waking another thread; from any other thread it is a post.
  asio::defer(w.executor, [h = std::move(w.handler), end]() mutable { std::move(h)(end); });
}

}  // namespace nesko::rt
