// The per-process execution plan derived from -c and the core count, its
// ceilings, and the --print-plan report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/args.h"

namespace nesko::cli {

struct ExecutionPlan {
  std::uint64_t procs = 1;
  std::uint64_t io_threads = 1;
  std::uint64_t io_concurrency = 1;
  std::uint64_t cpu_workers = 1;
};

inline constexpr std::uint64_t kIoThreadsCeiling = 4096;
inline constexpr std::uint64_t kIoConcurrencyCeiling = 65536;

// Never fails; saturating unsigned arithmetic, zeros raised to 1.
ExecutionPlan derive_plan(const Args& args, std::uint64_t cores);

// The first ceiling the plan exceeds, as its error message.
std::optional<std::string> check_ceilings(const ExecutionPlan& plan);

// Threads of the async runtime in each worker process:
// max(1, cores / procs / kCoresPerRuntimeThread). A process's interpreter
// keeps about one core busy and its Redis traffic another; one runtime
// thread carries tens of thousands of tasks a second, and a second one on
// the same cores only adds hand-offs between them (measured on 2 cores: the
// worker's CPU per sync no-op task nearly doubled and its drain fell by a
// third, see bench/RESULTS.md).
inline constexpr std::uint64_t kCoresPerRuntimeThread = 4;
std::uint64_t runtime_threads(std::uint64_t cores, const ExecutionPlan& plan);

// The report --print-plan writes, every line ending in "\n".
std::string plan_report(const Args& args, const ExecutionPlan& plan, std::uint64_t cores);

// CPUs this process may run on: the scheduler affinity mask reduced to the
// control group's CPU quota; 1 when it cannot be determined.
std::uint64_t detect_cores();

// Whole CPUs granted by a cgroup v2 `cpu.max` text ("max 100000" -> none,
// "150000 100000" -> 1), or by cgroup v1 quota and period texts.
std::optional<std::uint64_t> quota_cores_v2(const std::string& cpu_max);
std::optional<std::uint64_t> quota_cores_v1(const std::string& quota, const std::string& period);

}  // namespace nesko::cli
