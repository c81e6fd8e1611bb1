// Parsing, the value model and compact output.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <string_view>

#include "json/parse.h"
#include "json/sax.h"
#include "json/utf8.h"
#include "json/value.h"
#include "json/write.h"

namespace nesko::json {
namespace {

using namespace std::string_literals;

// For example, nested_arrays(2, "1") is "[[1]]".
std::string nested_arrays(std::size_t levels, std::string_view inner) {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

struct RoundTrip {
  std::string in;
  std::string out;
};

// Names the case by its input, so test names stay readable and stable.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.in.substr(0, 60); }

class ParseAndWrite : public ::testing::TestWithParam<RoundTrip> {};

// The written text must equal out exactly, and parsing out again must give an equal value, so
// writing and reading agree.
TEST_P(ParseAndWrite, WritesCompactCanonicalText) {
  const RoundTrip& c = GetParam();
  Result<Value> v = parse(c.in);
  ASSERT_TRUE(v.ok()) << v.error().display();
  EXPECT_EQ(to_string(*v), c.out);
  // The output is itself a fixed point.
  Result<Value> again = parse(c.out);
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(*again, *v);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseAndWrite,
    ::testing::Values(
        // Numbers keep their exact digits.
        RoundTrip{"123456789012345678901234567890", "123456789012345678901234567890"},
        RoundTrip{"[1.50, 1e3, -0, 1E-7, 0.0, -12.5e+10]", "[1.50,1e3,-0,1E-7,0.0,-12.5e+10]"},
        RoundTrip{"18446744073709551616", "18446744073709551616"},
        // Layout: whitespace goes, literals stay.
        RoundTrip{" {\n\t\"a\" : [ true , false , null ] } \r\n", R"({"a":[true,false,null]})"},
        RoundTrip{"[]", "[]"},
        RoundTrip{"{}", "{}"},
        RoundTrip{R"({"a":{},"b":[[]]})", R"({"a":{},"b":[[]]})"},
        // Objects are ordered byte-wise by key; a later duplicate wins.
        RoundTrip{R"({"b":1,"a":2,"B":3})", R"({"B":3,"a":2,"b":1})"},
        RoundTrip{R"({"k":1,"j":0,"k":2})", R"({"j":0,"k":2})"},
        RoundTrip{R"({"k":1,"k":{"x":[1]},"k":3})", R"({"k":3})"},
        RoundTrip{"{\"\xC3\xA9\":1,\"z\":2,\"\":3}", "{\"\":3,\"z\":2,\"\xC3\xA9\":1}"},
        RoundTrip{R"([{"y":1,"x":2},{"d":[{"c":1,"b":2}]}])", R"([{"x":2,"y":1},{"d":[{"b":2,"c":1}]}])"},
        // Escapes: decoded on input, written in the standard short form.
        RoundTrip{R"("a\"b\\c\/d")", R"("a\"b\\c/d")"},
        RoundTrip{R"("\b\f\n\r\t\u0001\u001F\u007f")", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
        RoundTrip{R"("\u0000")", R"("\u0000")"},
        RoundTrip{R"("\u00e9\ud83d\ude00")", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
        RoundTrip{"\"\xE2\x82\xAC \xF4\x8F\xBF\xBF\"", "\"\xE2\x82\xAC \xF4\x8F\xBF\xBF\""}));

// Every text must fail. The cases cover trailing bytes after the one value (a NUL included),
// trailing commas, single quotes, leading zeros, bare dots, a plus sign, NaN, ill-formed UTF-8,
// unpaired or reversed surrogate escapes, raw control characters, missing separators and a cut-off
// literal.
TEST(Parse, RejectsWhatIsNotOneStrictJsonValue) {
  const std::string cases[] = {
      "",
      "   ",
      "{} x",
      "{}{}",
      "[1] ]",
      "{}\0"s,
      "{}\0{}"s,
      "[\"a\0b\"]"s,
      "[1,]",
      "{\"a\":1,}",
      "{'a':1}",
      "[01]",
      "-01",
      "[.5]",
      "[1.]",
      "[+1]",
      "[NaN]",
      "[Infinity]",
      "\"\xFF\"",
      "\"\xC0\xAF\"",          // overlong '/'
      "\"\xED\xA0\x80\"",      // an encoded surrogate
      "\"\xF4\x90\x80\x80\"",  // beyond U+10FFFF
      "\"\xE2\x82\"",          // truncated sequence
      R"("\ud800")",           // lone high surrogate
      R"("\udc00x")",          // lone low surrogate
      R"({"\udfff":1})",       // ... in a key
      R"("\ude00\ud83d")",     // a pair in the wrong order
      "\"tab\there\"",         // raw control character
      "[1 2]",
      "{\"a\" 1}",
      "tru",
  };
  for (const std::string& text : cases) {
    Result<Value> v = parse(text);
    EXPECT_FALSE(v.ok()) << "accepted: " << text;
  }
}

TEST(Parse, ErrorNamesTheOffset) {
  Result<Value> v = parse("[1,2,x]");
  ASSERT_FALSE(v.ok());
  // In "[1,2,x]" the bytes are '[' 0, '1' 1, ',' 2, '2' 3, ',' 4, 'x' 5, so the offset is 5. rfind
  // with position 0 tests that the message starts with the prefix.
  EXPECT_EQ(v.error().display().rfind("invalid JSON at offset 5: ", 0), 0u) << v.error().display();
}

TEST(Parse, NestingLimitIs128LevelsBelowTheTop) {
  // The top value is at depth 0: 128 arrays put the number at depth 128.
  EXPECT_TRUE(parse(nested_arrays(128, "1")).ok());
  // nested_arrays(129, "") has nothing at depth 129, so it passes. nested_arrays(129, "1") puts
  // the 1 at depth 129 and is refused.
  EXPECT_TRUE(parse(nested_arrays(129, "")).ok());  // the innermost, empty, is at depth 128
  Result<Value> deep = parse(nested_arrays(129, "1"));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().display().find("JSON nesting deeper than 128 levels"), std::string::npos);
  EXPECT_FALSE(parse(nested_arrays(130, "")).ok());
  EXPECT_FALSE(parse(nested_arrays(5000, "")).ok());

  std::string objects;
  // 129 nested objects put the final 1 at depth 129, so objects count against the same limit as
  // arrays.
  for (int i = 0; i < 129; ++i) objects += "{\"k\":";
  objects += "1" + std::string(129, '}');
  EXPECT_FALSE(parse(objects).ok());
}

TEST(Parse, DeepValueRoundTripsExactly) {
  // 127 arrays put the object at depth 127 and its members at 128, the deepest allowed. The keys
  // still come out sorted.
  Result<Value> v = parse(nested_arrays(127, R"({"b":1.0,"a":"x"})"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_string(*v), nested_arrays(127, R"({"a":"x","b":1.0})"));
  // One level more puts the object's members at depth 129.
  EXPECT_FALSE(parse(nested_arrays(128, R"({"b":1.0,"a":"x"})")).ok());
}

TEST(Object, FromMembersSortsStablyAndKeepsTheLastDuplicate) {
  std::vector<Object::Member> ms;
  ms.emplace_back("b", Value::from_u64(1));
  ms.emplace_back("a", Value::from_u64(2));
  ms.emplace_back("b", Value::from_u64(3));
  ms.emplace_back("\x7f", Value::from_u64(4));
  ms.emplace_back("\xC3\xA9", Value::from_u64(5));  // bytes compare unsigned: 0xC3 after 0x7f
  ms.emplace_back("a", Value::from_u64(6));
  // The sort is stable and the last duplicate wins, so "a" keeps 6 and "b" keeps 3. 0x7f sorts
  // before the é key, which starts at 0xC3.
  const Object o = Object::from_members(std::move(ms));
  EXPECT_EQ(to_string(Value(o)), "{\"a\":6,\"b\":3,\"\x7f\":4,\"\xC3\xA9\":5}");
  ASSERT_NE(o.find("b"), nullptr);
  EXPECT_EQ(*o.find("b"), Value::from_u64(3));
  EXPECT_EQ(o.find("c"), nullptr);
}

TEST(Object, LargeObjectsSortAndDeduplicateLikeSmallOnes) {
  // Past the small-object sort: shuffled keys, several duplicates.
  std::mt19937 rng(3);
  std::map<std::string, int> want;  // byte-wise order, last write wins
  std::string text = "{";
  for (int i = 0; i < 300; ++i) {
    const std::string key = "k" + std::to_string(rng() % 120);
    want[key] = i;
    text += (i ? ",\"" : "\"") + key + "\":" + std::to_string(i);
  }
  text += "}";
  std::string expected = "{";
  // The map builds the expected text with its keys in order, each holding the index of its last
  // write.
  for (const auto& [k, v] : want) expected += (expected.size() > 1 ? ",\"" : "\"") + k + "\":" + std::to_string(v);
  expected += "}";
  Result<Value> v = parse(text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_string(*v), expected);
}

TEST(Object, SetInsertsInOrderAndReplaces) {
  Object o;
  // "a" is set twice, and "m" is then replaced by a boolean. The output is sorted whatever the
  // insertion order.
  for (const char* k : {"m", "z", "a", "q", "a"}) o.set(k, Value::string(k));
  o.set("m", Value::boolean(true));
  EXPECT_EQ(to_string(Value(o)), R"({"a":"a","m":true,"q":"q","z":"z"})");
}

TEST(Value, NumbersCompareByText) {
  // Numbers compare by their stored text, so 1.0 and 1 differ. Integer constructors must produce
  // the same text the parser keeps.
  EXPECT_EQ(*parse("1.0"), Value::number("1.0"));
  EXPECT_FALSE(*parse("1.0") == *parse("1"));
  EXPECT_EQ(Value::from_i64(-9223372036854775807 - 1), Value::number("-9223372036854775808"));
  EXPECT_EQ(Value::from_u64(18446744073709551615u), Value::number("18446744073709551615"));
}

TEST(ValueDeathTest, NumberFromNonNumberTextIsAProgramFault) {
  // The test expects number() to abort the process with this message for text outside the number
  // grammar.
  EXPECT_DEATH(Value::number("1.2.3"), "not a JSON number text");
}

struct Escape {
  std::string in;
  std::string out;
};

TEST(Writer, EscapesAndRepairsStrings) {
  // Replacements follow maximal ill-formed subparts. A truncated valid prefix (E2 82 or F0 9F 98)
  // is one subpart. ED cannot be followed by A0, so ED, A0 and 80 are three subparts. C0 never
  // starts a sequence, so C0 AF is two.
  const Escape cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x01\x1f\x7f"s, "\"\\u0001\\u001f\x7f\""},
      {"a\0b"s, R"("a\u0000b")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      // Ill-formed UTF-8: one U+FFFD per maximal ill-formed subpart.
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {"\xE2\x82z", "\"\xEF\xBF\xBDz\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
      {"\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Escape& c : cases) {
    std::string out;
    append_string(out, c.in);
    EXPECT_EQ(out, c.out) << "input: " << c.in;
    // Whatever bytes go in, the written string must parse as JSON.
    EXPECT_TRUE(parse(out).ok()) << out;
  }
}

TEST(Writer, SeparatesMembersAndElementsInCallOrder) {
  // The Writer appends after existing text, and adds commas from the order of calls. Keys keep
  // call order ("z" before "a"). Non-finite doubles become null, and number_text is written
  // verbatim.
  std::string out = "prefix:";
  Writer w(out);
  w.begin_object();
  w.key("z"); w.u64(18446744073709551615u);
  w.key("a"); w.begin_array();
  w.i64(-5); w.f64(2.0); w.f64(std::numeric_limits<double>::quiet_NaN());
  w.begin_object(); w.end_object();
  w.begin_array(); w.end_array();
  w.string("s");
  w.end_array();
  w.key("m"); w.begin_object(); w.key("k"); w.boolean(false); w.end_object();
  w.key("n"); w.f64(-std::numeric_limits<double>::infinity());
  w.key("t"); w.number_text("1.50");
  w.end_object();
  EXPECT_EQ(out, R"(prefix:{"z":18446744073709551615,"a":[-5,2.0,null,{},[],"s"],"m":{"k":false},"n":null,"t":1.50})");
}

TEST(Utf8, RepairAndPrefix) {
  EXPECT_EQ(to_valid_utf8("web-7"), "web-7");
  // FF and FE can never appear in UTF-8, so each becomes its own U+FFFD.
  EXPECT_EQ(to_valid_utf8("w\xFF\xFE" "b"), "w\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));

  const std::string s = "ab\xC3\xA9\xF0\x9F\x98\x80";  // a b é 😀: 2 + 2 + 4 bytes
  const std::pair<std::size_t, std::string_view> cases[] = {
      {0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab\xC3\xA9"}, {5, "ab\xC3\xA9"},
      {7, "ab\xC3\xA9"}, {8, s}, {100, s},
  };
  // The result is the longest prefix of at most max bytes that does not split a character. For
  // example, 3 would cut é, leaving "ab", and 7 would cut the emoji, leaving 4 bytes. A text
  // received only up to max must give the same result.
  for (const auto& [max, want] : cases) {
    EXPECT_EQ(utf8_prefix(s, max), want) << max;
    // The same text received only up to `max`: a cut tail goes.
    EXPECT_EQ(utf8_without_cut_tail(std::string_view(s).substr(0, std::min(max, s.size()))), want) << max;
  }
}

// The builder can take over mid-document, the way the envelope reader uses it.
struct MemberCollector {
  // Handles parse events: it skips the top object's own start, end and keys, and builds each
  // member's value separately with the ValueBuilder.
  ValueBuilder builder;
  std::vector<Value> values;
  // depth counts the open containers, the top object included; building is set while the builder
  // holds a container that is still open.
  int depth = 0;
  bool building = false;
  template <class F>
  bool fwd(F f) {
    // A false return from the builder stops the parse. Once the builder is complete, its value is
    // taken and a new member can start.
    if (!f(builder)) return false;
    if (builder.complete()) {
      values.push_back(builder.take());
      building = false;
    }
    return true;
  }
  bool on_null() { return fwd([](ValueBuilder& b) { return b.on_null(); }); }
  bool on_bool(bool v) { return fwd([v](ValueBuilder& b) { return b.on_bool(v); }); }
  bool on_number(std::string_view t) { return fwd([t](ValueBuilder& b) { return b.on_number(t); }); }
  bool on_string(std::string_view s) { return fwd([s](ValueBuilder& b) { return b.on_string(s); }); }
  bool on_key(std::string_view k) {
    // Keys of the top object are dropped; keys inside a member's value go to the builder.
    return building ? fwd([k](ValueBuilder& b) { return b.on_key(k); }) : true;
  }
  bool on_start_object() {
    // The top object itself, at depth 0, is not passed to the builder.
    if (depth++ == 0) return true;
    building = true;
    return fwd([](ValueBuilder& b) { return b.on_start_object(); });
  }
  bool on_end_object(std::size_t n) {
    // Closing the top object returns depth to 0 and is not passed on either.
    if (--depth == 0) return true;
    return fwd([n](ValueBuilder& b) { return b.on_end_object(n); });
  }
  bool on_start_array() {
    ++depth;
    building = true;
    return fwd([](ValueBuilder& b) { return b.on_start_array(); });
  }
  bool on_end_array(std::size_t n) {
    --depth;
    return fwd([n](ValueBuilder& b) { return b.on_end_array(n); });
  }
  std::string_view stop_reason() const { return builder.stop_reason(); }
};

TEST(ValueBuilder, BuildsEachMemberValueSeparately) {
  MemberCollector c;
  // The three members a, b and c must give three separate values. Scalar members complete on their
  // single event, and nested keys come out sorted.
  ASSERT_TRUE(parse_events(R"({"a":[1,{"y":2,"x":[]}],"b":"s","c":{"k":null}})", c).ok());
  ASSERT_EQ(c.values.size(), 3u);
  EXPECT_EQ(to_string(c.values[0]), R"([1,{"x":[],"y":2}])");
  EXPECT_EQ(to_string(c.values[1]), R"("s")");
  EXPECT_EQ(to_string(c.values[2]), R"({"k":null})");
}

}  // namespace
}  // namespace nesko::json
