// What the lane and dispatch tests share: the process's one embedded
// runtime with tests/dispatch/apps/lanes_app.py loaded, a worker context
// built as worker startup builds it, and envelope and outcome helpers.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "cli/args.h"
#include "cli/plan.h"
#include "ctx/context.h"
#include "envelope/envelope.h"
#include "json/parse.h"
#include "json/write.h"
#include "pyjson/outcome.h"
#include "pyrt/runtime.h"
#include "pyrt/sync_pool.h"
#include "support/runtime.h"
#include "support/worker_fixture.h"

namespace nesko::testing {

// Runs Python statements under the GIL (lanes_app is imported); false when
// they raised (the traceback goes to standard error).
inline bool py_run(const std::string& code) {
  const PyGILState_STATE gil = PyGILState_Ensure();
  const int rc = PyRun_SimpleString(("import lanes_app\n" + code).c_str());
  PyGILState_Release(gil);
  return rc == 0;
}

inline json::Value js(const std::string& text) {
  Result<json::Value> v = json::parse(text);
  if (!v) fatal("test JSON does not parse");
  return std::move(v).value();
}

inline const std::string kTaskId = "0123456789abcdef0123456789abcdef";

// A valid envelope of `task` with `args` (JSON text, "" for null).
inline envelope::Envelope make_envelope(const std::string& task, const std::string& args = "",
                                        std::uint64_t timeout_ms = 30000) {
  envelope::Envelope env;
  env.id = kTaskId;
  env.task = task;
  if (!args.empty()) env.args = js(args);
  env.timeout_ms = timeout_ms;
  return env;
}

// "success <json>", "retry <countdown|none> <type>|<message>" or
// "failure <retryable|final> <type>|<message>|<origin>".
inline std::string describe(const Outcome& o) {
  if (const auto* s = o.if_success()) return "success " + json::to_string(s->value);
  if (const auto* r = o.if_retry()) {
    char buf[64] = "none";
    if (r->countdown) std::snprintf(buf, sizeof buf, "%g", *r->countdown);
    return std::string("retry ") + buf + " " + r->error.type + "|" + r->error.message;
  }
  const auto* f = o.if_failure();
  return std::string("failure ") + (f->retryable ? "retryable " : "final ") + f->error.type + "|" +
         f->error.message + "|" + f->error.origin;
}

// Polls `done` every 5 ms for at most `limit`; whether it became true.
template <class Fn>
bool eventually(Fn done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace nesko::testing
