// Walking a dict's members in its own order while noticing a dict that
// changes under the walk (a member's conversion may run Python code that
// mutates it).
// Thread rule: the caller holds the GIL.
#pragma once

#include <string_view>

#include "pyjson/py_ref.h"

namespace nesko::pyjson {

inline constexpr std::string_view kDictSizeChanged = "dictionary changed size during iteration";
inline constexpr std::string_view kDictKeysChanged = "dictionary keys changed during iteration";

// Calls visit(key, value) for every member of `dict` (a dict or subclass)
// until it returns false. Key and value are held alive across the call.
// Returns kDictSizeChanged or kDictKeysChanged when the dict changed during
// the walk, else an empty view (also when the visitor stopped it).
template <class Visit>
std::string_view walk_dict(PyObject* dict, Visit&& visit) {
  const Py_ssize_t size = PyDict_GET_SIZE(dict);
  Py_ssize_t pos = 0;
  Py_ssize_t seen = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    // More members than the dict holds: some key was replaced behind us.
    if (seen == size) return kDictKeysChanged;
    ++seen;
    const PyRef key = PyRef::borrow(k);
    const PyRef value = PyRef::borrow(v);
    if (!visit(key.get(), value.get())) return {};
    if (PyDict_GET_SIZE(dict) != size) return kDictSizeChanged;
  }
  if (seen != size) return kDictKeysChanged;
  return {};
}

}  // namespace nesko::pyjson
