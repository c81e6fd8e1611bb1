// Runs `plan.procs` worker processes of this executable, restarts them when
// they die, forwards SIGTERM/SIGINT to them as SIGTERM and waits until all
// have exited. Runs on the main thread, on a single-threaded async runtime.
#pragma once

#include <cstdint>

#include "cli/args.h"
#include "cli/plan.h"

namespace nesko {

// The exit status: 0 when every worker that exited after the first signal
// exited with status 0; 1 when one did not, when the executable path cannot
// be read or when an initial start failed.
int run_supervisor(const cli::Args& args, const cli::ExecutionPlan& plan, std::uint64_t cores);

}  // namespace nesko
