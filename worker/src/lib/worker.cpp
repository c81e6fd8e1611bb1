#include "lib/worker.h"

#include "logsink/log.h"

namespace nesko {

int run_worker(const cli::Args&, const cli::ExecutionPlan&, std::uint64_t) {
  // Refuse loudly rather than pretend to run: nothing may be fetched or
  // acknowledged until the whole task path exists.
  NESKO_ERROR("nesko_worker", "the worker run is not available yet in this build");
  return kExitFailure;
}

}  // namespace nesko
