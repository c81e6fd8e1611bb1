/*
 * Converts between json::Value trees and Python objects recursively through the C API. to_py
 * builds new references bottom-up and returns null with a Python exception set at the first
 * failure; json_to_py turns that exception into text through take_exception_text. ToJson walks
 * Python objects the other way and stores the first failure as plain text in its error member
 * rather than raising. Dict members go through walk_dict, so a dict that a nested conversion
 * mutates stops the walk. Both directions count depth from 0 at the top value and refuse anything
 * deeper than kMaxDepth.
 */
#include "pyjson/convert.h"

#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/number.h"
#include "pyjson/dict_walk.h"
#include "pyjson/error_text.h"

namespace nesko::pyjson {

namespace {

// ---------------------------------------------------------------- JSON -> Python

PyObject* number_to_py(const std::string& text) {
  // Tried in order: a text that fits signed 64 bits becomes an int directly, and one that fits
  // only the unsigned range (e.g. "18446744073709551615") takes the unsigned call.
  if (auto i = json::number_to_i64(text)) return PyLong_FromLongLong(*i);
  if (auto u = json::number_to_u64(text)) return PyLong_FromUnsignedLongLong(*u);
  // A text that fits neither 64-bit reading and has no fraction or exponent can only be a larger
  // integer, which PyLong_FromString parses in base 10.
  if (text.find_first_of(".eE") != std::string::npos) return PyFloat_FromDouble(json::number_to_double(text));
  // An integer beyond 64 bits: Python's own int() of the decimal text.
  return PyLong_FromString(text.c_str(), nullptr, 10);
}

PyObject* string_to_py(const std::string& s) {
  // A null errors argument means strict decoding, so invalid UTF-8 fails with a Python exception
  // that to_py passes up as null.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
}

// A new reference, or null with a Python exception set.
PyObject* to_py(const json::Value& v, std::size_t depth) {
  // The top value is depth 0, so with kMaxDepth 128 a value at depth 129 is refused.
  if (depth > kMaxDepth) {
    PyErr_Format(PyExc_ValueError, "JSON nesting deeper than %d levels", static_cast<int>(kMaxDepth));
    return nullptr;
  }
  switch (v.type()) {
    case json::Type::null:
      Py_RETURN_NONE;
    case json::Type::boolean:
      return PyBool_FromLong(*v.if_bool() ? 1 : 0);
    case json::Type::number:
      return number_to_py(*v.if_number());
    case json::Type::string:
      return string_to_py(*v.if_string());
    case json::Type::array: {
      const json::Array& a = *v.if_array();
      // PyList_SET_ITEM steals each item into a pre-sized slot. An early return drops the list
      // through PyRef, and list deallocation tolerates the still-NULL slots.
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(a.size())));
      if (!list) return nullptr;
      for (std::size_t i = 0; i < a.size(); ++i) {
        PyObject* item = to_py(a[i], depth + 1);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
      }
      return list.release();
    }
    case json::Type::object: {
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [k, val] : *v.if_object()) {
        PyObject* key = string_to_py(k);
        if (key == nullptr) return nullptr;
        // Keyword names repeat across tasks: share one string object each.
        PyUnicode_InternInPlace(&key);
        PyRef key_ref = PyRef::steal(key);
        PyRef value = PyRef::steal(to_py(val, depth + 1));
        if (!value) return nullptr;
        // PyDict_SetItem takes references of its own, so key_ref and value release theirs at the
        // end of each step. If the object held a key twice, the later value would replace the
        // earlier one.
        if (PyDict_SetItem(dict.get(), key_ref.get(), value.get()) != 0) return nullptr;
      }
      return dict.release();
    }
  }
  // Reached only when type() returns a value none of the cases above lists.
  PyErr_SetString(PyExc_SystemError, "unknown JSON value type");
  return nullptr;
}

// ---------------------------------------------------------------- Python -> JSON

std::string type_name(PyObject* o) {
  // Used only inside error texts. Any failure reading the name gives "?" and clears the exception,
  // so building a message leaves nothing pending.
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(o)));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (p == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(p, static_cast<std::size_t>(n));
}

// Builds one value; the first failure stores its text in `error` and stops.
class ToJson {
 public:
  bool convert(PyObject* o, std::size_t depth, json::Value& out) {
    // A list that contains itself recurses until it reaches this limit, hence the hint about
    // circular references.
    if (depth > kMaxDepth) {
      return fail("value nested deeper than " + std::to_string(kMaxDepth) + " levels (circular reference?)");
    }
    if (o == Py_None) {
      out = json::Value::null();
      return true;
    }
    // Must come before PyLong_Check, because bool is an int subclass: True becomes a JSON boolean,
    // not 1.
    if (PyBool_Check(o)) {
      out = json::Value::boolean(o == Py_True);
      return true;
    }
    // PyLong_Check and the checks below also accept subclasses (e.g. IntEnum members, which
    // convert as their integer value).
    if (PyLong_Check(o)) return convert_int(o, out);
    if (PyFloat_Check(o)) return convert_float(o, out);
    if (PyUnicode_Check(o)) {
      std::string s;
      if (!utf8(o, s)) return fail("string is not valid UTF-8 (lone surrogate?)");
      out = json::Value::string(std::move(s));
      return true;
    }
    if (PyDict_Check(o)) return convert_dict(o, depth, out);
    if (PyList_Check(o) || PyTuple_Check(o)) return convert_sequence(o, depth, out);
    return fail("Object of type " + type_name(o) + " is not JSON serializable");
  }

  // Stays empty until the first fail(). convert_dict relies on that to tell a failed visitor apart
  // from a finished walk.
  std::string error;

 private:
  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }

  static bool utf8(PyObject* s, std::string& out) {
    Py_ssize_t n = 0;
    // Strings holding lone surrogates fail here. The returned buffer belongs to the str, so it is
    // copied before returning.
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p == nullptr) {
      PyErr_Clear();
      return false;
    }
    out.assign(p, static_cast<std::size_t>(n));
    return true;
  }

  bool convert_int(PyObject* o, json::Value& out) {
    int overflow = 0;
    // When out of range, this sets overflow to ±1 without raising. A -1 result with an exception
    // pending is a different failure.
    const long long i = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
      if (i == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return fail("integer is outside the range JSON can represent");
      }
      out = json::Value::from_i64(i);
      return true;
    }
    // Positive overflow gets a second try as unsigned. A negative overflow, or anything from 2**64
    // up, makes this raise OverflowError, which is reported as out of range.
    const unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return fail("integer is outside the range JSON can represent");
    }
    out = json::Value::from_u64(u);
    return true;
  }

  bool convert_float(PyObject* o, json::Value& out) {
    double d = 0;
    // An exact float's stored double is read directly. For other float subclasses, a -1.0 from
    // PyFloat_AsDouble with an exception pending marks the failure.
    if (PyFloat_CheckExact(o)) {
      d = PyFloat_AS_DOUBLE(o);
    } else {
      d = PyFloat_AsDouble(o);
      if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return fail("could not read float");
      }
    }
    // NaN and ±infinity, e.g. float('inf'), have no JSON form.
    if (!std::isfinite(d)) return fail("Out of range float values are not JSON compliant");
    out = json::Value::from_double(d);
    return true;
  }

  bool convert_sequence(PyObject* o, std::size_t depth, json::Value& out) {
    json::Array items;
    const bool is_list = PyList_Check(o);
    // A list's size is read again each step: nothing may index past its end.
    for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o)); ++i) {
      // borrow adds a reference of its own, so the item stays alive even if converting a nested
      // value removes it from the list.
      const PyRef item = PyRef::borrow(is_list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i));
      // The slot is added first and filled in place; on failure the partial array is simply
      // discarded.
      items.emplace_back();
      if (!convert(item.get(), depth + 1, items.back())) return false;
    }
    out = json::Value(std::move(items));
    return true;
  }

  bool convert_dict(PyObject* o, std::size_t depth, json::Value& out) {
    std::vector<json::Object::Member> members;
    members.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(o)));
    const std::string_view changed = walk_dict(o, [&](PyObject* key, PyObject* value) {
      if (!PyUnicode_Check(key)) return fail("dict keys must be str, got " + type_name(key));
      std::string k;
      if (!utf8(key, k)) return fail("dict key is not valid UTF-8");
      json::Value v;
      if (!convert(value, depth + 1, v)) return false;
      members.emplace_back(std::move(k), std::move(v));
      return true;
    });
    // A failing visitor makes walk_dict return an empty view, so only the error text can show that
    // the walk did not finish.
    if (!error.empty()) return false;
    if (!changed.empty()) return fail(std::string(changed));
    // Members are handed to from_members in the dict's own iteration order.
    out = json::Value(json::Object::from_members(std::move(members)));
    return true;
  }
};

}  // namespace

Result<PyRef> json_to_py(const json::Value& value) {
  // Null means a Python exception is pending. take_exception_text fetches and clears it, so the
  // caller gets text and nothing stays set.
  PyRef out = PyRef::steal(to_py(value, 0));
  if (!out) return Error(take_exception_text());
  return out;
}

Result<json::Value> py_to_json(PyObject* object) {
  ToJson walker;
  json::Value out;
  // This error text is ToJson's own, not the text of a Python exception.
  if (!walker.convert(object, 0, out)) return Error(std::move(walker.error));
  return out;
}

}  // namespace nesko::pyjson
