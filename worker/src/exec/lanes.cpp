#include "exec/lanes.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/saturating.h"
#include "cpu/pool.h"
#include "cpu/protocol.h"
#include "rt/spawn.h"
#include "logsink/log.h"
#include "pyrt/jobs.h"
#include "pyrt/sync_call.h"
#include "rt/oneshot.h"
#include "pyrt/runtime.h"
#include "pyjson/normalise.h"
#include "pyrt/sync_pool.h"

namespace nesko::exec {

namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;
using rt::OneShotStatus;

constexpr const char* kTarget = "nesko_worker::exec";

// Longest wait a deadline is computed for: far beyond any timeout_ms a task
// can have, and small enough that now() + it cannot overflow.
constexpr std::uint64_t kMaxWaitMs = 1'000'000'000'000;  // about 31 years

SteadyClock::time_point after_ms(SteadyClock::time_point from, std::uint64_t ms) {
  return from + std::chrono::milliseconds(std::min(ms, kMaxWaitMs));
}

// +1 on the io gauge for a scope.
class GaugeHold {
 public:
  explicit GaugeHold(std::atomic<std::int64_t>& gauge) : gauge_(gauge) {
    gauge_.fetch_add(1, std::memory_order_relaxed);
  }
  ~GaugeHold() { gauge_.fetch_sub(1, std::memory_order_relaxed); }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;

 private:
  std::atomic<std::int64_t>& gauge_;
};

// An io lane's admission: the permit and the gauge, given back together.
struct IoSlot {
  rt::Permit permit;
  GaugeHold gauge;
};

// Removes a filed completion slot unless its outcome was delivered, so the
// pending map never keeps an entry after the wait ends, however it ends.
class FiledToken {
 public:
  FiledToken(pyrt::PyRuntime& rt, std::uint64_t token) : rt_(rt), token_(token) {}
  ~FiledToken() {
    if (!delivered_) rt_.forget(token_);
  }
  FiledToken(const FiledToken&) = delete;
  FiledToken& operator=(const FiledToken&) = delete;
  void delivered() { delivered_ = true; }

 private:
  pyrt::PyRuntime& rt_;
  std::uint64_t token_;
  bool delivered_ = false;
};

pyrt::TaskMeta meta_of(const envelope::Envelope& env) {
  return pyrt::TaskMeta{env.id, env.retries, env.max_retries, env.queue};
}

Outcome lost(std::string message) {
  return Outcome::worker_failure("WorkerLost", std::move(message), true);
}

Outcome time_limit(std::string message) {
  return Outcome::worker_failure("TimeLimitExceeded", std::move(message), true);
}

asio::awaitable<Outcome> run_sync_lane(ctx::WorkerContext& ctx, const envelope::Envelope& env) {
  co_await ctx.io_admission.acquire();
  IoSlot slot{rt::Permit(ctx.io_admission), GaugeHold(ctx.stats.inflight_io)};

  pyrt::SyncHandoff h =
      pyrt::make_sync_job(env.task, env.args, env.kwargs, env.soft_timeout_ms, meta_of(env));
  if (!ctx.sync_pool.submit_sync(std::move(h.job)))
    co_return lost("sync pool queue full (io-threads wedged)");

  // One wait covers both limits: timeout_ms for a thread to take the job
  // (timing out drops the job unrun), then timeout_ms from that moment for
  // its outcome.
  pyrt::SyncReceived r = co_await h.waiter.wait(env.timeout_ms);
  Outcome outcome = lost("sync executor thread vanished");
  switch (r.status) {
    case pyrt::SyncWaitStatus::value:
      outcome = std::move(*r.value);
      break;
    case pyrt::SyncWaitStatus::closed:
      break;
    case pyrt::SyncWaitStatus::queue_timeout:
      NESKO_WARN(
          kTarget,
          "sync task never reached a pool thread; every io thread is busy (--io-threads is below "
          "the --io-concurrency gate). Not a wedged thread: nothing was abandoned and no "
          "replacement is needed",
          {log::field("task", env.task), log::field("id", env.id),
           log::field("waited_ms", env.timeout_ms)});
      co_return lost(
          fmt::format("sync pool queue wait exceeded {}ms with no free io thread", env.timeout_ms));
    case pyrt::SyncWaitStatus::hard_timeout:
      // The thread keeps running the task; its result will be discarded.
      ctx.sync_pool.note_abandoned();
      ctx.sync_pool.spawn_sync_thread();
      NESKO_WARN(
          kTarget,
          fmt::format(
              "hard timeout after {}ms on sync thread task; abandoning thread result, spawning "
              "replacement",
              env.timeout_ms),
          {log::field("task", env.task), log::field("id", env.id)});
      outcome =
          time_limit(fmt::format("hard timeout after {}ms (thread abandoned)", env.timeout_ms));
      break;
    case pyrt::SyncWaitStatus::over_limit:
      // The task finished, but past its limit: the timer was late. The
      // thread is free again; only the late outcome is discarded.
      NESKO_WARN(kTarget, fmt::format("sync task finished after its hard timeout of {}ms; result discarded",
                                      env.timeout_ms),
                 {log::field("task", env.task), log::field("id", env.id)});
      outcome = time_limit(fmt::format("hard timeout after {}ms (finished late)", env.timeout_ms));
      break;
  }
  if (r.started_at) ctx.stats.record_duration(stats::Lane::sync, SteadyClock::now() - *r.started_at);
  co_return outcome;
}

asio::awaitable<Outcome> run_async_lane(ctx::WorkerContext& ctx, const envelope::Envelope& env) {
  co_await ctx.io_admission.acquire();
  IoSlot slot{rt::Permit(ctx.io_admission), GaugeHold(ctx.stats.inflight_io)};

  pyrt::PyRuntime& rt = ctx.python;
  pyrt::PendingCompletion pending = rt.expect_completion();
  FiledToken filed(rt, pending.token);

  pyrt::AsyncSubmission sub;
  sub.token = pending.token;
  sub.task = env.task;
  sub.args = env.args;
  sub.kwargs = env.kwargs;
  sub.timeout_s = static_cast<double>(env.timeout_ms) / 1000.0;
  // The shim applies a soft limit only below the hard one.
  if (env.soft_timeout_ms && *env.soft_timeout_ms != 0 && *env.soft_timeout_ms < env.timeout_ms) {
    sub.soft_timeout_s = static_cast<double>(*env.soft_timeout_ms) / 1000.0;
  }
  sub.meta = meta_of(env);
  if (!rt.queue_submit(std::move(sub))) {
    rt.complete(pending.token,
                Outcome::worker_failure("WorkerShimError",
                                        "queue_submit failed: submitter thread has exited", true));
  }

  const auto start = SteadyClock::now();
  rt::Received<Outcome> r =
      co_await pending.slot.wait_until(after_ms(start, sat_add(env.timeout_ms, kAsyncGraceMs)));
  Outcome outcome = lost("async completion channel dropped");
  if (r.status == OneShotStatus::value) {
    filed.delivered();
    outcome = std::move(*r.value);
  } else if (r.status == OneShotStatus::timed_out) {
    // FiledToken forgets the token: a completion arriving later is dropped.
    outcome = time_limit(
        fmt::format("no completion within {}ms + grace (event loop unresponsive)", env.timeout_ms));
  }
  ctx.stats.record_duration(stats::Lane::async, SteadyClock::now() - start);
  co_return outcome;
}

// The request goes to the cpu pool, started here by the process's first cpu
// attempt; the pool enforces the hard limit and answers exactly once.
asio::awaitable<Outcome> run_cpu_lane(ctx::WorkerContext& ctx, const envelope::Envelope& env) {
  cpu::CpuPool* pool = ctx.cpu_pool.get();
  if (pool == nullptr) co_return lost("cpu pool closed");
  std::string rid = fmt::format("{}.{}", env.id, ctx.cpu_requests.fetch_add(1, std::memory_order_relaxed) + 1);
  std::string line = cpu::request_line(rid, env);
  if (pool->claim_start()) {
    NESKO_INFO("nesko_worker::ctx",
               fmt::format("first cpu task: starting cpu pool now ({} children)", ctx.plan.cpu_workers));
    rt::spawn_task(ctx.executor, "cpu pool start", pool->start(ctx.executor));
  }

  auto [reply_tx, reply_rx] = rt::make_oneshot<cpu::CpuReply>();
  cpu::CpuRequest request{std::move(rid), std::move(line), env.timeout_ms, std::move(reply_tx)};
  std::optional<rt::Permit> permit = co_await pool->submit(std::move(request));
  if (!permit) co_return lost("cpu pool closed");

  const auto start = SteadyClock::now();
  rt::Received<cpu::CpuReply> r = co_await reply_rx.wait();
  Outcome outcome = lost("cpu child dropped the task");
  if (r.status == OneShotStatus::value) {
    switch (r.value->kind) {
      case cpu::CpuReply::Kind::response:
        outcome = pyjson::outcome_from_response(r.value->line);
        break;
      case cpu::CpuReply::Kind::hard_timeout:
        outcome = time_limit(fmt::format("cpu child SIGKILLed after hard timeout {}ms", env.timeout_ms));
        break;
      case cpu::CpuReply::Kind::child_died:
        ctx.stats.cpu_lost.fetch_add(1, std::memory_order_relaxed);
        ctx.task_counts.add(env.queue, env.task, stats::Outcome::lost);
        outcome = lost("cpu child died during task");
        break;
    }
  }
  ctx.stats.record_duration(stats::Lane::cpu, SteadyClock::now() - start);
  co_return outcome;
}

}  // namespace

Lane lane_for(const TaskSpec& task) {
  if (task.kind == "cpu") return Lane::cpu;
  return task.is_async ? Lane::async : Lane::sync;
}

asio::awaitable<Outcome> run_attempt(ctx::WorkerContext& ctx, Lane lane,
                                     const envelope::Envelope& env) {
  switch (lane) {
    case Lane::sync:
      co_return co_await run_sync_lane(ctx, env);
    case Lane::async:
      co_return co_await run_async_lane(ctx, env);
    case Lane::cpu:
      co_return co_await run_cpu_lane(ctx, env);
  }
  fatal("run_attempt: unknown lane");
}

}  // namespace nesko::exec
