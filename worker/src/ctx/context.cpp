/*
 * Collects the task names from the Python runtime's configuration, in the order its map iterates.
 */
#include "ctx/context.h"

#include "pyrt/runtime.h"

namespace nesko::ctx {

std::vector<std::string> registered_task_names(const pyrt::PyRuntime& python) {
  std::vector<std::string> names;
  for (const auto& [name, task] : python.config().tasks) names.push_back(name);
  return names;
}

}  // namespace nesko::ctx
