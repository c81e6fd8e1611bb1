// The fetch loop: the worker's only reader of new work. One XREADGROUP over
// every queue stream at a time, never more entries than the io lanes can
// admit, nothing while the cpu pool has a backlog; every entry goes to the
// dispatch pipeline. Returns when shutdown is requested.
// Thread rule: one coroutine on the async runtime; never blocks, never takes the GIL.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "ctx/context.h"

namespace nesko::loops {

// min(1000, max(50, redis_timeout_ms / 2)).
std::uint64_t block_window_ms(std::uint64_t redis_timeout_s);
// Free io permits the loop waits for before it fetches: min(max(io_concurrency,
// 1), queue count); and while at least `batch` sync jobs already wait for a
// pool thread, a whole batch (at most io_concurrency): entries fetched then
// would only queue behind them, and fetching one or two per completion
// costs a round trip (and a wake-up) each.
std::uint64_t admission_threshold(std::uint64_t io_concurrency, std::uint64_t queue_count,
                                  std::uint64_t batch, std::uint64_t queued_locally);
// max(1, min(free, batch) / queue count).
std::uint64_t fetch_count(std::uint64_t free, std::uint64_t batch, std::uint64_t queue_count);
// The queue of a stream key: the key without "nesko:q:".
std::string queue_of_key(std::string_view key);

boost::asio::awaitable<void> run_fetch_loop(ctx::WorkerContext& ctx);

}  // namespace nesko::loops
