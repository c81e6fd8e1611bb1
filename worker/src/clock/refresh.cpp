/*
 * Feeds the process clock from the broker's TIME command: one sample at startup, then one per
 * refresh period for as long as the task runs. Each reply goes through sample_ms. If the startup
 * sample fails, the failure is reported and the clock stays unanchored. Refresher ticks hand their
 * success or failure to the clock's failure-streak bookkeeping.
 */
#include "clock/refresh.h"

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "clock/clock.h"
#include "rt/periodic.h"
#include "redis/errors.h"

namespace nesko::clock {

namespace {

// A broker error passes through unchanged. A reply whose two fields time_reply_ms cannot parse
// becomes an unexpected_reply error, so callers see only one failure shape.
Result<std::int64_t> sample_ms(const Result<std::pair<std::string, std::string>>& reply) {
  if (!reply) return reply.error();
  auto ms = time_reply_ms(reply->first, reply->second);
  if (!ms) return Error("unreadable TIME reply", redis::codes::unexpected_reply);
  return *ms;
}

}  // namespace

boost::asio::awaitable<void> anchor_at_startup(broker::Broker& broker) {
  auto t = sample_ms(co_await broker.redis_time());
  if (!t) {
    report_startup_failure(t.error().display());
    co_return;
  }
  Clock& clock = process_clock();
  std::int64_t local = clock.system_ms();
  clock.record_sample(*t);
  report_startup_sample(*t, local);
}

boost::asio::awaitable<void> run_clock_refresh(broker::Broker& broker) {
  // The first tick, which would fire at once, is skipped: startup has just
  // taken a sample.
  rt::Periodic ticks(co_await boost::asio::this_coro::executor,
                      refresh_period(static_cast<int>(getpid())), /*first_tick_now=*/false);
  while (true) {
    co_await ticks.tick();
    auto t = sample_ms(co_await broker.redis_time());
    if (t) {
      on_refresh_success(process_clock(), *t);
    } else {
      on_refresh_failure(process_clock(), t.error().display());
    }
  }
}

}  // namespace nesko::clock
