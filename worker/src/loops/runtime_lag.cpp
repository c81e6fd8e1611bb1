/*
 * Runs one endless coroutine that arms a steady timer per kLagTick, measures how far past its due
 * time the wait actually resumed, stamps the runtime liveness beat on every wake, and logs a WARN
 * with the lateness and in-flight count once that lateness reaches kLagWarn.
 */
#include "loops/runtime_lag.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logsink/log.h"

namespace nesko::loops {

namespace {
constexpr const char* kTarget = "nesko_worker::loops";
}

boost::asio::awaitable<void> run_runtime_lag_watch(ctx::WorkerContext& ctx) {
  using Clock = std::chrono::steady_clock;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (true) {
    // The next due time is taken from now, not from the previous due time, so one late wake is not
    // carried into the next; e.g. due at t+100 ms and resumed at t+1350 ms gives late 1250 ms,
    // which warns.
    const Clock::time_point due = Clock::now() + kLagTick;
    timer.expires_at(due);
    (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - due);
    ctx.liveness.stamp(health::Beat::runtime, health::steady_ms());
    if (late >= kLagWarn) {
      NESKO_WARN(kTarget,
                 fmt::format("async runtime timer fired {}ms late: a runtime thread was blocked or starved of "
                             "CPU, and every timer and completion behind it waited as long",
                             late.count()),
                 {log::field("late_ms", static_cast<std::uint64_t>(late.count())),
                  log::field("inflight", static_cast<std::uint64_t>(ctx.entries.count()))});
    }
  }
}

}  // namespace nesko::loops
