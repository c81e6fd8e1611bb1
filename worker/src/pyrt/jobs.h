// What the execution lanes hand to Python: a sync job for the pool threads
// and an async submission for the submit thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/value.h"
#include "pyjson/outcome.h"
#include "pyrt/oneshot.h"

namespace nesko::pyrt {

// The envelope fields a task can read through its context; passed to the
// shim as the tuple (id, retries, max_retries, queue).
struct TaskMeta {
  std::string id;
  std::uint32_t retries = 0;
  std::uint32_t max_retries = 0;
  std::string queue;
};

struct SyncJob {
  std::string task;
  json::Value args;    // an array
  json::Value kwargs;  // an object
  std::optional<std::uint64_t> soft_timeout_ms;  // passed as is, 0 included
  std::optional<TaskMeta> meta;
  OneShotSender<Fired> start;     // fired by the pool thread that takes the job
  OneShotSender<Outcome> result;  // the job's outcome
};

// A job together with the receiving ends its dispatcher waits on.
struct SyncHandoff {
  SyncJob job;
  OneShotReceiver<Fired> started;
  OneShotReceiver<Outcome> outcome;
};

// A null `args` becomes an empty array and a null `kwargs` an empty object.
SyncHandoff make_sync_job(std::string task, json::Value args, json::Value kwargs,
                          std::optional<std::uint64_t> soft_timeout_ms, std::optional<TaskMeta> meta);

struct AsyncSubmission {
  std::uint64_t token = 0;  // from PyRuntime::expect_completion
  std::string task;
  json::Value args;    // an array (null is sent as an empty array)
  json::Value kwargs;  // an object (null is sent as an empty object)
  double timeout_s = 0;                  // hard limit
  std::optional<double> soft_timeout_s;  // soft limit, or none
  std::optional<TaskMeta> meta;
};

}  // namespace nesko::pyrt
