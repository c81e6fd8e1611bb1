// State shared by the runtime handle, its threads and the completion
// callback. Internal to the pyrt module.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "json/value.h"
#include "pyjson/outcome.h"
#include "pyjson/py_ref.h"
#include "pyrt/jobs.h"
#include "rt/oneshot.h"
#include "rt/batch_queue.h"

namespace nesko::pyrt::detail {

// Token -> the slot its outcome is delivered to. The mutex covers one insert, remove or
// remove-and-take; delivery happens after it is released.
class OutcomeSlots {
 public:
  void insert(std::uint64_t token, rt::OneShotSender<Outcome> slot);
  void complete(std::uint64_t token, Outcome outcome);
  void forget(std::uint64_t token);
  std::size_t size() const;

 private:
  std::optional<rt::OneShotSender<Outcome>> take(std::uint64_t token);

  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, rt::OneShotSender<Outcome>> slots_;
};

struct RuntimeCore {
  // The shim module. A strong reference that is never released: the module
  // lives as long as the process (it also sits in sys.modules).
  PyObject* shim = nullptr;
  OutcomeSlots outcome_slots;
  rt::BatchQueue<AsyncSubmission> submissions;
  std::atomic<std::uint64_t> next_token{1};
  std::atomic<std::uint64_t> async_rejected{0};
  std::optional<std::string> sys_executable;  // set once by init
};

// Helpers for building call arguments; the caller holds the GIL. Each
// returns an empty PyRef with a Python exception set on failure.
pyjson::PyRef py_str(const std::string& s);  // invalid UTF-8 replaced
pyjson::PyRef meta_to_py(const std::optional<TaskMeta>& meta);  // tuple or None

// Positional or keyword arguments as Python objects; null gives an empty
// list or dict. The error is the conversion's text.
Result<pyjson::PyRef> arguments_to_py(const json::Value& value, bool keywords);

// The Outcome for arguments that do not convert.
Outcome arguments_not_serializable(const std::string& error);

}  // namespace nesko::pyrt::detail
