/*
 * Sends service-manager notifications from coroutines on the worker's executor:
 * start_service_notify sends READY once, then spawns a periodic STATUS reporter, a task that waits
 * for shutdown and sends one STOPPING, and a watchdog pinger when the notifier asks for one.
 * STATUS lines come from service_status, fed with counter loads and the liveness staleness check,
 * and watchdog pings go out only while no heartbeat is stale. Each task keeps its own SendLog, so
 * a failing send warns once per kind until that kind succeeds again.
 */
#include "loops/service_notify.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/saturating.h"
#include "logsink/log.h"
#include "rt/periodic.h"
#include "rt/spawn.h"

namespace nesko::loops {

namespace {

constexpr const char* kTarget = "nesko_worker::notify";

// A notification that cannot be sent is logged once per kind until one
// goes through again: the manager may have gone, and the worker goes on.
class SendLog {
 public:
  void sent(const Status& st, const char* what) {
    if (st.ok()) {
      failing_ = false;
      return;
    }
    if (failing_) return;
    failing_ = true;
    NESKO_WARN(kTarget, fmt::format("{} notification failed: {}", what, st.error().display()));
  }

 private:
  bool failing_ = false;
};

StatusFigures figures_of(ctx::WorkerContext& ctx) {
  // Relaxed loads read each counter on its own, so the figures need not be one consistent
  // snapshot.
  auto load = [](const auto& a) { return a.load(std::memory_order_relaxed); };
  return StatusFigures{.ok = load(ctx.stats.ok),
                       .failed = load(ctx.stats.failed),
                       .retried = load(ctx.stats.retried),
                       .dead_lettered = load(ctx.stats.dlq),
                       .in_flight = ctx.entries.count()};
}

std::optional<health::Staleness> stale_now(ctx::WorkerContext& ctx) {
  return ctx.liveness.stale(health::steady_ms(), ctx.shutdown.requested());
}

boost::asio::awaitable<void> report_status(ctx::WorkerContext& ctx, const notify::Notifier& notifier) {
  rt::Periodic ticks(co_await boost::asio::this_coro::executor,
                     nesko::bounded_seconds(std::max<std::uint64_t>(1, ctx.args.stats_interval)));
  SendLog log;
  while (true) {
    co_await ticks.tick();
    const std::string line = service_status(figures_of(ctx), ctx.shutdown.requested(), stale_now(ctx));
    log.sent(notifier.send(notify::status_message(line)), "STATUS");
  }
}

boost::asio::awaitable<void> report_stopping(ctx::WorkerContext& ctx, const notify::Notifier& notifier) {
  co_await ctx.shutdown.wait();
  SendLog log;
  log.sent(notifier.send(notify::stopping_message(notify::stop_allowance(ctx.args.drain_timeout))), "STOPPING");
}

boost::asio::awaitable<void> keep_watchdog(ctx::WorkerContext& ctx, const notify::Notifier& notifier,
                                           std::chrono::microseconds interval) {
  rt::Periodic ticks(co_await boost::asio::this_coro::executor,
                     std::max<std::chrono::microseconds>(interval / 2, std::chrono::milliseconds(1)));
  SendLog log;
  bool withheld = false;
  while (true) {
    co_await ticks.tick();
    const auto stale = stale_now(ctx);
    if (!stale) {
      if (withheld) NESKO_INFO(kTarget, "liveness restored: watchdog pings resumed");
      withheld = false;
      log.sent(notifier.send(notify::watchdog_message()), "WATCHDOG");
      continue;
    }
    // The ERROR is logged only on the move into staleness; later stale ticks just keep withholding
    // the ping, so the service manager's watchdog runs out.
    if (!withheld) {
      NESKO_ERROR(kTarget,
                  fmt::format("the {} made no progress for {}ms: watchdog pings withheld, so the service "
                              "manager restarts this worker",
                              health::beat_name(stale->beat), stale->silent_ms),
                  {log::field("loop", health::beat_name(stale->beat)),
                   log::field("silent_ms", stale->silent_ms)});
    }
    withheld = true;
  }
}

}  // namespace

std::string service_status(const StatusFigures& f, bool draining,
                           const std::optional<health::Staleness>& stale) {
  // Staleness outranks draining, and draining outranks the counters; e.g. a stale beat during the
  // drain still reports not live.
  if (stale) {
    return fmt::format("not live: the {} made no progress for {}ms", health::beat_name(stale->beat),
                       stale->silent_ms);
  }
  if (draining) return fmt::format("draining: {} in flight", f.in_flight);
  return fmt::format("processing: {} ok, {} failed, {} retried, {} dead-lettered, {} in flight", f.ok,
                     f.failed, f.retried, f.dead_lettered, f.in_flight);
}

void start_service_notify(ctx::WorkerContext& ctx, const notify::Notifier& notifier) {
  if (!notifier.enabled()) return;
  // A failed READY is only warned about; the tasks are started anyway.
  if (Status st = notifier.send(notify::ready_message()); !st.ok()) {
    NESKO_WARN(kTarget, fmt::format("READY notification failed: {}", st.error().display()));
  }
  rt::spawn_sequential_task(ctx.executor, "service status", report_status(ctx, notifier));
  rt::spawn_sequential_task(ctx.executor, "service stopping", report_stopping(ctx, notifier));
  // The watchdog task exists only when the notifier returns an interval.
  if (auto interval = notifier.watchdog()) {
    rt::spawn_sequential_task(ctx.executor, "service watchdog", keep_watchdog(ctx, notifier, *interval));
  }
}

}  // namespace nesko::loops
