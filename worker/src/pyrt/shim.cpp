#include "pyrt/shim.h"

#include <string>

#include "pyjson/error_text.h"
#include "shim_text.inc"

namespace nesko::pyrt {

using pyjson::PyRef;

std::string_view embedded_shim_source() {
  // The generated array ends with a terminating zero that is not text.
  return {reinterpret_cast<const char*>(kShimText), sizeof(kShimText) - 1};
}

Result<PyRef> load_shim(std::string_view source) {
  if (source.find('\0') != std::string_view::npos) return Error("shim.py contains NUL byte");
  const std::string text(source);  // the compiler wants a terminated string
  PyRef code = PyRef::steal(Py_CompileStringExFlags(text.c_str(), "shim.py", Py_file_input, nullptr, -1));
  if (!code) return Error(pyjson::take_exception_text());
  PyRef module = PyRef::steal(PyImport_ExecCodeModuleEx(kShimModuleName, code.get(), "shim.py"));
  if (!module) return Error(pyjson::take_exception_text());
  if (!PyModule_Check(module.get())) return Error("executing the shim did not produce a module");
  return module;
}

}  // namespace nesko::pyrt
