/*
 * Trims each queue stream up to the oldest id the consumer group still needs, on a kTrimTick
 * ticker. StreamTrimmer::tick reads the group's last delivered id and the oldest pending id,
 * derives the boundary with trim_boundary, and trims only when that boundary differs from the one
 * last trimmed successfully for the queue, which last_trim_ keeps across ticks.
 */
#include "loops/trimmer.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <limits>

#include "ctx/inflight.h"
#include "rt/periodic.h"
#include "envelope/keys.h"
#include "logsink/log.h"

namespace nesko::loops {

namespace {
constexpr const char* kTarget = "nesko_worker::loops";

void probe_failed(const std::string& queue, const Error& e) {
  NESKO_WARN(kTarget, fmt::format("trim boundary probe failed: {}", e.display()),
             {log::field("queue", queue)});
}
}  // namespace

std::optional<std::string> trim_boundary(const std::optional<std::string>& oldest_pending,
                                         std::string_view last_delivered) {
  if (oldest_pending) return *oldest_pending;
  if (last_delivered == "0-0") return std::nullopt;
  auto id = ctx::parse_entry_id(last_delivered);
  if (!id) return std::nullopt;
  auto [ms, seq] = *id;
  // A sequence at its maximum cannot grow, so the last delivered id itself becomes the boundary
  // and that one entry stays.
  if (seq == std::numeric_limits<std::uint64_t>::max()) return std::string(last_delivered);
  // E.g. last delivered 1700-4 with nothing pending gives 1700-5, so 1700-4 and every entry before
  // it are trimmed.
  return fmt::format("{}-{}", ms, seq + 1);
}

boost::asio::awaitable<void> StreamTrimmer::tick(ctx::WorkerContext& ctx) {
  for (const std::string& queue : ctx.queues) {
    // The group is read before the pending list: an entry delivered in
    // between is then either still pending or beyond the last delivered id
    // read here, never below the boundary.
    auto groups = co_await ctx.broker.group_info(queue);
    if (!groups) {
      probe_failed(queue, groups.error());
      continue;
    }
    const broker::GroupInfo* group = nullptr;
    for (const auto& g : *groups) {
      if (g.name == envelope::kGroupName) {
        group = &g;
        break;
      }
    }
    // A queue without the worker's group has no boundary and is left untrimmed.
    if (group == nullptr) continue;
    auto pending = co_await ctx.broker.oldest_pending(queue);
    if (!pending) {
      probe_failed(queue, pending.error());
      continue;
    }
    auto boundary = trim_boundary(*pending, group->last_delivered_id);
    if (!boundary) continue;
    auto last = last_trim_.find(queue);
    if (last != last_trim_.end() && last->second == *boundary) continue;
    if (Status st = co_await ctx.broker.trim(queue, *boundary); !st.ok()) {
      NESKO_WARN(kTarget, fmt::format("XTRIM failed: {}", st.error().display()),
                 {log::field("queue", queue)});
      continue;
    }
    // Recorded only after a successful trim, so a failed trim is tried again on the next tick.
    last_trim_[queue] = *boundary;
  }
}

boost::asio::awaitable<void> run_trimmer(ctx::WorkerContext& ctx) {
  StreamTrimmer trimmer;
  rt::Periodic ticker(co_await boost::asio::this_coro::executor, kTrimTick);
  while (true) {
    co_await ticker.tick();
    co_await trimmer.tick(ctx);
  }
}

}  // namespace nesko::loops
