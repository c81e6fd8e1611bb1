// Envelope parsing and serialisation.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

#include "envelope/envelope.h"
#include "json/parse.h"
#include "json/write.h"

namespace nesko::envelope {
namespace {

// The valid id that envelope_with, defaults_text and the cases all spell out.
constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";

// `members` go after the required id and task.
std::string envelope_with(std::string_view members) {
  std::string s = R"({"id":"0123456789abcdef0123456789abcdef","task":"t")";
  // The comma is added only when there are members, so an empty argument still gives valid JSON.
  if (!members.empty()) s.append(",").append(members);
  return s.append("}");
}

// The defaults, as written, between the given head and tail.
std::string defaults_text(std::string_view extra_tail = "") {
  // The exact text serialise_envelope writes for an envelope holding only id "t"-task defaults, in
  // the writer's fixed member order. A tail must start with a comma, since it is spliced in after
  // expires_at and before the closing brace.
  return std::string(
             R"({"v":1,"id":"0123456789abcdef0123456789abcdef","task":"t","args":null,"kwargs":null,)"
             R"("queue":"default","kind":"io","retries":0,"max_retries":3,"backoff_base_ms":500,)"
             R"("backoff_factor":2.0,"backoff_max_ms":60000,"jitter":true,"timeout_ms":300000,)"
             R"("soft_timeout_ms":null,"idempotency_key":null,"store_result":true,"enqueued_at":0,)"
             R"("not_before":null,"expires_at":null)") +
         std::string(extra_tail) + "}";
}

TEST(Envelope, MinimalEnvelopeTakesTheDefaults) {
  // Every member absent from the input is filled with its default, and the writer emits all of
  // them, nulls included.
  Result<Envelope> env = parse_envelope(R"({"id":"0123456789abcdef0123456789abcdef","task":"t"})");
  ASSERT_TRUE(env.ok()) << env.error().display();
  EXPECT_EQ(serialise_envelope(*env), defaults_text());
  // A full literal, so a wrong default in defaults_text cannot hide behind the helper agreeing
  // with itself.
  EXPECT_EQ(
      serialise_envelope(*env),
      R"({"v":1,"id":"0123456789abcdef0123456789abcdef","task":"t","args":null,"kwargs":null,"queue":"default","kind":"io","retries":0,"max_retries":3,"backoff_base_ms":500,"backoff_factor":2.0,"backoff_max_ms":60000,"jitter":true,"timeout_ms":300000,"soft_timeout_ms":null,"idempotency_key":null,"store_result":true,"enqueued_at":0,"not_before":null,"expires_at":null})");
}

TEST(Envelope, EveryMemberIsReadAndWrittenBackInTheFixedOrder) {
  const std::string in =
      R"({"zz":[1],"expires_at":1700000005000,"not_before":1700000000.25,"enqueued_at":1700000000000,)"
      R"("store_result":false,"idempotency_key":"order-\u00e9\n","soft_timeout_ms":250,)"
      R"("timeout_ms":5000,"jitter":false,"backoff_max_ms":18446744073709551615,"backoff_factor":1.5,)"
      R"("backoff_base_ms":10,"max_retries":4294967295,"retries":7,"kind":"cpu","queue":"emails",)"
      R"("kwargs":{"to":"x@y","cc":null},"args":[123456789012345678901234567890,1.50,1e3,-0,"s"],)"
      R"("task":"send","id":"0123456789abcdef0123456789abcdef","v":0,"aa":{}})";
  Result<Envelope> env = parse_envelope(in);
  ASSERT_TRUE(env.ok()) << env.error().display();
  EXPECT_EQ(env->v, 0u);
  EXPECT_EQ(env->retries, 7u);
  EXPECT_EQ(env->max_retries, 4294967295u);
  EXPECT_EQ(env->backoff_max_ms, 18446744073709551615u);
  EXPECT_EQ(env->soft_timeout_ms, 250u);
  EXPECT_EQ(env->idempotency_key, "order-\xC3\xA9\n");
  EXPECT_EQ(env->not_before, 1700000000.25);
  EXPECT_EQ(env->expires_at, 1700000005000u);
  // Known members come first in the fixed order and unknown ones last in key order (aa before zz).
  // Keys inside kwargs are sorted too (cc before to).
  const std::string want =
      R"({"v":0,"id":"0123456789abcdef0123456789abcdef","task":"send",)"
      R"("args":[123456789012345678901234567890,1.50,1e3,-0,"s"],"kwargs":{"cc":null,"to":"x@y"},)"
      R"("queue":"emails","kind":"cpu","retries":7,"max_retries":4294967295,"backoff_base_ms":10,)"
      R"("backoff_factor":1.5,"backoff_max_ms":18446744073709551615,"jitter":false,"timeout_ms":5000,)"
      R"("soft_timeout_ms":250,"idempotency_key":"order-)"
      "\xC3\xA9"
      R"(\n","store_result":false,"enqueued_at":1700000000000,"not_before":1700000000.25,)"
      R"("expires_at":1700000005000,"aa":{},"zz":[1]})";
  const std::string out = serialise_envelope(*env);
  EXPECT_EQ(out, want);
  // Serialising is a fixed point.
  Result<Envelope> again = parse_envelope(out);
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(serialise_envelope(*again), out);
}

TEST(Envelope, UnknownMembersGoLastInKeyOrderAndALaterDuplicateWins) {
  // The unknown member m appears twice and the later object replaces the earlier one. Its keys are
  // then written sorted, so b and a come out as a then b.
  Result<Envelope> env = parse_envelope(envelope_with(R"("zz":[1],"aa":{},"m":1,"m":{"b":2,"a":1})"));
  ASSERT_TRUE(env.ok()) << env.error().display();
  EXPECT_EQ(serialise_envelope(*env), defaults_text(R"(,"aa":{},"m":{"a":1,"b":2},"zz":[1])"));
}

struct Accepted {
  std::string members;
  // It includes the following comma or brace, so the check also pins the member's position in the
  // fixed order.
  std::string written;  // the defaults text with this replacement, or the same member
};

// Names the case by its members, so test names stay readable and stable.
void PrintTo(const Accepted& c, std::ostream* os) { *os << c.members; }

class AcceptedMember : public ::testing::TestWithParam<Accepted> {};

// Each case is parsed, serialised, searched for its expected text, then parsed again, so each
// accepted value also writes back as parseable text.
TEST_P(AcceptedMember, IsReadAndWrittenBack) {
  const Accepted& c = GetParam();
  Result<Envelope> env = parse_envelope(envelope_with(c.members));
  ASSERT_TRUE(env.ok()) << c.members << ": " << env.error().display();
  const std::string out = serialise_envelope(*env);
  EXPECT_NE(out.find(c.written), std::string::npos) << out;
  EXPECT_TRUE(parse_envelope(out).ok()) << out;
}

// Timeouts above 86400000 are clamped to it, soft timeouts included. An integer backoff_factor is
// written as 3.0, and doubles beyond their range clamp to the largest finite value while underflow
// becomes 0.0. Version 2, timeout 0 and wrongly shaped args are kept here, since dispatch rejects
// them later. Keys differing only in case from members, such as V and Id, are unknown members.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptedMember,
    ::testing::Values(
        Accepted{R"("soft_timeout_ms":null)", R"("soft_timeout_ms":null)"},
        Accepted{R"("timeout_ms":90000000)", R"("timeout_ms":86400000,)"},
        Accepted{R"("timeout_ms":86400000)", R"("timeout_ms":86400000,)"},
        Accepted{R"("timeout_ms":18446744073709551615)", R"("timeout_ms":86400000,)"},
        Accepted{R"("soft_timeout_ms":18446744073709551615)", R"("soft_timeout_ms":86400000,)"},
        Accepted{R"("timeout_ms":0)", R"("timeout_ms":0,)"},  // rejected later, by dispatch
        Accepted{R"("v":0)", R"({"v":0,)"},
        Accepted{R"("v":2)", R"({"v":2,)"},  // rejected later, by dispatch
        Accepted{R"("v":4294967295)", R"({"v":4294967295,)"},
        Accepted{R"("retries":-0)", R"("retries":0,)"},
        Accepted{R"("backoff_factor":3)", R"("backoff_factor":3.0,)"},
        Accepted{R"("backoff_factor":-1e-7)", R"("backoff_factor":-1e-07,)"},
        Accepted{R"("backoff_factor":0.1)", R"("backoff_factor":0.1,)"},
        // Beyond the double range: kept finite so that it writes back as a number.
        Accepted{R"("backoff_factor":10e308)", R"("backoff_factor":1.7976931348623157e+308,)"},
        Accepted{R"("not_before":-10e308)", R"("not_before":-1.7976931348623157e+308,)"},
        Accepted{R"("not_before":1e-400)", R"("not_before":0.0,)"},
        Accepted{R"("not_before":null)", R"("not_before":null,)"},
        Accepted{R"("expires_at":null)", R"("expires_at":null})"},
        Accepted{R"("idempotency_key":null)", R"("idempotency_key":null,)"},
        Accepted{R"("idempotency_key":"")", R"("idempotency_key":"",)"},
        Accepted{R"("args":null,"kwargs":null)", R"("args":null,"kwargs":null,)"},
        // Shapes are checked later, by dispatch: the parser keeps any value.
        Accepted{R"("args":{"a":1},"kwargs":[true])", R"("args":{"a":1},"kwargs":[true],)"},
        Accepted{R"("args":"x","kwargs":7.0)", R"("args":"x","kwargs":7.0,)"},
        Accepted{R"("kind":"anything","queue":"")", R"("queue":"","kind":"anything",)"},
        Accepted{R"("V":"x","Id":1)", R"("Id":1,"V":"x"})"}));

// The parser only requires id and task to be strings. The id's form and an empty task are judged
// by validate.
TEST(Envelope, IdAndTaskContentIsLeftToDispatch) {
  Result<Envelope> env = parse_envelope(R"({"task":"","id":"NOT-A-TASK-ID"})");
  ASSERT_TRUE(env.ok()) << env.error().display();
  EXPECT_EQ(env->id, "NOT-A-TASK-ID");
  EXPECT_EQ(env->task, "");
}

// Integer members take only plain integer text, so 1.0 and 1e3 are refused, as are negatives. v
// and max_retries must fit 32 bits and backoff_base_ms 64 bits. Named members may not repeat even
// with equal values, unlike unknown ones. Trailing text, a second object, a trailing NUL, an
// invalid UTF-8 byte and a trailing comma all fail.
TEST(Envelope, RejectsWrongTypesRangesDuplicatesAndMissingMembers) {
  const std::string cases[] = {
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t","retries":-1})",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t","timeout_ms":1.5})",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t","timeout_ms":1.0})",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t","timeout_ms":1e3})",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t","timeout_ms":"5"})",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t","timeout_ms":null})",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t","jitter":"yes"})",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t","jitter":1})",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t","store_result":null})",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t","v":4294967296})",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t","max_retries":4294967296})",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t","backoff_base_ms":18446744073709551616})",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t","enqueued_at":-5})",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t","expires_at":-1})",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t","soft_timeout_ms":[]})",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t","backoff_factor":null})",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t","backoff_factor":"2"})",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t","not_before":true})",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t","idempotency_key":5})",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t","queue":null})",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t","kind":{}})",
      R"({"id":null,"task":"t"})",
      R"({"id":"0123456789abcdef0123456789abcdef","task":7})",
      R"({"id":"0123456789abcdef0123456789abcdef","task":["t"]})",
      // Missing required members.
      R"({"id":"0123456789abcdef0123456789abcdef"})",
      R"({"task":"t"})",
      R"({})",
      // A named member twice, whatever the values.
      R"({"id":"0123456789abcdef0123456789abcdef","id":"0123456789abcdef0123456789abcdef","task":"t"})",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t","args":[],"args":[]})",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t","soft_timeout_ms":null,"soft_timeout_ms":null})",
      // Not one JSON object.
      R"([{"id":"0123456789abcdef0123456789abcdef","task":"t"}])",
      R"("id")",
      R"(null)",
      R"(7)",
      "",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t"} x)",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t"}{})",
      std::string(R"({"id":"0123456789abcdef0123456789abcdef","task":"t"})") + '\0',
      "{\"id\":\"0123456789abcdef0123456789abcdef\",\"task\":\"t\xFF\"}",
      R"({"id":"0123456789abcdef0123456789abcdef","task":"t","args":[1,]})",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(parse_envelope(text).ok()) << "accepted: " << text;
  }
}

// Depth is measured from the member's own value, not from the envelope: 128 nested arrays inside
// args pass, and 129 fail.
TEST(Envelope, NestingIsCountedFromEachMemberValue) {
  // args may nest as deep as the Python conversion accepts (depth 128 below
  // the args value itself), no deeper.
  auto with_args = [](std::size_t levels) {
    // Wraps the number 1 in the given count of nested arrays.
    return envelope_with(R"("args":)" + std::string(levels, '[') + "1" + std::string(levels, ']'));
  };
  EXPECT_TRUE(parse_envelope(with_args(128)).ok());
  EXPECT_FALSE(parse_envelope(with_args(129)).ok());
}

// Only top-level keys are envelope members, so id, task, args and retries nested in values neither
// fill nor collide with the real ones.
TEST(Envelope, NamesInsideValuesAreNotMembers) {
  // "id" and "args" inside args, kwargs or an unknown member are plain keys.
  Result<Envelope> env = parse_envelope(
      envelope_with(R"("args":[{"id":1,"task":2}],"kwargs":{"args":{"id":[]}},"x":{"retries":"a"})"));
  ASSERT_TRUE(env.ok()) << env.error().display();
  EXPECT_EQ(json::to_string(env->args), R"([{"id":1,"task":2}])");
  EXPECT_EQ(json::to_string(env->kwargs), R"({"args":{"id":[]}})");
  EXPECT_EQ(env->retries, 0u);
  EXPECT_EQ(env->id, kId);
}

TEST(Envelope, WriterNeverEmitsUnparseableText) {
  // Values set by code rather than parsed: ill-formed UTF-8, control
  // characters and non-finite doubles still give an envelope that parses.
  Envelope env;
  env.id = std::string(kId);
  env.task = "t\xFF\x01";
  env.backoff_factor = std::numeric_limits<double>::quiet_NaN();
  env.not_before = std::numeric_limits<double>::infinity();
  env.extra.set("k\"", json::Value::string("\n"));
  const std::string out = serialise_envelope(env);
  EXPECT_NE(out.find(R"("task":"t)" "\xEF\xBF\xBD" R"(\u0001")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("backoff_factor":null)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("k\"":"\n")"), std::string::npos) << out;
  EXPECT_TRUE(json::parse(out).ok()) << out;
}

// Random corruptions of a full envelope: whatever parses must serialise to
// text that parses again to the same serialisation.
TEST(Envelope, MutatedInputsNeverBreakTheRoundTrip) {
  // Covers every value kind and several optional members, so edits land in nested values, numbers,
  // strings and unknown members alike.
  const std::string base =
      R"({"v":1,"id":"0123456789abcdef0123456789abcdef","task":"t","args":[1,2.5,"x",{"b":[null]}],)"
      R"("kwargs":{"k":-3},"retries":2,"soft_timeout_ms":9,"not_before":1.5,"idempotency_key":"i","zz":{}})";
  // Structural characters, digits, number signs, an escape start, a two-byte UTF-8 character and
  // the letters of the literals, so edits often still give JSON.
  const std::string alphabet = "{}[]\",:0123456789.eE-+ \\u\xC3\xA9nulltruefalse";
  // A fixed seed makes each run apply the same edits, so a failure repeats.
  std::mt19937 rng(7);
  std::size_t parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    // The emptiness check matters because erasing can empty the string, and taking a position
    // modulo zero would be undefined.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t at = rng() % s.size();
      // Replace one character, erase one to four, or insert one.
      switch (rng() % 3) {
        case 0: s[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: s.erase(at, 1 + rng() % 4); break;
        default: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
    }
    Result<Envelope> env = parse_envelope(s);
    // Texts that fail to parse are skipped; only accepted ones must round-trip.
    if (!env.ok()) continue;
    ++parsed;
    const std::string out = serialise_envelope(*env);
    Result<Envelope> again = parse_envelope(out);
    ASSERT_TRUE(again.ok()) << s << " -> " << out;
    ASSERT_EQ(serialise_envelope(*again), out) << s;
  }
  // Guards against edits so destructive that the round-trip checks would never run.
  EXPECT_GT(parsed, 100u);  // the corpus exercised the success path too
}

TEST(TaskId, ThirtyTwoLowerCaseHexDigits) {
  // Lower-case hex digits only, exactly 32 of them; upper case, 31 or 33 digits, a non-hex letter,
  // a dash and the empty string all fail.
  EXPECT_TRUE(is_task_id(kId));
  EXPECT_TRUE(is_task_id("ffffffffffffffffffffffffffffffff"));
  for (const char* bad : {"0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcde",
                          "0123456789abcdef0123456789abcdef0", "0123456789abcdeg0123456789abcdef",
                          "0123456789abcdef-123456789abcdef", ""}) {
    EXPECT_FALSE(is_task_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace nesko::envelope
