/*
 * Moves the due members of each queue's delayed set back into its stream on a fixed tick.
 * run_delayed_mover derives the tick and the per-call limit from the arguments, then on every tick
 * runs sweep_delayed. sweep_delayed walks ctx.queues in order and calls broker.move_due again
 * while a call comes back full, up to kMoverCallCap calls per queue. A failure goes to
 * report_failure and skips that queue until the next tick. The returned total is not used by
 * run_delayed_mover.
 */
#include "loops/mover.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "rt/periodic.h"
#include "logsink/log.h"
#include "redis/errors.h"

namespace nesko::loops {

namespace {

constexpr const char* kTarget = "nesko_worker::loops";

// The two keys of a queue hash to different slots: a Redis Cluster.
bool is_cross_slot(const Error& e) {
  if (redis::is_cross_slot(e)) return true;
  // Inside a script a cluster refuses with a generic "ERR ..." whose words
  // are all there is to go by.
  const std::string text = e.display();
  return text.find("CROSSSLOT") != std::string::npos ||
         text.find("hash to the same slot") != std::string::npos;
}

void report_failure(const std::string& queue, const Error& e) {
  // A cross-slot failure repeats on every tick for that queue, so it is logged as an error; any
  // other failure is a warning, and the next tick tries again.
  if (is_cross_slot(e)) {
    NESKO_ERROR(kTarget,
                fmt::format("redis cluster is not supported for the delayed path: {}; "
                            "nesko:q:{{queue}} and nesko:delayed:{{queue}} do not share a hash "
                            "slot, so this queue's delayed and retried tasks can never reach the "
                            "stream on this deployment (PROTOCOL.md section 4.3)",
                            e.display()),
                {log::field("queue", queue)});
  } else {
    NESKO_WARN(kTarget, fmt::format("delayed mover failed: {}", e.display()),
               {log::field("queue", queue)});
  }
}

}  // namespace

MoverSettings mover_settings(const cli::Args& args) {
  MoverSettings s;
  // An interval of 0 becomes 1 ms, and the cap of 2^40 keeps the cast to int64 in range.
  const std::uint64_t interval = std::max<std::uint64_t>(args.mover_interval, 1);
  // Beyond this a tick is practically never; it keeps the duration finite.
  constexpr std::uint64_t kMaxTickMs = std::uint64_t{1} << 40;
  s.tick = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(interval, kMaxTickMs)));
  // With a limit of 0, every result (moved >= 0) would count as full, so every queue would use all
  // 32 calls on each tick.
  s.limit = std::max<std::uint64_t>(args.mover_limit, 1);
  return s;
}

bool mover_should_repeat(std::int64_t moved, std::uint64_t limit, std::uint64_t calls) {
  // The moved >= 0 check keeps a negative count out of the unsigned cast. Example: limit 100,
  // moved 100, calls 31 gives another call; at calls 32 the queue stops for this tick.
  return moved >= 0 && static_cast<std::uint64_t>(moved) >= limit && calls < kMoverCallCap;
}

boost::asio::awaitable<std::uint64_t> sweep_delayed(ctx::WorkerContext& ctx, std::uint64_t limit,
                                                    std::uint64_t (*now)()) {
  std::uint64_t total = 0;
  for (const std::string& queue : ctx.queues) {
    std::uint64_t calls = 0;
    while (true) {
      ++calls;
      // now() is read for every call, so members that become due during a long sweep are moved
      // too.
      auto moved = co_await ctx.broker.move_due(queue, now(), limit);
      if (!moved) {
        report_failure(queue, moved.error());
        break;
      }
      if (*moved > 0) total += static_cast<std::uint64_t>(*moved);
      if (!mover_should_repeat(*moved, limit, calls)) break;
    }
  }
  co_return total;
}

boost::asio::awaitable<void> run_delayed_mover(ctx::WorkerContext& ctx) {
  const MoverSettings settings = mover_settings(ctx.args);
  rt::Periodic ticker(co_await boost::asio::this_coro::executor, settings.tick);
  while (true) {
    co_await ticker.tick();
    co_await sweep_delayed(ctx, settings.limit);
  }
}

}  // namespace nesko::loops
