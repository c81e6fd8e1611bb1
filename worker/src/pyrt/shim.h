// The embedded shim module: its source text, carried in the executable, and
// loading it into the interpreter as `nesko_worker_shim`.
#pragma once

#include <string_view>

#include "base/result.h"
#include "pyjson/py_ref.h"

namespace nesko::pyrt {

inline constexpr const char* kShimModuleName = "nesko_worker_shim";

std::string_view embedded_shim_source();

// Compiles `source` as "shim.py" and executes it as the module
// nesko_worker_shim (replacing any module of that name). The calling thread
// holds the GIL. Errors: "shim.py contains NUL byte" (checked before any
// Python work), or the text of the Python exception that stopped it.
Result<pyjson::PyRef> load_shim(std::string_view source);

}  // namespace nesko::pyrt
