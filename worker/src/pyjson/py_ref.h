// An owned reference to a Python object, released when the holder goes away.
//
// Creating, copying or destroying a non-empty PyRef touches the object's
// reference count, so it needs the GIL like every other use of the object.
// Thread rule: the holder holds the GIL whenever a PyRef is made, copied or released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace nesko::pyjson {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (the usual result of a C API call); null is
  // allowed and gives an empty PyRef.
  static PyRef steal(PyObject* p) { return PyRef(p); }
  // Adds a reference of its own to a borrowed one.
  static PyRef borrow(PyObject* p) {
    Py_XINCREF(p);
    return PyRef(p);
  }

  PyRef(const PyRef& o) : p_(o.p_) { Py_XINCREF(p_); }
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(p_, nullptr); }

 private:
  explicit PyRef(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace nesko::pyjson
