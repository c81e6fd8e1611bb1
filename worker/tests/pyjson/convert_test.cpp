/*
 * Tests the conversion between parsed JSON values and Python objects in both directions, the dict
 * walker that notices a dict changing mid-walk, and the text built from a pending Python
 * exception. One parameterised suite parses JSON text with json::parse, runs json_to_py and
 * compares the result's repr and exact type with a Python expression evaluated in the test
 * environment. The reverse suite evaluates Python source, runs py_to_json and compares compact
 * json::to_string output or the exact error display. Conversions report failure through Result, so
 * every conversion check also requires that no Python error is left set. Depth tests pin the
 * nesting limit at 128 levels in both directions.
 */
#include "pyjson/convert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "json/parse.h"
#include "json/write.h"
#include "pyjson/dict_walk.h"
#include "pyjson/error_text.h"
#include "python_env.h"

namespace nesko::pyjson {
namespace {

using testing::eval;
using testing::exec;

// Returns the object's repr as UTF-8 text through str_text, or a fixed marker when PyObject_Repr
// fails, so a failed repr shows up as a visible mismatch instead of reaching str_text with a null
// object.
std::string repr(PyObject* o) {
  PyRef r = PyRef::steal(PyObject_Repr(o));
  return r ? str_text(r.get()) : "<repr failed>";
}

// Wraps the number 1 in `levels` single-element arrays. For example, 0 gives 1, 1 gives [1] and 2
// gives [[1]], so the number ends up at depth `levels`.
json::Value nested_lists(int levels) {
  json::Value v = json::Value::number("1");
  for (int i = 0; i < levels; ++i) v = json::Value(json::Array{v});
  return v;
}

// ---------------------------------------------------------------- JSON -> Python

struct ToPyCase {
  const char* json;
  const char* python;  // an expression whose repr the result must share
};

class JsonToPy : public ::testing::TestWithParam<ToPyCase> {};

TEST_P(JsonToPy, ConvertsToTheExpectedObject) {
  const ToPyCase& c = GetParam();
  Result<json::Value> v = json::parse(c.json);
  ASSERT_TRUE(v.ok()) << v.error().display();
  Result<PyRef> got = json_to_py(*v);
  ASSERT_TRUE(got.ok()) << got.error().display();
  PyRef want = eval(c.python);
  ASSERT_TRUE(want);
  // repr tells int from float from bool, -0.0 from 0.0 and shows dict order.
  EXPECT_EQ(repr(got->get()), repr(want.get()));
  // Exact type equality rules out a result of a subclass whose repr would still match the expected
  // one.
  EXPECT_EQ(Py_TYPE(got->get()), Py_TYPE(want.get()));
  // A successful conversion must leave the Python error indicator clear.
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// Integers outside 64 bits, such as 2**64 and -2**63-1, still become Python ints and never floats.
// "-0" is integer zero, while "-0.0" keeps its sign as a float. Surrogate pairs combine into one
// code point. The last case shows keys coming out in byte order, 'A' before 'a' before 'b',
// whatever their JSON order.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonToPy,
    ::testing::Values(ToPyCase{"null", "None"}, ToPyCase{"true", "True"}, ToPyCase{"false", "False"},
                      ToPyCase{"0", "0"}, ToPyCase{"-0", "0"}, ToPyCase{"-1", "-1"},
                      ToPyCase{"9223372036854775807", "2**63-1"}, ToPyCase{"-9223372036854775808", "-2**63"},
                      ToPyCase{"9223372036854775808", "2**63"}, ToPyCase{"18446744073709551615", "2**64-1"},
                      ToPyCase{"18446744073709551616", "2**64"}, ToPyCase{"-9223372036854775809", "-2**63-1"},
                      ToPyCase{"123456789012345678901234567890", "123456789012345678901234567890"},
                      ToPyCase{"1.5", "1.5"}, ToPyCase{"1.50", "1.5"}, ToPyCase{"1e3", "1000.0"},
                      ToPyCase{"1E-2", "0.01"}, ToPyCase{"-0.0", "-0.0"}, ToPyCase{"2.0", "2.0"},
                      ToPyCase{"\"h\\u00e9llo \\ud83d\\ude00\"", "'h\\u00e9llo \\U0001F600'"},
                      ToPyCase{"\"\"", "''"}, ToPyCase{"[1,[2,[]],{}]", "[1, [2, []], {}]"},
                      ToPyCase{"{\"b\":1,\"a\":{\"c\":null},\"A\":[true]}", "{'A': [True], 'a': {'c': None}, 'b': 1}"}));

// Converting the same document twice must yield the very same key object, compared by pointer, and
// that object must be interned.
TEST(JsonToPyKeys, KeysAreInternedAndShared) {
  Result<json::Value> v = json::parse("{\"a_rather_unusual_keyword_name\":1}");
  ASSERT_TRUE(v.ok());
  Result<PyRef> first = json_to_py(*v);
  Result<PyRef> second = json_to_py(*v);
  ASSERT_TRUE(first.ok() && second.ok());
  Py_ssize_t pos = 0;
  PyObject *k1 = nullptr, *k2 = nullptr, *val = nullptr;
  // With pos reset to 0, PyDict_Next fetches each dict's first and only key.
  ASSERT_TRUE(PyDict_Next(first->get(), &pos, &k1, &val));
  pos = 0;
  ASSERT_TRUE(PyDict_Next(second->get(), &pos, &k2, &val));
  EXPECT_TRUE(PyUnicode_CHECK_INTERNED(k1));
  EXPECT_EQ(k1, k2);
}

// 128 nested arrays convert and round-trip through py_to_json to an equal value. One more level
// fails with a ValueError message and leaves no Python error pending.
TEST(JsonToPyDepth, NestingLimitIs128) {
  Result<PyRef> ok = json_to_py(nested_lists(128));
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  // And the object converts back to the same value.
  Result<json::Value> back = py_to_json(ok->get());
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, nested_lists(128));

  Result<PyRef> deep = json_to_py(nested_lists(129));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().display(), "ValueError: JSON nesting deeper than 128 levels");
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// A string holding the byte 0xff is not valid UTF-8. Calling rfind from position 0 is a prefix
// test, so only the start of the error text is fixed.
TEST(JsonToPyErrors, InvalidUtf8IsAPythonError) {
  json::Array a;
  a.push_back(json::Value::string("ok"));
  a.push_back(json::Value::string("\xff"));
  Result<PyRef> r = json_to_py(json::Value(std::move(a)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().rfind("UnicodeDecodeError: ", 0), 0u) << r.error().display();
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// ---------------------------------------------------------------- Python -> JSON

struct ToJsonCase {
  const char* python;
  const char* json;   // expected compact text, or nullptr when it must fail
  const char* error;  // expected error text when it fails
};

class PyToJson : public ::testing::TestWithParam<ToJsonCase> {};

// When the case's json is null, conversion must fail with exactly the listed error. On an
// unexpected success, the produced JSON is printed instead.
TEST_P(PyToJson, ConvertsOrRejects) {
  const ToJsonCase& c = GetParam();
  PyRef obj = eval(c.python);
  ASSERT_TRUE(obj);
  Result<json::Value> got = py_to_json(obj.get());
  // This is checked before branching, so an error left pending is caught on both the success path
  // and the failure path.
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  if (c.json != nullptr) {
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(json::to_string(*got), c.json);
  } else {
    ASSERT_FALSE(got.ok()) << json::to_string(*got);
    EXPECT_EQ(got.error().display(), c.error);
  }
}

constexpr const char* kIntRange = "integer is outside the range JSON can represent";
constexpr const char* kBadFloat = "Out of range float values are not JSON compliant";
// Depth overflow and a circular reference share this one message, and the circular-list test below
// relies on that.
constexpr const char* kTooDeep = "value nested deeper than 128 levels (circular reference?)";

// Accepted ints span -2**63 to 2**64-1. Floats print in shortest form with explicit exponent
// signs, as in 1e+16. Dict keys come out sorted, including OrderedDict keys, and tuples become
// arrays. Subclasses of str, float, int, list and dict convert like their base types, while set,
// frozenset, bytes and Decimal are refused by type name. A bad key nested inside a value is
// reported by its own type.
INSTANTIATE_TEST_SUITE_P(
    Table, PyToJson,
    ::testing::Values(
        ToJsonCase{"None", "null", ""}, ToJsonCase{"True", "true", ""}, ToJsonCase{"False", "false", ""},
        ToJsonCase{"[True, 1, 1.0, 0]", "[true,1,1.0,0]", ""}, ToJsonCase{"-1", "-1", ""},
        ToJsonCase{"2**63-1", "9223372036854775807", ""}, ToJsonCase{"-2**63", "-9223372036854775808", ""},
        ToJsonCase{"2**63", "9223372036854775808", ""}, ToJsonCase{"2**64-1", "18446744073709551615", ""},
        ToJsonCase{"2**64", nullptr, kIntRange}, ToJsonCase{"-2**63-1", nullptr, kIntRange},
        ToJsonCase{"1.5", "1.5", ""}, ToJsonCase{"0.1", "0.1", ""}, ToJsonCase{"1e16", "1e+16", ""},
        ToJsonCase{"-0.0", "-0.0", ""}, ToJsonCase{"5e-324", "5e-324", ""},
        ToJsonCase{"1.7976931348623157e308", "1.7976931348623157e+308", ""},
        ToJsonCase{"float('nan')", nullptr, kBadFloat}, ToJsonCase{"float('inf')", nullptr, kBadFloat},
        ToJsonCase{"-float('inf')", nullptr, kBadFloat}, ToJsonCase{"[1, float('nan')]", nullptr, kBadFloat},
        ToJsonCase{"'h\\u00e9 \"q\"'", "\"h\xc3\xa9 \\\"q\\\"\"", ""},
        ToJsonCase{"'\\ud800'", nullptr, "string is not valid UTF-8 (lone surrogate?)"},
        ToJsonCase{"{'b': 1, 'a': 2}", "{\"a\":2,\"b\":1}", ""},
        ToJsonCase{"(1, 'x', (None,))", "[1,\"x\",[null]]", ""},
        ToJsonCase{"{1, 2}", nullptr, "Object of type set is not JSON serializable"},
        ToJsonCase{"frozenset()", nullptr, "Object of type frozenset is not JSON serializable"},
        ToJsonCase{"b'x'", nullptr, "Object of type bytes is not JSON serializable"},
        ToJsonCase{"__import__('decimal').Decimal('1.5')", nullptr, "Object of type Decimal is not JSON serializable"},
        ToJsonCase{"{1: 2}", nullptr, "dict keys must be str, got int"},
        ToJsonCase{"{'a': {(1,): 2}}", nullptr, "dict keys must be str, got tuple"},
        ToJsonCase{"{'\\udc00': 1}", nullptr, "dict key is not valid UTF-8"},
        ToJsonCase{"__import__('enum').IntEnum('E', 'A').A", "1", ""},
        ToJsonCase{"type('F', (float,), {})(2.5)", "2.5", ""},
        ToJsonCase{"type('S', (str,), {})('s')", "\"s\"", ""},
        ToJsonCase{"{type('S', (str,), {})('k'): 1}", "{\"k\":1}", ""},
        ToJsonCase{"__import__('collections').OrderedDict([('z', 1), ('y', 2)])", "{\"y\":2,\"z\":1}", ""},
        ToJsonCase{"type('L', (list,), {})([1])", "[1]", ""},
        ToJsonCase{"[{'k': [1, {'n': None}]}]", "[{\"k\":[1,{\"n\":null}]}]", ""},
        ToJsonCase{"eval('[' * 129 + '1' + ']' * 129)", nullptr, kTooDeep},
        ToJsonCase{"eval('{\"k\": ' * 129 + '1' + '}' * 129)", nullptr, kTooDeep}));

// The innermost 1 sits at depth 128 and still converts, giving the same value as
// nested_lists(128).
TEST(PyToJsonDepth, HundredTwentyEightListsConvert) {
  PyRef obj = eval("eval('[' * 128 + '1' + ']' * 128)");
  Result<json::Value> v = py_to_json(obj.get());
  ASSERT_TRUE(v.ok()) << v.error().display();
  EXPECT_EQ(*v, nested_lists(128));
}

TEST(PyToJsonDepth, EmptyListAtDepth128Converts) {
  // 129 lists: the innermost one sits at depth 128 and holds nothing deeper.
  PyRef obj = eval("eval('[' * 129 + ']' * 129)");
  Result<json::Value> v = py_to_json(obj.get());
  ASSERT_TRUE(v.ok()) << v.error().display();
  EXPECT_EQ(json::to_string(*v), std::string(129, '[') + std::string(129, ']'));
}

// A list that contains itself never bottoms out, and it is reported with the same message as plain
// excess depth.
TEST(PyToJsonDepth, CircularListIsReportedAsTooDeep) {
  exec("circular = []\ncircular.append(circular)\n");
  Result<json::Value> v = py_to_json(eval("circular").get());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().display(), kTooDeep);
}

// Random 64-bit patterns reinterpreted as doubles cover subnormals, huge exponents and both signs.
// Non-finite values are skipped because py_to_json rejects them. Each text must read back through
// strtod to the identical double.
TEST(PyToJsonFloats, TextIsShortestAndReadsBackExactly) {
  // A fixed seed keeps the 5000 samples the same on every run.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 5000; ++i) {
    std::uint64_t bits = rng();
    double d = 0;
    // memcpy reinterprets the bits without breaking aliasing rules.
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    PyRef f = PyRef::steal(PyFloat_FromDouble(d));
    Result<json::Value> v = py_to_json(f.get());
    ASSERT_TRUE(v.ok());
    // if_number exposes the stored number text, which is the exact output being compared.
    const std::string& text = *v->if_number();
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    // Python's repr is the shortest round-trip text; ours has its digits.
    EXPECT_EQ(text, repr(f.get()));
  }
}

// ---------------------------------------------------------------- dict walk

// Mutations a member's conversion could make if it ran Python code.
TEST(DictWalk, NoticesADictChangingUnderTheWalk) {
  struct Case {
    const char* name;
    const char* mutation;  // statements run on `d` after the first member
    std::string_view expected;
  };
  // The mutation runs only during the first visit. Growing or shrinking the dict reports
  // kDictSizeChanged. Deleting a visited key and adding another keeps the size at 3 but reports
  // kDictKeysChanged. Replacing a value alone is accepted, shown by an empty error view.
  const Case cases[] = {
      {"grows", "d['new'] = 1", kDictSizeChanged},
      {"shrinks", "del d['b']", kDictSizeChanged},
      {"visited key replaced", "del d['a']\nd['z'] = 1", kDictKeysChanged},
      {"value replaced", "d['b'] = 99", std::string_view()},
  };
  for (const Case& c : cases) {
    exec("d = {'a': 1, 'b': 2, 'c': 3}");
    PyRef d = eval("d");
    int visits = 0;
    // walk_dict returns its error as a string_view that is empty when the walk completes.
    const std::string_view error = walk_dict(d.get(), [&](PyObject*, PyObject*) {
      if (visits++ == 0) exec(c.mutation);
      return true;
    });
    EXPECT_EQ(error, c.expected) << c.name;
  }
}

// After `del o`, the dict holds the only strong reference to the object, and the weakref is used
// to observe its lifetime.
TEST(DictWalk, KeepsTheCurrentMemberAliveWhenTheDictDropsIt) {
  exec("import weakref\nclass O: pass\no = O()\nd = {'a': o}\nref = weakref.ref(o)\ndel o\n");
  PyRef d = eval("d");
  bool alive = false;
  walk_dict(d.get(), [&](PyObject*, PyObject*) {
    exec("d.clear()");
    // The value being visited must survive d.clear() while the callback is still running.
    alive = eval("ref() is not None").get() == Py_True;
    return true;
  });
  EXPECT_TRUE(alive);
  // Once walk_dict returns, its hold on the value is gone and the object has been freed.
  EXPECT_EQ(eval("ref()").get(), Py_None);
}

// ---------------------------------------------------------------- exception text

TEST(ExceptionText, QualifiedNameColonStr) {
  exec(
      "class Outer:\n"
      "    class Inner(Exception):\n"
      "        pass\n"
      "class BadStr(Exception):\n"
      "    def __str__(self):\n"
      "        raise RuntimeError('no')\n");
  struct Case {
    const char* raise;
    const char* text;
  };
  // The expected text is the type's qualified name, a colon and a space, then str() of the
  // exception. A failing __str__ gives a fixed placeholder, and an empty message leaves the
  // trailing space. KeyError's str quotes its key, and a lone surrogate appears as a backslash
  // escape.
  const Case cases[] = {
      {"raise Outer.Inner('boom')", "Outer.Inner: boom"},
      {"raise BadStr('x')", "BadStr: <exception str() failed>"},
      {"raise ValueError()", "ValueError: "},
      {"raise KeyError('k')", "KeyError: 'k'"},
      {"raise ValueError('\\ud800')", "ValueError: \\ud800"},
  };
  PyRef ns = eval("globals()");
  for (const Case& c : cases) {
    // The statement runs in the test globals and must fail. take_exception_text then has to
    // consume the pending exception and leave none behind.
    PyRef r = PyRef::steal(PyRun_String(c.raise, Py_file_input, ns.get(), ns.get()));
    ASSERT_FALSE(r);
    EXPECT_EQ(take_exception_text(), c.text);
    EXPECT_EQ(PyErr_Occurred(), nullptr);
  }
}

}  // namespace
}  // namespace nesko::pyjson
