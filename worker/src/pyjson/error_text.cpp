/*
 * Builds the worker's text for Python exceptions and str objects, clearing every exception its own
 * calls raise. take_exception_text fetches and normalises the pending exception. exception_text
 * then joins the type's qualified name with str() of the instance. str_text converts that str to
 * UTF-8, using backslash escapes as a fallback.
 */
#include "pyjson/error_text.h"

namespace nesko::pyjson {

std::string str_text(PyObject* s) {
  if (s == nullptr || !PyUnicode_Check(s)) return {};
  Py_ssize_t n = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(s, &n)) return std::string(p, static_cast<std::size_t>(n));
  PyErr_Clear();
  // Lone surrogates make the direct UTF-8 read fail; re-encoding with backslashreplace writes them
  // as escapes instead.
  PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace"));
  if (!bytes) {
    PyErr_Clear();
    return {};
  }
  return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

namespace {

std::string type_qualname(PyTypeObject* type) {
  PyRef name = PyRef::steal(PyType_GetQualName(type));
  if (!name) {
    PyErr_Clear();
    // Falls back to the type's C-level name when the qualified name cannot be read.
    return type->tp_name;
  }
  return str_text(name.get());
}

}  // namespace

std::string exception_text(PyObject* exc) {
  std::string out = type_qualname(Py_TYPE(exc));
  PyRef s = PyRef::steal(PyObject_Str(exc));
  if (!s) {
    PyErr_Clear();
    return out + ": <exception str() failed>";
  }
  out += ": ";
  out += str_text(s.get());
  return out;
}

std::string take_exception_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return "SystemError: error return without exception set";
  // Normalising turns a raw type and value pair into an exception instance, so str() sees the real
  // exception object.
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
  // With no instance even after normalising, only the type name and ": " remain.
  if (!v) return type_qualname(reinterpret_cast<PyTypeObject*>(t.get())) + ": ";
  std::string text = exception_text(v.get());
  // exception_text may have run Python code (str()); leave nothing pending.
  PyErr_Clear();
  return text;
}

}  // namespace nesko::pyjson
