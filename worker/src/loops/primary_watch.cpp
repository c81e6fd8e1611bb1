/*
 * Polls a Redis Sentinel once per kPrimaryWatchTick to ask for the current primary. The answer is
 * recorded in the shared roster, and every follower connection is told to leave unless it is on
 * that primary. One sentinel connection is kept across ticks. When it fails or names no primary,
 * it is dropped and the index into the roster's order moves on, so the next tick dials the next
 * sentinel.
 */
#include "loops/primary_watch.h"

#include <boost/asio/this_coro.hpp>
#include <optional>

#include "logsink/log.h"
#include "rt/periodic.h"

namespace nesko::loops {

namespace {
constexpr const char* kTarget = "nesko_worker::loops";
}  // namespace

boost::asio::awaitable<void> run_primary_watch(std::shared_ptr<redis::SentinelRoster> roster,
                                               redis::Endpoint endpoint, redis::Config config,
                                               std::vector<redis::Connection*> followers) {
  const auto ex = co_await boost::asio::this_coro::executor;
  // The dial and reply timeouts are capped at the tick, so one unanswered query ends within about
  // one interval.
  config.connect_timeout = std::min(config.connect_timeout, kPrimaryWatchTick);
  config.response_timeout = std::min(config.response_timeout, kPrimaryWatchTick);
  config.sentinel_roster = nullptr;
  const redis::Command query = redis::primary_query(*endpoint.sentinel);
  std::optional<redis::Connection> sentinel;
  std::size_t next = 0;  // into the roster's order, after a sentinel failed
  rt::Periodic ticker(ex, kPrimaryWatchTick, /*first_tick_now=*/false);
  for (;;) {
    co_await ticker.tick();
    if (!sentinel) {
      const std::vector<redis::SentinelAddress> order = roster->order();
      // The index wraps around the current order. Example: with three sentinels and next at 4, the
      // second in the order is asked.
      const redis::SentinelAddress asked = order[next % order.size()];
      sentinel.emplace(ex, redis::sentinel_endpoint(endpoint, asked), config);
    }
    Result<redis::Reply> reply = co_await sentinel->command(query);
    Result<redis::SentinelAddress> primary =
        reply ? redis::primary_from_reply(*reply, endpoint.sentinel->master_name)
              : Result<redis::SentinelAddress>(std::move(reply).error());
    if (!primary) {
      NESKO_DEBUG(kTarget, "sentinel did not name the primary; asking the next one",
                  {log::field("error", primary.error().display())});
      sentinel.reset();
      ++next;
      continue;
    }
    roster->named(*primary);
    // The roster is updated before the followers are moved.
    for (redis::Connection* c : followers) c->leave_unless(*primary);
  }
}

}  // namespace nesko::loops
