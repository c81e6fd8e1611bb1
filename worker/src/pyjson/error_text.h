// The text of a Python exception as the worker reports it: the exception
// type's qualified name, ": ", and str() of the exception; when str() itself
// raises, the name followed by ": <exception str() failed>".
//
// The calling thread holds the GIL.
#pragma once

#include <string>

#include "pyjson/py_ref.h"

namespace nesko::pyjson {

// The text of an exception instance.
std::string exception_text(PyObject* exc);

// Fetches and clears the exception pending on this thread and returns its
// text ("SystemError: error return without exception set" when none is).
std::string take_exception_text();

// Text of a str object as UTF-8; characters UTF-8 cannot hold (lone
// surrogates) are written as backslash escapes. Empty when `s` is not a str.
std::string str_text(PyObject* s);

}  // namespace nesko::pyjson
