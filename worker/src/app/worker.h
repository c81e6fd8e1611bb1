// One worker process, from the parsed options to its exit status.
// Thread rule: called once, on the main thread.
#pragma once

#include <cstdint>

#include "cli/args.h"
#include "cli/plan.h"
#include "exit/exit.h"

namespace nesko {

int run_worker(const cli::Args& args, const cli::ExecutionPlan& plan, std::uint64_t cores);

}  // namespace nesko
