// A worker process's health and metrics, for its HTTP endpoint (a lone
// worker) or for the reports it sends its supervisor. Before start-up has
// built the worker context the process is "starting": live, not ready,
// with only the build and process metrics.
// Thread rule: attach() once, on the async runtime; everything else from
// coroutines on the async runtime (never blocks, never takes the GIL). The
// queue figures are behind a lock held for one copy.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ctx/context.h"
#include "health/liveness.h"
#include "http/server.h"
#include "metrics/snapshot.h"

namespace nesko::observe {

struct ReadinessInputs {
  bool started = false;  // application loaded, consumer groups joined, fetch loop running
  bool draining = false;
  // Both connections have a session open, and the server answered lately.
  bool redis_connected = false;
  std::optional<health::Staleness> stale;
};

// No value: ready. Otherwise why not, one line.
std::optional<std::string> not_ready_reason(const ReadinessInputs& in);

// No value: live. Otherwise which loop stalled, one line.
std::optional<std::string> not_live_reason(const std::optional<health::Staleness>& stale);

// What Redis says of one queue; a figure Redis did not give stays empty.
struct QueueFigures {
  std::string queue;
  std::optional<std::uint64_t> length;
  std::optional<std::uint64_t> pending;
  std::optional<std::uint64_t> lag;
  std::optional<std::uint64_t> oldest_waiting_ms;
};

class WorkerProbe {
 public:
  // Start-up is over: the context exists and the fetch loop runs.
  void attach(ctx::WorkerContext& ctx) { ctx_.store(&ctx, std::memory_order_release); }

  std::optional<std::string> not_live() const;
  std::optional<std::string> not_ready() const;

  // Every second, reads the queue figures from Redis (XLEN, XINFO GROUPS,
  // the oldest waiting entry) for the snapshots to take; a scrape or a
  // report never waits on Redis, so a stalled Redis cannot make the
  // endpoint slow or the supervisor think this process stalled. Runs for
  // the life of the process once attached.
  boost::asio::awaitable<void> refresh_queues();

  // Every metric family of this process, with the last queue figures read.
  metrics::Snapshot snapshot() const;

 private:
  std::atomic<ctx::WorkerContext*> ctx_{nullptr};
  mutable std::mutex queues_mu_;
  std::vector<QueueFigures> queues_;
};

// /metrics, /livez and /readyz of a lone worker; 404 for anything else.
http::Handler worker_routes(const WorkerProbe& probe);

// Under a supervisor: every second, the process's snapshot as one datagram
// notify::kMetricsReportPrefix and the JSON to the supervisor's socket
// (`socket_name`, as in NOTIFY_SOCKET). Runs for the life of the process.
boost::asio::awaitable<void> run_metrics_report(const WorkerProbe& probe, std::string socket_name);

}  // namespace nesko::observe
