#include "ctx/spawn.h"

#include <fmt/format.h>

namespace nesko::ctx {

void task_escaped(const char* task, std::exception_ptr e) noexcept {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  std::string text = fmt::format("task {} ended with an exception: {}", task, what);
  fatal(text.c_str());
}

}  // namespace nesko::ctx
