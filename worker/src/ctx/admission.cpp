#include "ctx/admission.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "base/result.h"

namespace nesko::ctx {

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
  // Named, not a temporary inside the co_await expression (g++ 12).
  auto initiation = [this, ex](auto handler) { start_wait(Handler(std::move(handler)), ex); };
  asio::awaitable<void> op =
      asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
  co_await std::move(op);
}

void IoAdmission::release() {
  std::optional<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      if (free_.fetch_add(1, std::memory_order_acq_rel) >= capacity_) {
        fatal("io admission: more permits released than taken");
      }
      return;
    }
    next.emplace(std::move(waiters_.front()));
    waiters_.pop_front();
  }
  // The permit passes to the waiter as it is: the free count stays.
  asio::defer(next->executor, std::move(next->handler));
}

asio::awaitable<void> IoAdmission::wait_available(std::uint64_t want,
                                                  std::chrono::milliseconds timeout) {
  // Polls in short steps: only a saturated gate waits here, and a poll never
  // has to cancel a channel receive (which loses track of the operation in
  // this Asio).
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (available() < want) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    timer.expires_at(std::min(deadline, now + std::chrono::milliseconds(1)));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace nesko::ctx
