#include "supervisor/supervisor.h"

#include "logsink/log.h"

namespace nesko {

int run_supervisor(const cli::Args&, const cli::ExecutionPlan&, std::uint64_t) {
  NESKO_ERROR("nesko_worker::supervisor", "the process supervisor is not available yet in this build");
  return 1;
}

}  // namespace nesko
