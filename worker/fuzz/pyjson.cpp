// Fuzz target: JSON values to Python objects and back (pyjson::json_to_py,
// py_to_json) through the embedded interpreter, and the reading of cpu
// child response lines (pyjson::outcome_from_response).
//
// The interpreter is started once, with Python's allocator set to plain
// malloc: every Python object is then a malloc block that AddressSanitizer
// watches, so a missing Py_INCREF in the conversions shows as a
// use-after-free, and a missing Py_DECREF on an int, float or str as a leak
// (libFuzzer checks for leaks after inputs that allocate more than they
// free). A leaked list or dict goes unseen: the garbage collector's own
// lists keep every container reachable.
//
// The input is JSON text (a task's arguments or result, or a response line).
// Properties:
// - Every value json::parse accepts converts to Python, leaving no Python
//   exception pending; arguments reach a task this way.
// - Back from Python it is the same value with numbers normalised: integers
//   in decimal ("-0" is 0, "1E2" stays a float), floats as the shortest text
//   of their double; it fails only when an integer is outside the 64-bit
//   range, which a result cannot carry.
// - outcome_from_response never crashes; a success carries the line's
//   "result" when the line has exactly one (a response of the cpu child).
#include <Python.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "json/number.h"
#include "json/parse.h"
#include "json/sax.h"
#include "json/value.h"
#include "json/write.h"
#include "pyjson/convert.h"
#include "pyjson/normalise.h"

namespace {

namespace json = nesko::json;
using nesko::fuzz::printable;

// The value py_to_json(json_to_py(v)) must give, or nothing when an integer
// does not fit 64 bits.
std::optional<json::Value> normalised(const json::Value& v) {
  if (const std::string* n = v.if_number()) {
    if (n->find_first_of(".eE") != std::string::npos) {
      const double d = json::number_to_double(*n);
      if (!std::isfinite(d)) return std::nullopt;
      return json::Value::from_double(d);
    }
    if (auto i = json::number_to_i64(*n)) return json::Value::from_i64(*i);
    if (auto u = json::number_to_u64(*n)) return json::Value::from_u64(*u);
    if (*n == "-0") return json::Value::from_i64(0);
    return std::nullopt;
  }
  if (const json::Array* a = v.if_array()) {
    json::Array out;
    for (const json::Value& e : *a) {
      std::optional<json::Value> n = normalised(e);
      if (!n) return std::nullopt;
      out.push_back(std::move(*n));
    }
    return json::Value(std::move(out));
  }
  if (const json::Object* o = v.if_object()) {
    json::Object out;
    for (const auto& [k, e] : *o) {
      std::optional<json::Value> n = normalised(e);
      if (!n) return std::nullopt;
      out.set(k, std::move(*n));
    }
    return json::Value(std::move(out));
  }
  return v;
}

void check_response(std::string_view line, const nesko::Result<json::Value>& parsed) {
  const nesko::Outcome outcome = nesko::pyjson::outcome_from_response(line);
  const nesko::Outcome::Success* success = outcome.if_success();
  if (success == nullptr || !parsed || parsed->if_object() == nullptr) return;
  nesko::fuzz::TopLevelKeyCount counter{"result"};
  if (!json::parse_events(line, counter).ok() || counter.count != 1) return;
  const json::Value* result = parsed->if_object()->find("result");
  FUZZ_CHECK(result != nullptr && success->value == *result,
             "line " + printable(line) + ": success with " + printable(json::to_string(success->value)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PyPreConfig pre;
  PyPreConfig_InitIsolatedConfig(&pre);
  pre.allocator = PYMEM_ALLOCATOR_MALLOC;
  PyStatus st = Py_PreInitialize(&pre);
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.install_signal_handlers = 0;  // libFuzzer's handlers stay
  config.site_import = 0;
  // The interpreter whose standard library matches the libpython linked.
  if (!PyStatus_Exception(st)) st = PyConfig_SetBytesString(&config, &config.program_name, NESKO_FUZZ_PYTHON);
  if (!PyStatus_Exception(st)) st = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(st)) {
    std::fprintf(stderr, "pyjson fuzz: cannot start Python: %s\n", st.err_msg ? st.err_msg : "?");
    std::exit(1);
  }
  return 0;  // this thread keeps the GIL for the whole run
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const nesko::Result<json::Value> parsed = json::parse(text);
  check_response(text, parsed);
  if (!parsed) return 0;

  nesko::Result<nesko::pyjson::PyRef> object = nesko::pyjson::json_to_py(*parsed);
  FUZZ_CHECK(object.ok(), printable(text) + ": " + (object ? std::string() : object.error().display()));
  FUZZ_CHECK(PyErr_Occurred() == nullptr, printable(text) + ": exception left pending");

  const nesko::Result<json::Value> back = nesko::pyjson::py_to_json(object->get());
  FUZZ_CHECK(PyErr_Occurred() == nullptr, printable(text) + ": exception left pending");
  const std::optional<json::Value> expected = normalised(*parsed);
  FUZZ_CHECK(back.ok() == expected.has_value(),
             printable(text) + (back ? ": converted back" : ": refused: " + back.error().display()));
  if (back) {
    FUZZ_CHECK(*back == *expected, printable(text) + " came back as " + printable(json::to_string(*back)) +
                                       ", expected " + printable(json::to_string(*expected)));
  }
  return 0;
}

// CPython is never finalised, so what it holds at exit is no leak; leaks
// are looked for after each input instead (libFuzzer's -detect_leaks).
extern "C" const char* __asan_default_options() { return "leak_check_at_exit=0"; }
