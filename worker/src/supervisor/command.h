// What a supervised worker process is started with: its argument list, its
// environment, and how its wait status is written in log lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/args.h"
#include "cli/plan.h"

namespace nesko::supervisor {

// The worker's options after the executable path: `--procs 1` and the plan's
// per-process values, never -c, --print-plan or the Redis URL.
std::vector<std::string> worker_arguments(const cli::Args& args, const cli::ExecutionPlan& plan);

inline constexpr const char* kRedisUrlVar = "NESKO_REDIS_URL";
inline constexpr const char* kRuntimeThreadsVar = "NESKO_RUNTIME_THREADS";
inline constexpr const char* kMetricsAddrVar = "NESKO_METRICS_ADDR";

// The worker's environment from the supervisor's own ("NAME=value" entries):
// --redis-url, when given, replaces any inherited NESKO_REDIS_URL; an
// operator's NESKO_RUNTIME_THREADS that a worker would honour (a positive
// integer) is kept, otherwise it is set to `runtime_threads`, the plan's
// per-process figure (a worker started with --procs 1 would take the whole
// machine). The service manager's notification variables are never passed
// on: `added` entries (the supervisor's own relay socket) come last.
// Everything else is passed on unchanged and in order.
std::vector<std::string> worker_environment(const char* const* inherited,
                                            const cli::Args& args,
                                            std::uint64_t runtime_threads,
                                            const std::vector<std::string>& added = {});

// "SIGKILL" for 9; "SIGRTMIN+n" for real-time signals; empty when unknown.
std::string signal_name(int signo);

// A waitpid status: "exit status: {code}" or "signal: {n} ({NAME})", with
// " (core dumped)" when a core was written.
std::string wait_status_text(int wait_status);

// Whether the status is a normal exit with code 0.
bool clean_exit(int wait_status);

// The path of the running executable (/proc/self/exe).
Result<std::string> own_executable();

}  // namespace nesko::supervisor
