/*
 * Turns what an attempt produced into an Outcome, from two sources: the shim's Python dict and a
 * cpu child's JSON response line. outcome_from_py reads members through get_item, which clears any
 * lookup error, so a missing or odd member falls back to a default instead of failing.
 * outcome_from_response first checks the line's shape into a PyResp, turning any shape error into
 * a retryable WorkerShimError. It then applies similar rules. An error without a type becomes
 * UnknownError, a retry request takes priority over failure, and retryability defaults to true
 * except for SerializationError.
 */
#include "pyjson/normalise.h"

#include <optional>
#include <utility>

#include "json/number.h"
#include "json/parse.h"
#include "json/utf8.h"
#include "pyjson/convert.h"
#include "pyjson/error_text.h"

namespace nesko::pyjson {

namespace {

// Bytes of the offending line quoted in a WorkerShimError message.
constexpr std::size_t kQuotedLineMax = 512;

// dict[key] as a new reference, or empty (with nothing pending) when the
// lookup fails for any reason.
PyRef get_item(PyObject* dict, const char* key) {
  // A null dict reads as absent, so get_bool and get_str on null give false and "".
  if (dict == nullptr) return {};
  PyRef k = PyRef::steal(PyUnicode_FromString(key));
  if (!k) {
    PyErr_Clear();
    return {};
  }
  // Works on any mapping and may run Python code. KeyError and every other error are cleared, so
  // the caller sees only absence.
  PyRef v = PyRef::steal(PyObject_GetItem(dict, k.get()));
  if (!v) PyErr_Clear();
  return v;
}

envelope::ErrorJson unknown_error() {
  return worker_error("UnknownError", "executor reported failure without error");
}

// SerializationError is the only type whose failure defaults to non-retryable; an explicit
// retryable member overrides this default.
bool default_retryable(const envelope::ErrorJson& e) { return e.type != "SerializationError"; }

std::optional<double> read_countdown(PyObject* d) {
  PyRef c = get_item(d, "countdown");
  if (!c) return std::nullopt;
  // Anything that is not a float goes through float(), e.g. int 5 gives 5.0. When float() fails,
  // the countdown is absent and the task's backoff applies.
  if (PyFloat_Check(c.get())) return PyFloat_AsDouble(c.get());
  PyRef f = PyRef::steal(PyNumber_Float(c.get()));
  if (!f) {
    PyErr_Clear();
    return std::nullopt;
  }
  return PyFloat_AS_DOUBLE(f.get());
}

}  // namespace

bool get_bool(PyObject* dict, const char* key) {
  PyRef v = get_item(dict, key);
  // Only the True singleton counts; truthy values such as 1 or "yes" read as false.
  return v && v.get() == Py_True;
}

std::string get_str(PyObject* dict, const char* key) {
  PyRef v = get_item(dict, key);
  if (!v || !PyUnicode_Check(v.get())) return {};
  return str_text(v.get());
}

Outcome outcome_from_py(PyObject* d) {
  if (get_bool(d, "ok")) {
    PyRef result = get_item(d, "result");
    // A missing result is treated as None, which becomes JSON null.
    Result<json::Value> value = py_to_json(result ? result.get() : Py_None);
    if (!value) {
      return Outcome::worker_failure("SerializationError",
                                     "task result is not JSON serializable: " + value.error().display(),
                                     false);
    }
    return Outcome::success(std::move(value).value());
  }

  envelope::ErrorJson error;
  // Each field is "" when absent or not a str. An error record that is not a mapping yields
  // all-empty fields and so becomes UnknownError.
  if (PyRef e = get_item(d, "error")) {
    error.type = get_str(e.get(), "type");
    error.message = get_str(e.get(), "message");
    error.traceback = get_str(e.get(), "traceback");
    error.origin = get_str(e.get(), "origin");
  }
  if (error.type.empty()) error = unknown_error();

  // A retry request wins over any retryable member.
  if (get_bool(d, "retry")) return Outcome::retry(read_countdown(d), std::move(error));

  PyRef r = get_item(d, "retryable");
  // Only a real bool overrides the default; e.g. retryable=0 is ignored and a ValueError failure
  // stays retryable.
  const bool retryable = r && PyBool_Check(r.get()) ? r.get() == Py_True : default_retryable(error);
  return Outcome::failure(std::move(error), retryable);
}

namespace {

// The members of a response line that make the outcome.
struct PyResp {
  bool ok = false;
  json::Value result;
  std::optional<envelope::ErrorJson> error;
  bool retry = false;
  std::optional<double> countdown;
  std::optional<bool> retryable;
};

// A member that is absent or null.
const json::Value* present(const json::Object& o, std::string_view key) {
  // A null member counts the same as an absent one.
  const json::Value* v = o.find(key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

Result<bool> optional_bool(const json::Object& o, std::string_view key, bool fallback) {
  const json::Value* v = present(o, key);
  if (v == nullptr) return fallback;
  if (const bool* b = v->if_bool()) return *b;
  return Error("member \"" + std::string(key) + "\" is not a boolean");
}

Result<std::string> optional_string(const json::Object& o, std::string_view key) {
  const json::Value* v = present(o, key);
  if (v == nullptr) return std::string();
  if (const std::string* s = v->if_string()) return *s;
  return Error("error member \"" + std::string(key) + "\" is not a string");
}

Result<PyResp> parse_response(std::string_view line) {
  Result<json::Value> parsed = json::parse(line);
  if (!parsed) return parsed.error();
  json::Value& root = parsed.value();
  const json::Object* o = root.if_object();
  if (o == nullptr) return Error("response is not a JSON object");

  PyResp r;
  const json::Value* ok = o->find("ok");
  // "ok" is the only member that must be present and a real boolean; the others may be absent or
  // null.
  if (ok == nullptr) return Error("missing member \"ok\"");
  if (ok->if_bool() == nullptr) return Error("member \"ok\" is not a boolean");
  r.ok = *ok->if_bool();

  // An absent result leaves r.result default-constructed.
  if (const json::Value* v = o->find("result")) r.result = *v;

  if (const json::Value* e = present(*o, "error")) {
    const json::Object* eo = e->if_object();
    if (eo == nullptr) return Error("member \"error\" is not an object");
    envelope::ErrorJson err;
    std::string* fields[] = {&err.type, &err.message, &err.traceback, &err.origin};
    const char* names[] = {"type", "message", "traceback", "origin"};
    // Each field that is absent or null becomes "", and a non-string field stops the parse with an
    // error naming it.
    for (std::size_t i = 0; i < 4; ++i) {
      Result<std::string> s = optional_string(*eo, names[i]);
      if (!s) return s.error();
      *fields[i] = std::move(s).value();
    }
    r.error = std::move(err);
  }

  Result<bool> retry = optional_bool(*o, "retry", false);
  if (!retry) return retry.error();
  r.retry = *retry;

  if (const json::Value* c = present(*o, "countdown")) {
    const std::string* text = c->if_number();
    if (text == nullptr) return Error("member \"countdown\" is not a number");
    // The countdown is read from its number text; a string such as "5" is refused above.
    r.countdown = json::number_to_double(*text);
  }

  // retryable stays unset unless given, so the type-based default applies later. The fallback true
  // is never used, because presence is checked first.
  if (present(*o, "retryable") != nullptr) {
    Result<bool> retryable = optional_bool(*o, "retryable", true);
    if (!retryable) return retryable.error();
    r.retryable = *retryable;
  }
  return r;
}

}  // namespace

Outcome outcome_from_response(std::string_view line) {
  Result<PyResp> parsed = parse_response(line);
  if (!parsed) {
    std::string message = "unparseable executor response (" + parsed.error().display() + "): ";
    // At most kQuotedLineMax bytes of the raw line follow the parse error.
    message += json::utf8_prefix(line, kQuotedLineMax);
    return Outcome::worker_failure("WorkerShimError", std::move(message), true);
  }
  PyResp& r = parsed.value();
  // When ok is true, the error and retry members are ignored.
  if (r.ok) return Outcome::success(std::move(r.result));

  // An error record without a type says nothing usable either.
  envelope::ErrorJson error = r.error && !r.error->type.empty() ? std::move(*r.error) : unknown_error();
  // An error of type "Retry" is a retry request even without the retry flag.
  if (r.retry || error.type == "Retry") return Outcome::retry(r.countdown, std::move(error));
  const bool retryable = r.retryable ? *r.retryable : default_retryable(error);
  return Outcome::failure(std::move(error), retryable);
}

}  // namespace nesko::pyjson
