// Conversion between the worker's JSON values and Python objects, straight
// through the C API (no JSON text in between).
//
// Both directions count depth from 0 at the top value and refuse a value at
// a depth above kMaxDepth. The calling thread holds the GIL. Neither
// function raises into its caller or leaves a Python exception pending.
#pragma once

#include <cstddef>

#include "base/result.h"
#include "json/value.h"
#include "pyjson/py_ref.h"

namespace nesko::pyjson {

inline constexpr std::size_t kMaxDepth = 128;

// A new Python object: None, bool, int (64-bit range directly, larger
// integers through int()), float (texts with ".", "e" or "E"), str, list,
// dict with interned str keys in the object's key order. The error is the
// text of the Python exception that stopped it, e.g. "ValueError: JSON
// nesting deeper than 128 levels".
Result<PyRef> json_to_py(const json::Value& value);

// The JSON value of None, bool, int (within the signed or unsigned 64-bit
// range), finite float (shortest round-trip text), str, dict with str keys
// (output keys sorted) and list or tuple, subclasses included except for
// bool. The error is a plain text naming the first thing that does not
// convert, e.g. "Object of type set is not JSON serializable".
Result<json::Value> py_to_json(PyObject* object);

}  // namespace nesko::pyjson
