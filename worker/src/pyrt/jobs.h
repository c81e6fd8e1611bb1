// What the async lane hands to the submit thread (the sync lane's job is in
// sync_call.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/value.h"
#include "pyjson/outcome.h"
#include "rt/oneshot.h"
#include "pyrt/sync_call.h"

namespace nesko::pyrt {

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
