// Runs one runtime scenario that needs a process of its own (PyRuntime is
// once per process) and prints what happened on standard output.
//
//   pyrt_probe init <app_spec>   "ok tasks=<n>" or "error: <error chain>"
//   pyrt_probe executable        "executable=<sys.executable>" and "prefix=<sys.prefix>"
//   pyrt_probe ceiling           warnings logged by spawn_sync_thread, then "live=<n>"
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "logsink/log.h"
#include "pyjson/error_text.h"
#include "pyjson/py_ref.h"
#include "pyrt/runtime.h"
#include "pyrt/sync_pool.h"

namespace {

using nesko::pyrt::PyRuntime;

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Like the worker: no interpreter finalisation, no exit handlers.
  ::_exit(status);
}

std::string sys_attr(const char* name) {
  const PyGILState_STATE gil = PyGILState_Ensure();
  std::string out = nesko::pyjson::str_text(PySys_GetObject(name));
  PyGILState_Release(gil);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) finish(2);
  const std::string cmd = argv[1];
  if (cmd == "init" && argc >= 3) {
    auto r = PyRuntime::init(argv[2], 1);
    if (r.ok()) {
      std::printf("ok tasks=%zu\n", r.value()->config().tasks.size());
    } else {
      std::printf("error: %s\n", r.error().display().c_str());
    }
    finish(0);
  }
  if (cmd == "executable") {
    auto r = PyRuntime::init("pyrt_app:app", 1);
    if (!r.ok()) {
      std::printf("error: %s\n", r.error().display().c_str());
      finish(1);
    }
    std::printf("executable=%s\nprefix=%s\n", r.value()->sys_executable().value_or("<none>").c_str(),
                sys_attr("prefix").c_str());
    finish(0);
  }
  if (cmd == "ceiling") {
    nesko::log::install_logging("warn");
    auto r = PyRuntime::init("pyrt_app:app", 1);
    if (!r.ok()) finish(1);
    auto pool = nesko::pyrt::start_sync_pool(*r.value(), 1, 1);
    for (int i = 0; i < 5; ++i) pool->spawn_sync_thread();
    nesko::log::wait_until_written(std::chrono::seconds(10));
    {
      std::lock_guard lock(nesko::log::stdout_mutex());
      std::printf("live=%llu\n", static_cast<unsigned long long>(pool->live_threads()));
      std::fflush(stdout);
    }
    finish(0);
  }
  finish(2);
}
