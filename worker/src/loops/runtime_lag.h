// The async runtime's own lag: a timer that should fire every 100 ms notes
// how late it fired. A runtime thread that was blocked (or starved of CPU)
// delays every timer and completion behind it, which shows up here first:
// past one second a WARN line names it, so a late time limit or a slow
// acknowledgement can be traced to its cause.
// Thread rule: one coroutine on the async runtime; never blocks, never takes the GIL.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "ctx/context.h"

namespace nesko::loops {

inline constexpr std::chrono::milliseconds kLagTick{100};
inline constexpr std::chrono::milliseconds kLagWarn{1000};

// Watches the runtime's lag for the life of the process.
boost::asio::awaitable<void> run_runtime_lag_watch(ctx::WorkerContext& ctx);

}  // namespace nesko::loops
