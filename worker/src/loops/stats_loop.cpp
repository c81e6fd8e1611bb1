/*
 * Builds and logs the periodic stats line: each tick probes every queue for the age of its oldest
 * waiting entry, then, under stats_lines_mu, logs the base line plus pool, rejection, backlog and
 * loop-lag fields unless the final line has already been logged. log_final_stats_line sets that
 * flag under the same mutex, so no periodic line can follow the final one.
 */
#include "loops/stats_loop.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include <fmt/format.h>

#include "base/saturating.h"
#include "clock/clock.h"
#include "cpu/pool.h"
#include "rt/periodic.h"
#include "envelope/keys.h"
#include "logsink/log.h"
#include "pyrt/runtime.h"
#include "pyrt/sync_pool.h"

namespace nesko::loops {

namespace {
constexpr const char* kTarget = "nesko_worker::loops";
}

boost::asio::awaitable<std::uint64_t> oldest_waiting_ms(ctx::WorkerContext& ctx) {
  std::uint64_t oldest = 0;
  auto consider = [&](std::string_view id) {
    auto ms = envelope::entry_id_ms(id);
    if (!ms) return;
    std::uint64_t now = clock::now_ms();
    // The age is the current clock minus the millisecond part of the entry id; an id ahead of the
    // clock counts as 0 instead of wrapping, e.g. id 1000-3 read at 4500 gives 3500.
    std::uint64_t age = now > *ms ? now - *ms : 0;
    oldest = std::max(oldest, age);
  };
  for (const auto& queue : ctx.queues) {
    // A failed pending probe is only warned about; the backlog probe for the same queue still
    // runs.
    auto pending = co_await ctx.broker.oldest_pending(queue);
    if (!pending) {
      NESKO_WARN(kTarget,
                 fmt::format("oldest_ms probe (XPENDING) failed: {}", pending.error().display()),
                 {log::field("queue", queue)});
    } else if (*pending) {
      consider(**pending);
    }
    auto groups = co_await ctx.broker.group_info(queue);
    // Starts as an empty success, so a queue whose group list lacks the worker's group adds no
    // backlog age.
    Result<std::optional<std::string>> next = std::optional<std::string>();
    if (!groups) {
      next = groups.error();
    } else {
      for (const auto& g : *groups) {
        if (g.name == envelope::kGroupName) {
          // The first entry after the group's last delivered id is the oldest one not yet
          // delivered.
          next = co_await ctx.broker.oldest_undelivered(queue, g.last_delivered_id);
          break;
        }
      }
    }
    if (!next) {
      NESKO_WARN(kTarget,
                 fmt::format("oldest_ms probe (backlog) failed: {}", next.error().display()),
                 {log::field("queue", queue)});
    } else if (*next) {
      consider(**next);
    }
  }
  co_return oldest;
}

std::string stats_line_with_suffix(ctx::WorkerContext& ctx, std::uint64_t oldest_ms) {
  const auto sync_live = static_cast<std::int64_t>(ctx.sync_pool.live_threads());
  const std::uint64_t sync_abandoned = ctx.sync_pool.abandoned();
  const std::uint64_t async_rejected = ctx.python.async_rejected();
  // Without a cpu pool the rss field reads 0.
  const std::uint64_t cpu_rss_mb = ctx.cpu_pool != nullptr ? ctx.cpu_pool->rss_mb() : 0;
  return fmt::format(
      "{} oldest_ms={} cpu_rss_mb={} sync_live={} sync_abandoned={} async_rejected={} "
      "cpu_backlog={} loop_lag_ms={}",
      ctx.stats.build_line(), oldest_ms, cpu_rss_mb, sync_live, sync_abandoned, async_rejected,
      ctx.cpu_backlog(), ctx.loop_lag_ms.load(std::memory_order_relaxed));
}

boost::asio::awaitable<void> run_stats_loop(ctx::WorkerContext& ctx) {
  rt::Periodic ticks(co_await boost::asio::this_coro::executor,
                     bounded_seconds(std::max<std::uint64_t>(1, ctx.args.stats_interval)));
  while (true) {
    co_await ticks.tick();
    std::uint64_t oldest = co_await oldest_waiting_ms(ctx);
    bool ended = false;
    {
      std::lock_guard lock(ctx.stats_lines_mu);
      ended = ctx.final_stats_logged;
      // Histograms empty only when a line is built: with INFO hidden they
      // keep accumulating until the final line.
      if (!ended && log::enabled(log::Level::info, kTarget)) {
        NESKO_INFO(kTarget, stats_line_with_suffix(ctx, oldest));
      }
    }
    // The flag is read after the probes, so a tick whose probes were still running when the final
    // line was logged logs nothing and ends the loop.
    if (ended) co_return;
  }
}

void log_final_stats_line(ctx::WorkerContext& ctx) {
  std::lock_guard lock(ctx.stats_lines_mu);
  ctx.final_stats_logged = true;
  NESKO_INFO("nesko_worker", ctx.stats.build_line());
}

}  // namespace nesko::loops
