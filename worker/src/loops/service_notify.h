// Service notifications for one worker process: READY=1 once it fetches,
// a STATUS= summary every --stats-interval, STOPPING=1 (asking for the
// drain time-out and a margin) when the drain starts, and WATCHDOG=1 at half
// the asked interval while every liveness heartbeat is fresh. The receiver
// is systemd, or the supervisor that speaks for its worker processes.
// Thread rule: coroutines on the async runtime; never block, never take the GIL.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ctx/context.h"
#include "health/liveness.h"
#include "notify/notify.h"

namespace nesko::loops {

struct StatusFigures {
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
  std::uint64_t retried = 0;
  std::uint64_t dead_lettered = 0;
  std::uint64_t in_flight = 0;
};

// The STATUS= line: what the worker is doing, or which loop stalled.
std::string service_status(const StatusFigures& figures, bool draining,
                           const std::optional<health::Staleness>& stale);

// Sends READY=1 and starts the status, stopping and watchdog tasks; returns
// at once. Does nothing when `notifier` is disabled. `notifier` outlives them.
void start_service_notify(ctx::WorkerContext& ctx, const notify::Notifier& notifier);

}  // namespace nesko::loops
