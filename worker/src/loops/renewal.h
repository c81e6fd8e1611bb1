// In-flight renewal: keeps the entries this process is still working on from
// looking idle to crash recovery on other workers. An entry can legitimately
// stay pending here longer than a peer's required idle time (a sync task
// waits for a pool thread before it runs, a cpu task waits behind the
// backlog); without renewal a peer would claim it and run it a second time
// while it still runs here. Every tick, each in-flight entry that has been
// idle for a while and is still owned by this consumer gets its idle time
// reset, without counting a delivery. A process that dies stops renewing,
// and its entries are recovered as before.
// Thread rule: one coroutine on the async runtime; never blocks, never takes the GIL.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "cli/args.h"
#include "ctx/context.h"

namespace nesko::loops {

struct RenewalSettings {
  std::chrono::milliseconds tick{250};  // max(250 ms, V / 4)
  std::uint64_t min_idle_ms = 250;      // entries idle this long are renewed: one tick
};

// With V = --visibility-timeout: an entry is renewed before it has been idle
// about two ticks (V / 2), well before any peer may claim it (at least V).
RenewalSettings renewal_settings(const cli::Args& args);

// Ids sent per script call, so one call never holds Redis for long.
inline constexpr std::size_t kRenewalBatch = 256;

// One pass over every queue's in-flight entries; the count renewed.
// Failures are logged per queue and leave the rest of the pass going.
boost::asio::awaitable<std::uint64_t> renew_in_flight(ctx::WorkerContext& ctx, const RenewalSettings& settings);

// Renews every tick for the life of the process.
boost::asio::awaitable<void> run_renewal(ctx::WorkerContext& ctx);

}  // namespace nesko::loops
