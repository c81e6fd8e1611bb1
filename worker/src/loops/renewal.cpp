/*
 * Periodically hands the ids this process has in flight to broker.renew_owned, queue by queue, in
 * batches of kRenewalBatch. run_renewal derives the tick from a quarter of the visibility timeout,
 * clamped to 250 ms to 1 h, and uses the same value as the min_idle_ms passed with every batch. A
 * failed batch ends that queue's renewal for the tick, and the next queue is still renewed.
 */
#include "loops/renewal.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "base/saturating.h"
#include "logsink/log.h"
#include "rt/periodic.h"

namespace nesko::loops {

namespace {
constexpr const char* kTarget = "nesko_worker::loops";
constexpr std::uint64_t kMinTickMs = 250;
constexpr std::uint64_t kMaxTickMs = 3'600'000;
}  // namespace

RenewalSettings renewal_settings(const cli::Args& args) {
  const std::uint64_t visibility_ms = sat_mul(args.visibility_timeout, 1000);
  // Example: V 30000 gives 7500 ms; V 0 gives 250; ten hours gives 3600000.
  const std::uint64_t tick = std::clamp<std::uint64_t>(visibility_ms / 4, kMinTickMs, kMaxTickMs);
  RenewalSettings s;
  s.tick = std::chrono::milliseconds(static_cast<std::int64_t>(tick));
  s.min_idle_ms = tick;
  return s;
}

boost::asio::awaitable<std::uint64_t> renew_in_flight(ctx::WorkerContext& ctx, const RenewalSettings& settings) {
  std::uint64_t renewed = 0;
  for (const std::string& queue : ctx.queues) {
    // The ids are copied into a local vector, so the batches are cut from the list as it stood
    // when this queue was reached.
    const std::vector<std::string> ids = ctx.inflight.ids(queue);
    for (std::size_t at = 0; at < ids.size(); at += kRenewalBatch) {
      // Example: with a batch size of 100, 250 ids go out as [0,100), [100,200) and [200,250).
      const std::vector<std::string> batch(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                           ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kRenewalBatch)));
      auto r = co_await ctx.broker.renew_owned(queue, batch, settings.min_idle_ms);
      if (!r) {
        NESKO_WARN(kTarget, fmt::format("in-flight renewal failed: {}", r.error().display()),
                   {log::field("queue", queue)});
        break;
      }
      // A negative result is not counted.
      if (*r > 0) renewed += static_cast<std::uint64_t>(*r);
    }
  }
  co_return renewed;
}

boost::asio::awaitable<void> run_renewal(ctx::WorkerContext& ctx) {
  const RenewalSettings settings = renewal_settings(ctx.args);
  // Passing false makes the first renewal wait one tick rather than run at once.
  rt::Periodic ticker(co_await boost::asio::this_coro::executor, settings.tick, false);
  while (true) {
    co_await ticker.tick();
    const std::uint64_t renewed = co_await renew_in_flight(ctx, settings);
    if (renewed > 0) {
      NESKO_DEBUG(kTarget, "renewed in-flight entries", {log::field("count", renewed)});
    }
  }
}

}  // namespace nesko::loops
