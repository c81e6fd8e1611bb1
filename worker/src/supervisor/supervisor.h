// Runs several worker processes of this executable, restarts them when they
// die and fans out shutdown signals.
#pragma once

#include <cstdint>

#include "cli/args.h"
#include "cli/plan.h"

namespace nesko {

int run_supervisor(const cli::Args& args, const cli::ExecutionPlan& plan, std::uint64_t cores);

}  // namespace nesko
