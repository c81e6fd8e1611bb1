// One worker process, from the parsed options to its exit status.
#pragma once

#include <cstdint>

#include "cli/args.h"
#include "cli/plan.h"

namespace nesko {

// Exit statuses of a worker process.
inline constexpr int kExitClean = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitWedged = 87;
inline constexpr int kExitDrainTimeout = 88;
inline constexpr int kExitSecondSignal = 130;

int run_worker(const cli::Args& args, const cli::ExecutionPlan& plan, std::uint64_t cores);

}  // namespace nesko
