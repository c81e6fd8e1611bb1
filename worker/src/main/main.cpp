// nesko-worker: parse the options, install logging, check the options,
// derive the execution plan, then print it, run one worker or supervise
// several.
#include <csignal>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "cli/args.h"
#include "cli/plan.h"
#include "exit/exit.h"
#include "app/worker.h"
#include "logsink/log.h"
#include "supervisor/supervisor.h"

namespace {

constexpr const char* kTarget = "nesko_worker";

int run(int argc, char** argv) {
  using namespace nesko;
  // A reader that goes away must not kill the process: writes to a closed
  // stdout or socket fail with EPIPE and are handled where they happen.
  std::signal(SIGPIPE, SIG_IGN);
  // Static: the worker's threads keep reading the options after run()
  // returns, while the exit waits for the last log lines.
  static cli::ParseOutcome parsed = cli::parse_args(argc, argv);
  if (!parsed.args) return parsed.exit_status;
  const cli::Args& args = *parsed.args;

  log::install_logging(args.log_level,
                       log::parse_line_format(args.log_format).value_or(log::LineFormat::text));

  if (auto failure = cli::check_args(args)) {
    NESKO_ERROR(kTarget, *failure);
    return kExitFailure;
  }

  const std::uint64_t cores = cli::detect_cores();
  const cli::ExecutionPlan plan = cli::derive_plan(args, cores);
  if (auto failure = cli::check_ceilings(plan)) {
    NESKO_ERROR(kTarget, *failure);
    return kExitFailure;
  }

  if (args.print_plan) {
    std::string report = cli::plan_report(args, plan, cores);
    // Queued log lines go first so the report is not split by them.
    log::wait_until_written(std::chrono::milliseconds(1000));
    std::lock_guard lock(log::stdout_mutex());
    std::fputs(report.c_str(), stdout);
    std::fflush(stdout);
    return kExitClean;
  }

  if (!args.app) {
    std::fputs("-A is required unless --print-plan, which exits earlier\n", stderr);
    return 2;
  }

  if (plan.procs < 2) return run_worker(args, plan, cores);

  NESKO_INFO(kTarget,
             fmt::format("nesko-worker supervising {} procs: app={} c={} -> per-proc "
                         "io_threads={} io_concurrency={} cpu_workers={}",
                         plan.procs, *args.app,
                         args.concurrency ? std::to_string(*args.concurrency) : "unset",
                         plan.io_threads, plan.io_concurrency, plan.cpu_workers));
  return run_supervisor(args, plan, cores);
}

}  // namespace

int main(int argc, char** argv) { nesko::exit_process(run(argc, argv)); }
