/*
 * Turns an exception that escapes a named task into a fatal error naming that task.
 */
#include "ctx/spawn.h"

#include <fmt/format.h>

namespace nesko::ctx {

void task_escaped(const char* task, std::exception_ptr e) noexcept {
  fatal_exception(fmt::format("task {}", task).c_str(), e);
}

}  // namespace nesko::ctx
