#include "loops/watchdog.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "rt/periodic.h"
#include "exit/exit.h"
#include "logsink/log.h"
#include "rt/oneshot.h"
#include "rt/job_thread.h"

namespace nesko::loops {

namespace {

constexpr const char* kTarget = "nesko_worker::loops";

// Whole milliseconds from `from` to `to`, 0 when `to` is earlier.
std::uint64_t ms_between(WatchClock::time_point from, WatchClock::time_point to) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

using Sample = std::vector<pyrt::LoopSample>;
using Probe = std::function<Result<Sample>()>;

// What one probe request came back with: the probe's own result, or the
// text of the exception that ended it.
struct ProbeAnswer {
  std::optional<Result<Sample>> result;
  std::string panic;  // set when result is not
};

// Runs one probe on the probe's own thread (heartbeat() blocks on the GIL,
// so it never runs on the async runtime): its result, or the text of the
// exception that ended it.
ProbeAnswer answer_probe(const Probe& probe) {
  ProbeAnswer answer;
  try {
    answer.result.emplace(probe());
  } catch (const std::exception& e) {
    answer.panic = e.what();
  } catch (...) {
    answer.panic = "unknown exception";
  }
  return answer;
}

void log_wedged(const WedgeReport& r) {
  NESKO_ERROR(
      kTarget,
      fmt::format(
          "wedged async event loop confirmed: loop {} has not run a scheduled callback for "
          "{}ms and finished nothing while {} async tasks sat outstanding on it. A blocking "
          "call inside an async def (a synchronous HTTP request, time.sleep, a blocking "
          "database driver) starves that loop thread permanently and nothing in this process "
          "can recover it, so this worker is exiting with code {} for its supervisor to "
          "restart it. In flight tasks are redelivered (PROTOCOL.md section 4.4)",
          r.loop_index, r.lag_ms, r.outstanding, kExitWedged),
      {log::field("loop_index", static_cast<std::uint64_t>(r.loop_index)),
       log::field("lag_ms", r.lag_ms), log::field("outstanding", r.outstanding),
       log::field("since_progress_ms", r.since_progress_ms),
       log::field("async_rejected", r.async_rejected)});
}

}  // namespace

bool loop_wedged(const pyrt::LoopSample& sample, std::uint64_t since_progress_ms,
                 bool rejection_recent) {
  if (sample.lag_ms < kStaleStampMs) return false;
  return rejection_recent || (sample.outstanding > 0 && since_progress_ms >= kNoProgressMs);
}

WedgeWatch::Verdict WedgeWatch::observe(const std::vector<pyrt::LoopSample>& sample,
                                        std::uint64_t rejected, WatchClock::time_point now) {
  Verdict verdict;
  for (const pyrt::LoopSample& s : sample)
    verdict.max_lag_ms = std::max(verdict.max_lag_ms, s.lag_ms);

  if (rejected > last_rejected_) {
    last_rejected_ = rejected;
    last_rejection_at_ = now;
  }
  const bool rejection_recent =
      last_rejection_at_ && ms_between(*last_rejection_at_, now) <= kRecentRejectionMs;

  if (trackers_.size() < sample.size()) trackers_.resize(sample.size(), Tracker{0, now});
  for (std::size_t i = 0; i < sample.size(); ++i) {
    const pyrt::LoopSample& s = sample[i];
    Tracker& t = trackers_[i];
    if (s.completed != t.completed) {
      t.completed = s.completed;
      t.changed = now;
    }
    const std::uint64_t since_progress_ms = ms_between(t.changed, now);
    if (loop_wedged(s, since_progress_ms, rejection_recent)) {
      WedgeReport r;
      r.loop_index = i;
      r.lag_ms = s.lag_ms;
      r.outstanding = s.outstanding;
      r.since_progress_ms = since_progress_ms;
      r.async_rejected = last_rejected_;
      verdict.wedged = r;
      break;
    }
  }
  return verdict;
}

boost::asio::awaitable<void> run_wedge_watch(WatchdogPorts& ports) {
  // Dropping it at the end never waits: a probe stuck on the GIL must not
  // hold up whoever drops the watch.
  std::unique_ptr<rt::JobThread> prober = rt::JobThread::start("nesko-heartbeat");
  if (!prober) fatal("failed to spawn nesko-heartbeat thread");

  WedgeWatch watch(ports.async_rejected());
  bool warned = false;  // "heartbeat unavailable" is said once per process
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  rt::Periodic ticks(ex, ports.period);
  while (true) {
    co_await ticks.tick();
    if (ports.shutdown_requested()) continue;

    // Named before the co_await (README: toolchain traps).
    auto job = [probe = ports.probe] { return answer_probe(probe); };
    rt::Received<ProbeAnswer> got = co_await rt::run_on<ProbeAnswer>(*prober, std::move(job));
    if (got.status != rt::OneShotStatus::value) {
      NESKO_WARN(kTarget,
                 "event loop heartbeat probe panicked: the probe thread stopped without answering");
      continue;
    }
    ProbeAnswer& answer = *got.value;
    if (!answer.result) {
      NESKO_WARN(kTarget, fmt::format("event loop heartbeat probe panicked: {}", answer.panic));
      continue;
    }
    if (!answer.result->ok()) {
      if (!warned) {
        NESKO_WARN(kTarget,
                   fmt::format("event loop heartbeat unavailable, wedge detection is off: {}",
                               answer.result->error().display()));
        warned = true;
      }
      if (ports.alive) ports.alive();
      continue;
    }

    const WatchClock::time_point now = ports.now ? ports.now() : WatchClock::now();
    const std::uint64_t rejected = ports.async_rejected();
    const WedgeWatch::Verdict verdict = watch.observe(answer.result->value(), rejected, now);
    if (ports.max_lag_ms != nullptr)
      ports.max_lag_ms->store(verdict.max_lag_ms, std::memory_order_relaxed);
    if (verdict.wedged) {
      log_wedged(*verdict.wedged);
      ports.on_wedged(*verdict.wedged);
      co_return;
    }
    if (verdict.max_lag_ms < kStaleStampMs && ports.alive) ports.alive();
  }
}

boost::asio::awaitable<void> wedge_loop(ctx::WorkerContext& ctx) {
  WatchdogPorts ports;
  ports.shutdown_requested = [&ctx] { return ctx.shutdown.requested(); };
  ports.async_rejected = [&ctx]() -> std::uint64_t {
    return ctx.python.async_rejected();
  };
  ports.probe = [] { return pyrt::heartbeat_probe(); };
  ports.now = [] { return WatchClock::now(); };
  ports.max_lag_ms = &ctx.loop_lag_ms;
  ports.alive = [&ctx] { ctx.liveness.stamp(health::Beat::python, health::steady_ms()); };
  // The sink gets to write the ERROR line (and what was queued before it)
  // before the process ends.
  ports.on_wedged = [](const WedgeReport&) { exit_process(kExitWedged); };
  co_await run_wedge_watch(ports);
}

}  // namespace nesko::loops
