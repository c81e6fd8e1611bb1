#include "rt/admission.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "base/result.h"

namespace nesko::rt {

namespace asio = boost::asio;

IoAdmission::IoAdmission(std::uint64_t permits)
    : capacity_(permits == 0 ? 1 : permits), free_(capacity_) {}

bool IoAdmission::try_take() {
  std::uint64_t f = free_.load(std::memory_order_acquire);
  while (f > 0) {
    if (free_.compare_exchange_weak(f, f - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void IoAdmission::start_wait(Handler handler, const asio::any_io_executor& executor) {
  {
    std::lock_guard lock(mu_);
    if (!try_take()) {
      waiters_.push_back(Waiter{std::move(handler), executor});
      return;
    }
  }
  asio::defer(executor, std::move(handler));
}

asio::awaitable<void> IoAdmission::acquire() {
  if (try_take()) co_return;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Named before the co_await (README: toolchain traps).
  auto initiation = [this, ex](auto handler) { start_wait(Handler(std::move(handler)), ex); };
  asio::awaitable<void> op =
      asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
  co_await std::move(op);
}

// One wait_available caller. Completed exactly once, by the release that
// frees enough permits or by its timer, whichever comes first; the timer is
// left to run out on its own (cancelling it from another thread would race).
struct IoAdmission::Watch {
  Watch(std::uint64_t want, asio::any_io_executor executor)
      : want(want), executor(std::move(executor)) {}
  const std::uint64_t want;
  const asio::any_io_executor executor;
  std::atomic<bool> done{false};
  std::optional<Handler> handler;
  std::optional<asio::steady_timer> timer;

  void complete() {
    if (done.exchange(true, std::memory_order_acq_rel)) return;
    Handler h(std::move(*handler));
    handler.reset();
    asio::defer(executor, std::move(h));
  }
};

void IoAdmission::release() {
  std::optional<Waiter> next;
  std::vector<std::shared_ptr<Watch>> ready;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      const std::uint64_t now_free = free_.fetch_add(1, std::memory_order_acq_rel) + 1;
      if (now_free > capacity_) fatal("io admission: more permits released than taken");
      for (auto it = watches_.begin(); it != watches_.end();) {
        if ((*it)->want <= now_free) {
          ready.push_back(std::move(*it));
          it = watches_.erase(it);
        } else {
          ++it;
        }
      }
    } else {
      next.emplace(std::move(waiters_.front()));
      waiters_.pop_front();
    }
  }
  for (auto& w : ready) w->complete();
  // The permit passes to the waiter as it is: the free count stays.
  if (next) asio::defer(next->executor, std::move(next->handler));
}

void IoAdmission::start_watch(const std::shared_ptr<Watch>& watch,
                              std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mu_);
    // Checked under the lock that every increment of the free count takes:
    // a release after this point sees the watch.
    if (available() < watch->want) {
      watches_.push_back(watch);
      watch->timer.emplace(watch->executor, timeout);
      watch->timer->async_wait([this, watch](boost::system::error_code) { end_watch(watch); });
      return;
    }
  }
  watch->complete();
}

void IoAdmission::end_watch(const std::shared_ptr<Watch>& watch) {
  // Completed by a release already: the gate is not touched again (its
  // owner may be gone by the time a leftover timer runs out).
  if (watch->done.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lock(mu_);
    std::erase(watches_, watch);
  }
  watch->complete();
}

asio::awaitable<void> IoAdmission::wait_available(std::uint64_t want,
                                                  std::chrono::milliseconds timeout) {
  if (available() >= want) co_return;
  auto watch = std::make_shared<Watch>(want, co_await asio::this_coro::executor);
  // Named before the co_await (README: toolchain traps).
  auto initiation = [this, watch, timeout](auto handler) {
    watch->handler.emplace(std::move(handler));
    start_watch(watch, timeout);
  };
  asio::awaitable<void> op =
      asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
  co_await std::move(op);
}

}  // namespace nesko::rt
