// The stats loop: one INFO line every --stats-interval seconds (at least
// one), the first as the loop starts.
// Thread rule: one coroutine on the async runtime; never blocks, never takes the GIL.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "ctx/context.h"

namespace nesko::loops {

// The age in ms of the oldest waiting entry over the worker's queues:
// pending in the group or not yet delivered; 0 when nothing waits.
boost::asio::awaitable<std::uint64_t> oldest_waiting_ms(ctx::WorkerContext& ctx);

// The base line plus the loop's suffix fields.
std::string stats_line_with_suffix(ctx::WorkerContext& ctx, std::uint64_t oldest_ms);

// Logs lines until the final one has been logged, then ends.
boost::asio::awaitable<void> run_stats_loop(ctx::WorkerContext& ctx);

// The shutdown's last stats line (without the loop's suffix fields); the
// stats loop logs nothing after it.
void log_final_stats_line(ctx::WorkerContext& ctx);

}  // namespace nesko::loops
