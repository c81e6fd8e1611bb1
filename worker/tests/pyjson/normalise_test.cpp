/*
 * Tests how task outcomes are normalised into one Outcome, either from a Python result dict
 * through outcome_from_py or from an executor's JSON response line through outcome_from_response.
 * describe flattens each Outcome into a single comparable line, so the parameterised tables set
 * input and expected text side by side. The Python-side tests also require that no Python error is
 * left pending. The item-reader test fixes how get_bool and get_str treat wrong types and missing
 * keys. Failures to read a response quote the offending line, cut to at most 512 bytes on a
 * character boundary.
 */
#include "pyjson/normalise.h"

#include <gtest/gtest.h>

#include <string>

#include "json/utf8.h"
#include "json/write.h"
#include "python_env.h"

namespace nesko::pyjson {
namespace {

using testing::eval;
using testing::exec;

// One line per outcome: "success <json>", "retry <countdown|none> <error>" or
// "failure <retryable|final> <error>", the error as type|message|traceback|origin.
std::string describe(const Outcome& o) {
  // Joins the four error fields with '|', so an empty field shows as adjacent bars. For example,
  // "SerializationError|msg||worker" has an empty traceback.
  auto err = [](const envelope::ErrorJson& e) { return e.type + "|" + e.message + "|" + e.traceback + "|" + e.origin; };
  if (const auto* s = o.if_success()) return "success " + json::to_string(s->value);
  if (const auto* r = o.if_retry()) {
    // buf keeps "none" unless a countdown is present, and %g prints 1.5 as "1.5" and 3.0 as "3".
    char buf[64] = "none";
    if (r->countdown) std::snprintf(buf, sizeof buf, "%g", *r->countdown);
    return std::string("retry ") + buf + " " + err(r->error);
  }
  // Any outcome that is neither a success nor a retry is read as a failure.
  const auto* f = o.if_failure();
  return std::string("failure ") + (f->retryable ? "retryable " : "final ") + err(f->error);
}

struct Case {
  const char* input;
  const char* expected;
};

// ---------------------------------------------------------------- outcome_from_py

class FromPy : public ::testing::TestWithParam<Case> {};

TEST_P(FromPy, Normalises) {
  // E is a well-formed error dict reused by the table. Raising makes every item lookup throw, to
  // show that lookup errors are absorbed into a default failure.
  exec(
      "E = {'type': 'ValueError', 'message': 'bad', 'traceback': 'tb', 'origin': 'task'}\n"
      "class Raising:\n"
      "    def __getitem__(self, key):\n"
      "        raise RuntimeError('no items here')\n");
  PyRef d = eval(GetParam().input);
  ASSERT_TRUE(d);
  EXPECT_EQ(describe(outcome_from_py(d.get())), GetParam().expected);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// Success needs ok to be exactly True, and a missing result becomes null. An unserialisable result
// gives a final SerializationError from the worker. Retry needs retry to be exactly True, and
// countdown accepts int, float or a numeric string, otherwise none. Only retryable False makes a
// failure final, though a SerializationError defaults to final unless retryable is True. An error
// dict with an empty type, or one that is not a dict, falls back to UnknownError. Non-string error
// fields read as empty.
INSTANTIATE_TEST_SUITE_P(
    Table, FromPy,
    ::testing::Values(
        Case{"{'ok': True, 'result': {'b': [1, 2.5], 'a': None}}", "success {\"a\":null,\"b\":[1,2.5]}"},
        Case{"{'ok': True}", "success null"},
        Case{"{'ok': True, 'result': 2**63}", "success 9223372036854775808"},
        Case{"{'ok': True, 'result': float('nan')}",
             "failure final SerializationError|task result is not JSON serializable: Out of range float values are "
             "not JSON compliant||worker"},
        Case{"{'ok': True, 'result': {1, 2}}",
             "failure final SerializationError|task result is not JSON serializable: Object of type set is not JSON "
             "serializable||worker"},
        Case{"{'ok': True, 'result': 2**64}",
             "failure final SerializationError|task result is not JSON serializable: integer is outside the range "
             "JSON can represent||worker"},
        Case{"{'ok': 1, 'result': 5}", "failure retryable UnknownError|executor reported failure without error||worker"},
        Case{"{'ok': False, 'retry': True, 'countdown': 1.5, 'error': E}", "retry 1.5 ValueError|bad|tb|task"},
        Case{"{'ok': False, 'retry': True, 'countdown': None, 'error': E}", "retry none ValueError|bad|tb|task"},
        Case{"{'ok': False, 'retry': True, 'countdown': 3, 'error': E}", "retry 3 ValueError|bad|tb|task"},
        Case{"{'ok': False, 'retry': True, 'countdown': '2', 'error': E}", "retry 2 ValueError|bad|tb|task"},
        Case{"{'ok': False, 'retry': True, 'countdown': 'soon', 'error': E}", "retry none ValueError|bad|tb|task"},
        Case{"{'ok': False, 'retry': True, 'error': E}", "retry none ValueError|bad|tb|task"},
        Case{"{'ok': False, 'retry': True}", "retry none UnknownError|executor reported failure without error||worker"},
        Case{"{'ok': False, 'retry': 1, 'error': E}", "failure retryable ValueError|bad|tb|task"},
        Case{"{'ok': False, 'retryable': False, 'error': E}", "failure final ValueError|bad|tb|task"},
        Case{"{'ok': False, 'retryable': True, 'error': E}", "failure retryable ValueError|bad|tb|task"},
        Case{"{'ok': False, 'error': E}", "failure retryable ValueError|bad|tb|task"},
        Case{"{'ok': False, 'retryable': 0, 'error': E}", "failure retryable ValueError|bad|tb|task"},
        Case{"{'ok': False, 'error': dict(E, type='SerializationError')}",
             "failure final SerializationError|bad|tb|task"},
        Case{"{'ok': False, 'retryable': 'no', 'error': dict(E, type='SerializationError')}",
             "failure final SerializationError|bad|tb|task"},
        Case{"{'ok': False, 'retryable': True, 'error': dict(E, type='SerializationError')}",
             "failure retryable SerializationError|bad|tb|task"},
        Case{"{'ok': False, 'error': dict(E, type='')}",
             "failure retryable UnknownError|executor reported failure without error||worker"},
        Case{"{'ok': False, 'error': {'type': 'X', 'message': 5}}", "failure retryable X|||"},
        Case{"{'ok': False, 'error': 'oops'}",
             "failure retryable UnknownError|executor reported failure without error||worker"},
        Case{"{'ok': False}", "failure retryable UnknownError|executor reported failure without error||worker"},
        Case{"None", "failure retryable UnknownError|executor reported failure without error||worker"},
        Case{"Raising()", "failure retryable UnknownError|executor reported failure without error||worker"},
        Case{"{'ok': True, 'result': '\\ud800'}",
             "failure final SerializationError|task result is not JSON serializable: string is not valid UTF-8 "
             "(lone surrogate?)||worker"}));

TEST(ItemReaders, ReadOnlyExactTypes) {
  // 'one' holds 1, which equals True but is not the True object, and 'sub' holds an instance of a
  // str subclass.
  exec("R = {'t': True, 'one': 1, 'f': False, 's': 'text', 'n': None, 'sub': type('S', (str,), {})('x')}");
  PyRef d = eval("R");
  EXPECT_TRUE(get_bool(d.get(), "t"));
  // get_bool is true only for the True object itself, so 1 reads as false.
  EXPECT_FALSE(get_bool(d.get(), "one"));
  EXPECT_FALSE(get_bool(d.get(), "f"));
  EXPECT_FALSE(get_bool(d.get(), "missing"));
  EXPECT_EQ(get_str(d.get(), "s"), "text");
  // get_str accepts str subclasses but gives empty text for None or a missing key.
  EXPECT_EQ(get_str(d.get(), "sub"), "x");
  EXPECT_EQ(get_str(d.get(), "n"), "");
  EXPECT_EQ(get_str(d.get(), "missing"), "");
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// ---------------------------------------------------------------- outcome_from_response

class FromResponse : public ::testing::TestWithParam<Case> {};

TEST_P(FromResponse, Normalises) {
  EXPECT_EQ(describe(outcome_from_response(GetParam().input)), GetParam().expected);
}

// These error objects are spliced into the raw-string cases through adjacent-literal
// concatenation.
#define ERR_VALUE R"({"type":"ValueError","message":"bad","traceback":"tb","origin":"task"})"
#define ERR_SER R"({"type":"SerializationError","message":"bad","traceback":"","origin":"worker"})"
#define ERR_RETRY R"({"type":"Retry","message":"later","traceback":"tb","origin":"task"})"

// Number text is kept verbatim, as with 1.50 and 1e3, while keys are sorted. A missing or null
// retryable counts as retryable, and SerializationError defaults to final. An error of type Retry
// turns the outcome into a retry even without "retry":true and ignores retryable. Wrong member
// types become a retryable WorkerShimError that names the member and quotes the whole line.
INSTANTIATE_TEST_SUITE_P(
    Table, FromResponse,
    ::testing::Values(
        Case{R"({"id":"x.1","ok":true,"result":{"b":1,"a":[1.50,1e3]}})", R"(success {"a":[1.50,1e3],"b":1})"},
        Case{R"({"ok":true})", "success null"}, Case{R"({"ok":true,"result":null})", "success null"},
        Case{R"({"ok":false,"error":)" ERR_VALUE R"(,"retryable":false})", "failure final ValueError|bad|tb|task"},
        Case{R"({"ok":false,"error":)" ERR_VALUE "}", "failure retryable ValueError|bad|tb|task"},
        Case{R"({"ok":false,"error":)" ERR_VALUE R"(,"retryable":null})", "failure retryable ValueError|bad|tb|task"},
        Case{R"({"ok":false,"error":)" ERR_SER "}", "failure final SerializationError|bad||worker"},
        Case{R"({"ok":false,"error":)" ERR_SER R"(,"retryable":true})",
             "failure retryable SerializationError|bad||worker"},
        Case{R"({"ok":false,"error":)" ERR_RETRY R"(,"countdown":2.5})", "retry 2.5 Retry|later|tb|task"},
        Case{R"({"ok":false,"error":)" ERR_RETRY R"(,"retryable":false})", "retry none Retry|later|tb|task"},
        Case{R"({"ok":false,"retry":true,"error":)" ERR_VALUE R"(,"countdown":0})", "retry 0 ValueError|bad|tb|task"},
        Case{R"({"ok":false,"retry":true,"countdown":null})", "retry none UnknownError|executor reported failure without error||worker"},
        Case{R"({"ok":false})", "failure retryable UnknownError|executor reported failure without error||worker"},
        Case{R"({"ok":false,"error":null,"retry":false})",
             "failure retryable UnknownError|executor reported failure without error||worker"},
        Case{R"({"ok":false,"error":{"type":"KeyError","message":"k"}})", "failure retryable KeyError|k||"},
        Case{R"({"result":1})",
             R"(failure retryable WorkerShimError|unparseable executor response (missing member "ok"): {"result":1}||worker)"},
        Case{R"({"ok":"yes"})",
             R"(failure retryable WorkerShimError|unparseable executor response (member "ok" is not a boolean): {"ok":"yes"}||worker)"},
        Case{"[1]", "failure retryable WorkerShimError|unparseable executor response (response is not a JSON object): "
                    "[1]||worker"},
        Case{R"({"ok":false,"retry":"yes"})",
             R"(failure retryable WorkerShimError|unparseable executor response (member "retry" is not a boolean): {"ok":false,"retry":"yes"}||worker)"},
        Case{R"({"ok":false,"countdown":"1"})",
             R"(failure retryable WorkerShimError|unparseable executor response (member "countdown" is not a number): {"ok":false,"countdown":"1"}||worker)"},
        Case{R"({"ok":false,"error":{"type":1}})",
             R"(failure retryable WorkerShimError|unparseable executor response (error member "type" is not a string): {"ok":false,"error":{"type":1}}||worker)"}));

// Text that does not parse still yields a retryable WorkerShimError. Only the message's prefix and
// the quoted line at its end are fixed, which leaves the parser's own wording in between.
TEST(FromResponseErrors, SyntaxErrorsNameTheParseFailure) {
  const Outcome o = outcome_from_response("not json");
  const auto* f = o.if_failure();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->retryable);
  EXPECT_EQ(f->error.type, "WorkerShimError");
  EXPECT_EQ(f->error.message.rfind("unparseable executor response (", 0), 0u);
  const std::string tail = "): not json";
  EXPECT_EQ(f->error.message.substr(f->error.message.size() - tail.size()), tail) << f->error.message;
}

TEST(FromResponseErrors, QuotesAtMost512BytesEndingOnACharacter) {
  // 'é' is two bytes; the line's byte 512 falls inside one.
  std::string line = "{\"ok\":5,\"x\":\"";
  while (line.size() < 700) line += "\xc3\xa9";
  line += "\"}";
  // A 13-byte ASCII head, two-byte pairs until the length reaches 701, then 2 closing bytes give
  // 703 bytes in total. Every é therefore starts at an odd offset.
  ASSERT_EQ(line.size() % 2, 1u);
  const Outcome o = outcome_from_response(line);
  const std::string& m = o.if_failure()->error.message;
  // The quoted line starts right after the first "): " in the message.
  const std::size_t start = m.find("): ") + 3;
  const std::string quoted = m.substr(start);
  // The é starting at offset 511 would be split by a 512-byte cut, so the quote drops back to 511
  // bytes and stays valid UTF-8.
  EXPECT_EQ(quoted.size(), 511u);
  EXPECT_TRUE(json::is_valid_utf8(quoted));
  EXPECT_EQ(line.compare(0, quoted.size(), quoted), 0);
}

}  // namespace
}  // namespace nesko::pyjson
