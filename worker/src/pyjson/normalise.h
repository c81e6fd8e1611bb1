// Turning what an attempt produced into an Outcome: the shim's outcome dict
// (io lanes) or a cpu child's response line (cpu lane). Neither fails: what
// cannot be read becomes a worker-made Failure.
#pragma once

#include <string>
#include <string_view>

#include "pyjson/outcome.h"
#include "pyjson/py_ref.h"

namespace nesko::pyjson {

// The shim's outcome dict: {"ok": True, "result": v}, {"ok": False, "retry":
// True, "countdown": c, "error": e} or {"ok": False, "retryable": b,
// "error": e}. The calling thread holds the GIL; no Python exception is left
// pending. A result that is not JSON becomes a non-retryable
// "SerializationError"; a missing error record becomes "UnknownError".
Outcome outcome_from_py(PyObject* outcome);

// One response line of a cpu child (id, ok, result, error, retry, countdown,
// retryable). An unreadable line becomes a retryable "WorkerShimError"
// quoting at most 512 bytes of it. An error record of type "Retry" counts as
// a retry request. Needs no GIL.
Outcome outcome_from_response(std::string_view line);

// True only when `dict[key]` exists and is the bool True.
bool get_bool(PyObject* dict, const char* key);
// The text of `dict[key]` when it exists and is a str, else "".
std::string get_str(PyObject* dict, const char* key);

}  // namespace nesko::pyjson
