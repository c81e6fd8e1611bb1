// What every long-lived task of a worker process shares: the settings, the
// statistics, the shutdown broadcast, the Redis connections and the Python
// runtime. Created once by worker startup and alive until the process ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker/broker.h"
#include "broker/ack_batcher.h"
#include "cli/args.h"
#include "cli/plan.h"
#include "rt/admission.h"
#include "rt/gate.h"
#include "ctx/inflight.h"
#include "rt/shutdown.h"
#include "pyrt/app_config.h"
#include "redis/connection.h"
#include "stats/stats.h"

namespace nesko::pyrt {
class PyRuntime;
class SyncPool;
}  // namespace nesko::pyrt

namespace nesko::cpu {
class CpuPool;
}  // namespace nesko::cpu

namespace nesko::ctx {

struct WorkerContext {
  WorkerContext(const cli::Args& args, cli::ExecutionPlan plan, boost::asio::any_io_executor ex,
                std::vector<std::string> queue_names)
      : args(args),
        plan(plan),
        executor(ex),
        queues(std::move(queue_names)),
        shutdown(ex),
        io_admission(plan.io_concurrency),
        inflight(queues) {}

  const cli::Args& args;
  const cli::ExecutionPlan plan;
  boost::asio::any_io_executor executor;

  const std::vector<std::string> queues;
  std::string consumer;
  std::map<std::string, std::uint64_t> queue_ttl_ms;
  bool has_cpu_tasks = false;
  std::string cpu_python;

  stats::Stats stats;
  rt::Shutdown shutdown;
  rt::IoAdmission io_admission;
  InflightSets inflight;
  // Entry tasks from their spawn to their end; the drain waits until it is
  // empty.
  rt::Gate entries;
  // The largest asyncio loop lag the watchdog last measured.
  std::atomic<std::uint64_t> loop_lag_ms{0};
  // Orders the stats loop's lines with the final one at shutdown: after the
  // final line no periodic line follows. Held only to log one line.
  std::mutex stats_lines_mu;
  bool final_stats_logged = false;

  pyrt::PyRuntime* python = nullptr;
  pyrt::SyncPool* sync_pool = nullptr;
  redis::Connection* shared = nullptr;
  redis::Connection* fetch = nullptr;
  broker::Broker* broker = nullptr;
  broker::AckBatcher* acks = nullptr;

  // Present when the application registers kind "cpu" tasks.
  cpu::CpuPool* cpu_pool = nullptr;
  // Cpu attempts waiting for a pool permit (the pool counts them here).
  rt::Gate cpu_backlog_gate;
  // Numbers this process's cpu requests: "{envelope id}.{n}", n from 1.
  std::atomic<std::uint64_t> cpu_requests{0};

  std::uint64_t cpu_backlog() const { return cpu_backlog_gate.count(); }
};

}  // namespace nesko::ctx
