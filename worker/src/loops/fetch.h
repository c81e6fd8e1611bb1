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
// min(max(io_concurrency, 1), queue count).
std::uint64_t admission_threshold(std::uint64_t io_concurrency, std::uint64_t queue_count);
// max(1, min(free, batch) / queue count).
std::uint64_t fetch_count(std::uint64_t free, std::uint64_t batch, std::uint64_t queue_count);
// The queue of a stream key: the key without "nesko:q:".
std::string queue_of_key(std::string_view key);

boost::asio::awaitable<void> run_fetch_loop(ctx::WorkerContext& ctx);

}  // namespace nesko::loops
