// The interpreter for the conversion tests, started once per test binary on
// the main thread, which keeps the GIL for the whole run.
#pragma once

#include <string>

#include "pyjson/py_ref.h"

namespace nesko::pyjson::testing {

// Evaluates a Python expression in a shared namespace (fails the test and
// returns empty when it raises).
PyRef eval(const std::string& expr);
// Runs Python statements in that namespace.
void exec(const std::string& code);

}  // namespace nesko::pyjson::testing
