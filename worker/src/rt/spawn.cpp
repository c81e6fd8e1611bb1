/*
 * Reports an exception that escaped a named task through fatal_exception, labelled with the task's
 * name.
 */
#include "rt/spawn.h"

#include <fmt/format.h>

namespace nesko::rt {

void task_escaped(const char* task, std::exception_ptr e) noexcept {
  fatal_exception(fmt::format("task {}", task).c_str(), e);
}

}  // namespace nesko::rt
