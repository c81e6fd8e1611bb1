// The execution lanes: where one attempt of a task runs, and the worker's
// side of its time limits.
//
// - sync: a `nesko-sync-{n}` pool thread runs the task; the attempt waits at
//   most timeout_ms for a thread to take the job and timeout_ms more for it
//   to finish, then abandons the thread and starts a replacement.
// - async: the task runs on an asyncio loop thread; the shim enforces the
//   hard limit, the worker gives up 2000 ms after it.
// - cpu: a cpu child process runs the task; the pool enforces the hard limit
//   and kills the child at it.
//
// The io lanes share the io admission permits and the inflight_io gauge;
// both are given back on every path, also when the attempt is destroyed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "ctx/context.h"
#include "envelope/envelope.h"
#include "pyjson/outcome.h"
#include "pyrt/app_config.h"

namespace nesko::exec {

enum class Lane : std::uint8_t { sync, async, cpu };

// kind "cpu" -> cpu; otherwise async when the task is a coroutine function,
// else sync.
Lane lane_for(const TaskSpec& task);

// The async lane's wait beyond the task's hard limit.
inline constexpr std::uint64_t kAsyncGraceMs = 2000;

// Runs one attempt of `env` in `lane` and returns its outcome; never fails
// otherwise. Failures the worker makes are retryable, with origin "worker".
// `env.timeout_ms` must be at least 1. The cpu lane needs
// ctx.cpu_pool.
boost::asio::awaitable<Outcome> run_attempt(ctx::WorkerContext& ctx, Lane lane,
                                            const envelope::Envelope& env);

}  // namespace nesko::exec
