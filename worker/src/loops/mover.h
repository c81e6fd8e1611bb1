// The delayed mover: puts the due members of each queue's delayed set
// (retries, countdowns, scheduled tasks) back into the queue's stream.
// Thread rule: one coroutine on the async runtime; never blocks, never takes the GIL.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "cli/args.h"
#include "clock/clock.h"
#include "ctx/context.h"

namespace nesko::loops {

struct MoverSettings {
  std::chrono::milliseconds tick{1};
  std::uint64_t limit = 1;  // members per script call
};

// --mover-interval and --mover-limit, each at least 1.
MoverSettings mover_settings(const cli::Args& args);

// Script calls per queue and tick, at most.
inline constexpr std::uint64_t kMoverCallCap = 32;

// Whether a queue gets another call this tick: its last call (number
// `calls`) came back full and the cap is not reached.
bool mover_should_repeat(std::int64_t moved, std::uint64_t limit, std::uint64_t calls);

// One tick: every queue in order, each called again while its calls come
// back full. `now` is read afresh for every call. Errors are logged and end
// that queue's work for the tick. Returns the number of members moved.
boost::asio::awaitable<std::uint64_t> sweep_delayed(ctx::WorkerContext& ctx, std::uint64_t limit,
                                                    std::uint64_t (*now)() = &clock::now_ms);

// Ticks for the life of the process, the first at once.
boost::asio::awaitable<void> run_delayed_mover(ctx::WorkerContext& ctx);

}  // namespace nesko::loops
