// The primary watch, for a worker reached through Redis Sentinel: asks a
// sentinel every second which node is the primary and moves every
// connection of the process there. Connections find the primary at every
// dial and leave on a READONLY reply, but an old primary the sentinels
// cannot reach (a partition) is never demoted and keeps taking writes that
// its replicas will never see: without the watch the worker would stay on
// it until its connection happened to drop, and every task it ran there
// would run again.
// Thread rule: one coroutine on the async runtime; never blocks, never takes the GIL.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "redis/connection.h"
#include "redis/sentinel.h"
#include "redis/url.h"

namespace nesko::loops {

inline constexpr std::chrono::milliseconds kPrimaryWatchTick{1000};

// Runs for the life of the process. `endpoint` has sentinels; `followers`
// outlive the process's runtime. A sentinel that fails to answer is
// replaced by the next in the roster's order at the next tick.
boost::asio::awaitable<void> run_primary_watch(std::shared_ptr<redis::SentinelRoster> roster,
                                               redis::Endpoint endpoint, redis::Config config,
                                               std::vector<redis::Connection*> followers);

}  // namespace nesko::loops
