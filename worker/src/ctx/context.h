// What every long-lived task of a worker process shares: the settings, the
// statistics, the shutdown broadcast, the Redis connections and the Python
// runtime. Created once by worker startup and alive until the process ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broker/broker.h"
#include "cpu/pool.h"
#include "broker/ack_batcher.h"
#include "cli/args.h"
#include "cli/plan.h"
#include "rt/admission.h"
#include "rt/gate.h"
#include "ctx/inflight.h"
#include "health/liveness.h"
#include "rt/shutdown.h"
#include "pyrt/app_config.h"
#include "redis/connection.h"
#include "stats/stats.h"
#include "stats/task_counts.h"

namespace nesko::pyrt {
class PyRuntime;
class SyncPool;
}  // namespace nesko::pyrt

namespace nesko::ctx {

// The names of the tasks the application registered.
std::vector<std::string> registered_task_names(const pyrt::PyRuntime& python);

// The services a worker context ties together; each outlives the context.
struct Services {
  redis::Connection& shared;  // every command but the blocking fetch
  redis::Connection& fetch;   // XREADGROUP ... BLOCK only
  broker::Broker& broker;
  broker::AckBatcher& acks;
  pyrt::PyRuntime& python;
  pyrt::SyncPool& sync_pool;
};

// Thread rule: the references and settings are fixed at construction; the
// counters, gates and sets are safe from any thread; the few plain fields
// below are written once by startup before any task runs.
struct WorkerContext {
  // `cpu` is the cpu pool's configuration when the application registers
  // kind "cpu" tasks: the context then owns the pool (started later, on the
  // first cpu task or at boot).
  WorkerContext(const cli::Args& args, cli::ExecutionPlan plan, boost::asio::any_io_executor ex,
                std::vector<std::string> queue_names, Services services,
                std::optional<cpu::PoolConfig> cpu = std::nullopt)
      : args(args),
        plan(plan),
        executor(ex),
        queues(std::move(queue_names)),
        consumer(services.broker.consumer()),
        shared(services.shared),
        fetch(services.fetch),
        broker(services.broker),
        acks(services.acks),
        python(services.python),
        sync_pool(services.sync_pool),
        task_counts(queues, registered_task_names(services.python)),
        shutdown(ex),
        io_admission(plan.io_concurrency),
        inflight(queues),
        liveness(health::worker_allowances(args.redis_timeout), health::steady_ms()),
        cpu_pool(cpu ? std::make_unique<cpu::CpuPool>(std::move(*cpu), stats, cpu_backlog_gate) : nullptr) {}

  const cli::Args& args;
  const cli::ExecutionPlan plan;
  boost::asio::any_io_executor executor;

  const std::vector<std::string> queues;
  const std::string consumer;
  std::map<std::string, std::uint64_t> queue_ttl_ms;
  std::string cpu_python;
  // The largest result record written (below the server's largest value).
  std::uint64_t max_result_record_bytes = 512ull * 1024 * 1024 - 64 * 1024;

  redis::Connection& shared;
  redis::Connection& fetch;
  broker::Broker& broker;
  broker::AckBatcher& acks;
  pyrt::PyRuntime& python;
  pyrt::SyncPool& sync_pool;

  stats::Stats stats;
  stats::TaskCounts task_counts;
  rt::Shutdown shutdown;
  rt::IoAdmission io_admission;
  InflightSets inflight;
  // Entry tasks from their spawn to their end; the drain waits until it is
  // empty.
  rt::Gate entries;
  // Stamped by the fetch loop, the runtime lag watch and the asyncio probe.
  health::Liveness liveness;
  // The largest asyncio loop lag the watchdog last measured.
  std::atomic<std::uint64_t> loop_lag_ms{0};
  // Orders the stats loop's lines with the final one at shutdown: after the
  // final line no periodic line follows. Held only to log one line.
  std::mutex stats_lines_mu;
  bool final_stats_logged = false;

  // Cpu attempts waiting for a pool permit (the pool counts them here).
  rt::Gate cpu_backlog_gate;
  // Numbers this process's cpu requests: "{envelope id}.{n}", n from 1.
  std::atomic<std::uint64_t> cpu_requests{0};
  // Present when the application registers kind "cpu" tasks.
  const std::unique_ptr<cpu::CpuPool> cpu_pool;

  std::uint64_t cpu_backlog() const { return cpu_backlog_gate.count(); }
};

}  // namespace nesko::ctx
