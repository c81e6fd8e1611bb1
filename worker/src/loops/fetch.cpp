/*
 * Runs one worker's fetch loop as a coroutine. Each turn it stamps liveness and stops on shutdown.
 * It then waits until enough I/O admission is free and the CPU backlog is empty. Next it reads up
 * to count entries per queue with XREADGROUP and spawns a dispatch for each entry under its queue
 * name, with the key prefix stripped. The pure helpers above size the block window, the admission
 * threshold and the per-queue count. A missing consumer group is logged as a dataset reset and the
 * groups are recreated. Any other read error backs off 500ms.
 */
#include "loops/fetch.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include <fmt/format.h>

#include "base/saturating.h"
#include "broker/broker.h"
#include "clock/clock.h"
#include "dispatch/dispatch.h"
#include "rt/sleep.h"
#include "logsink/log.h"
#include "redis/errors.h"
#include "pyrt/sync_pool.h"

namespace nesko::loops {

namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "nesko_worker::loops";
constexpr std::string_view kQueuePrefix = "nesko:q:";

}  // namespace

// Half the Redis timeout, clamped to 50..1000 ms. A 1 s timeout gives 500 ms, 5 s gives 1000, and
// 0 gives 50.
std::uint64_t block_window_ms(std::uint64_t redis_timeout_s) {
  std::uint64_t r = sat_mul(redis_timeout_s, 1000);
  return std::min<std::uint64_t>(1000, std::max<std::uint64_t>(50, r / 2));
}

std::uint64_t admission_threshold(std::uint64_t io_concurrency, std::uint64_t queue_count,
                                  std::uint64_t batch, std::uint64_t queued_locally) {
  // Asks for one free slot per queue, or for a whole batch once the sync pool already holds a
  // batch locally. The result is capped by io_concurrency, so it stays reachable. For example, io
  // 16, 3 queues, batch 10 and 12 queued gives min(16, max(3, 10)) = 10.
  std::uint64_t want = at_least_1(queue_count);
  if (queued_locally >= at_least_1(batch)) want = std::max(want, batch);
  return std::min(at_least_1(io_concurrency), want);
}

std::uint64_t fetch_count(std::uint64_t free, std::uint64_t batch, std::uint64_t queue_count) {
  // The free slots, limited to one batch, are split across the queues. For example, free 10, batch
  // 8 and 3 queues give 8 / 3 = 2 per queue. A share of 0, such as free 1 over 3 queues, still
  // goes through at_least_1.
  return at_least_1(std::min(free, batch) / at_least_1(queue_count));
}

std::string queue_of_key(std::string_view key) {
  if (key.starts_with(kQueuePrefix)) key.remove_prefix(kQueuePrefix.size());
  return std::string(key);
}

asio::awaitable<void> run_fetch_loop(ctx::WorkerContext& ctx) {
  const std::uint64_t queue_count = at_least_1(ctx.queues.size());
  const std::uint64_t block_ms = block_window_ms(ctx.args.redis_timeout);
  // The product is a multiple of 1000, so this holds only for timeouts of 1 s or less. Those are
  // the cases where half the timeout falls below the 1000 ms cap.
  if (sat_mul(ctx.args.redis_timeout, 1000) <= 1999) {
    NESKO_INFO(kTarget, "XREADGROUP BLOCK window shortened to stay clear of --redis-timeout",
               {log::field("block_ms", block_ms), log::field("redis_timeout_s", ctx.args.redis_timeout)});
  }
#ifdef NESKO_TEST_HOOKS
  const char* stall_text = std::getenv("NESKO_TEST_STALL_FETCH_AFTER");
  const std::optional<std::uint64_t> stall_after_s = stall_text != nullptr ? cli::parse_u64(stall_text) : std::nullopt;
  const std::uint64_t loop_start_ms = health::steady_ms();
#endif
  while (true) {
    // Stamped on every pass, including the passes that only wait and continue, so a loop that is
    // waiting still shows as alive.
    ctx.liveness.stamp(health::Beat::fetch, health::steady_ms());
#ifdef NESKO_TEST_HOOKS
    // A fetch loop that stops while everything else goes on: what a
    // liveness probe must catch.
    if (stall_after_s && health::steady_ms() - loop_start_ms >= sat_mul(*stall_after_s, 1000)) {
      NESKO_WARN(kTarget, "test hook: fetch loop stalled");
      co_await rt::sleep_for(std::chrono::hours(24 * 365));
    }
#endif
    if (ctx.shutdown.requested()) {
      NESKO_INFO(kTarget, "fetch loop stopped (shutdown)");
      co_return;
    }
    const std::uint64_t free = ctx.io_admission.available();
    const std::uint64_t threshold =
        admission_threshold(ctx.plan.io_concurrency, queue_count, ctx.args.batch, ctx.sync_pool.queued());
    if (free < threshold) {
      // The 25 ms time-out returns to the top of the loop, so a shutdown request is seen even
      // while no admission frees up.
      co_await ctx.io_admission.wait_available(threshold, std::chrono::milliseconds(25));
      continue;
    }
    const std::uint64_t backlog = ctx.cpu_backlog();
    ctx.stats.set_backlog(backlog, clock::now_ms());
    if (backlog != 0) {
      // Woken when the backlog empties; the time-out re-reads the shutdown.
      (void)co_await ctx.cpu_backlog_gate.wait_empty(std::chrono::steady_clock::now() +
                                                     std::chrono::milliseconds(25));
      continue;
    }
    const std::uint64_t count = fetch_count(free, ctx.args.batch, queue_count);
    // count applies to each queue, so one read can return up to count times the number of queues
    // in entries.
    auto batches = co_await broker::fetch_read(ctx.fetch, ctx.consumer, ctx.queues, block_ms, count);
    if (batches) {
      for (auto& batch : *batches) {
        std::string queue = queue_of_key(batch.key);
        for (auto& entry : batch.entries) {
          broker::EntryText e = broker::take_entry_text(entry);
          dispatch::spawn_entry(ctx, queue, std::move(entry.id), std::move(e));
        }
      }
      continue;
    }
    const Error& error = batches.error();
    if (redis::is_no_group(error)) {
      NESKO_ERROR(kTarget,
                  fmt::format("redis has no consumer group for this worker's queues ({}): the broker "
                              "dataset was reset (a restart with no persistence, an eviction, a "
                              "FLUSHALL or a restore). This is not a connection blip. Any task that "
                              "was in flight is gone from the pending entries list and will NOT be "
                              "redelivered, and anything that was scheduled in the delayed set "
                              "(retries, countdowns, beat) is gone with it. Recreating the groups "
                              "and resuming; see PROTOCOL.md section 4 on the persistence this "
                              "guarantee assumes",
                              error.display()));
      // After a successful recreate, the loop reads again at once. A failure retries after the 500
      // ms pause.
      Status created = co_await ctx.broker.create_groups(ctx.queues);
      if (!created.ok()) {
        NESKO_WARN(kTarget, fmt::format("could not recreate consumer groups after NOGROUP: {}; "
                                        "retrying in 500ms",
                                        created.error().display()));
        co_await rt::sleep_for(std::chrono::milliseconds(500));
      }
      continue;
    }
    // Any other read failure takes the same 500 ms pause and then reads again.
    NESKO_WARN(kTarget, fmt::format("XREADGROUP failed: {}; backing off 500ms", error.display()));
    co_await rt::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace nesko::loops
