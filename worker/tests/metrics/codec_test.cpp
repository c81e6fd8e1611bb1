/*
 * Tests the JSON report codec: encode turns a Snapshot into a wire string, and decode parses one
 * back into a result holding either the snapshot or an error whose display text starts with
 * "metrics report: ". varied() extends the shared golden snapshot with awkward values, so the
 * round-trip and truncation checks cover signed zero, extreme magnitudes, odd label bytes and an
 * empty family. The small string builders below assemble hand-made reports, each differing from a
 * valid report in one place. The caps test then feeds inputs that sit exactly at each limit, which
 * shows that each refusal comes from the limit itself.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "families.h"
#include "metrics/exposition.h"
#include "metrics/snapshot.h"

namespace nesko::metrics {
namespace {

using testing::counter;
using testing::gauge;
using testing::golden;
using testing::histogram;

// Starts from the four golden families, so the families pushed here sit at indexes 4 to 7;
// RoundTrip reads index 4.
Snapshot varied() {
  Snapshot s = golden();
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // A label value holding a tab, a control byte and a three-byte UTF-8 sequence, and a sample of
  // -0.0 whose sign the round trip must keep.
  s.push_back(gauge("nesko_rss_bytes", {{{{"kind", "\t\x01\xe2\x82\xac"}}, 123456789.5}, {{}, -0.0}},
                    Merge::per_process));
  // Values near both ends of the double range; 1e-300 and 1.5e300 must come back equal after
  // passing through text.
  s.push_back(gauge("nesko_stream_length", {{{{"queue", "q"}}, 1e-300}, {{{"queue", "r"}}, 1.5e300}}, Merge::latest));
  // Three ascending bounds, one of them negative, take four counts, the last for +Inf; one count
  // is the largest uint64, which must survive the round trip exactly.
  s.push_back(histogram("nesko_sizes_bytes", {{{}, {-1, 0, 1e9}, {0, max, 1, 2}, 0.1}}, Merge::per_process));
  // A family with no samples still has to survive encoding and decoding.
  s.push_back(gauge("nesko_empty", {}, Merge::latest));
  return s;
}

TEST(Codec, RoundTrip) {
  const Snapshot original = varied();
  const std::string wire = encode(original);
  auto decoded = decode(wire);
  ASSERT_TRUE(decoded.ok()) << decoded.error().display() << "\n" << wire;
  EXPECT_EQ(*decoded, original) << render(*decoded);
  // Re-encoding the decoded snapshot must give the same bytes, so the encoding of a given snapshot
  // is stable.
  EXPECT_EQ(encode(*decoded), wire);
  // Equality alone cannot see the sign of zero, since -0.0 == 0.0; hence the signbit check on the
  // rss family's second sample.
  EXPECT_TRUE(std::signbit((*decoded)[4].samples[1].value)) << "-0 stays -0";
}

TEST(Codec, NonFiniteValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const Snapshot original = {gauge("g", {{{}, inf}, {{{"k", "b"}}, -inf}, {{{"k", "c"}}, std::nan("")}}),
                             histogram("h", {{{}, {1}, {0, 1}, inf}})};
  const std::string wire = encode(original);
  // Pins the exact wire form. Infinities and NaN travel as the strings "+Inf", "-Inf" and "NaN"
  // because JSON has no such numbers. Bounds print as doubles (1.0) and counts as integers, and
  // the helpers' defaults appear as help "help" and merge "sum".
  EXPECT_EQ(wire,
            R"([{"name":"g","help":"help","type":"gauge","merge":"sum",)"
            R"("samples":[[[],"+Inf"],[["k","b"],"-Inf"],[["k","c"],"NaN"]]},)"
            R"({"name":"h","help":"help","type":"histogram","merge":"sum","histograms":[[[],[1.0],[0,1],"+Inf"]]}])");
  auto decoded = decode(wire);
  ASSERT_TRUE(decoded.ok()) << decoded.error().display();
  ASSERT_EQ(decoded->size(), 2u);
  ASSERT_EQ((*decoded)[0].samples.size(), 3u);
  EXPECT_EQ((*decoded)[0].samples[0].value, inf);
  EXPECT_EQ((*decoded)[0].samples[1].value, -inf);
  // NaN never equals itself, so this sample is checked with isnan, and the gauge family is not
  // compared whole the way the histogram is.
  EXPECT_TRUE(std::isnan((*decoded)[0].samples[2].value));
  EXPECT_EQ((*decoded)[1], original[1]);
}

TEST(Codec, InvalidUtf8IsReplacedOnTheWire) {
  // The 0xff byte cannot start a UTF-8 sequence; encode replaces it with the bytes EF BF BD so the
  // JSON stays valid, and decode returns the replaced text, not the original.
  auto decoded = decode(encode({gauge("g", {{{{"q", "a\xff"}}, 1}})}));
  ASSERT_TRUE(decoded.ok()) << decoded.error().display();
  EXPECT_EQ((*decoded)[0].samples[0].labels[0].second, "a\xEF\xBF\xBD");
}

TEST(Codec, EveryTruncationIsRefused) {
  const std::string wire = encode(varied());
  // Every proper prefix, from the empty string to one byte short, must fail; the failing length n
  // is printed.
  for (std::size_t n = 0; n < wire.size(); ++n) {
    EXPECT_FALSE(decode(wire.substr(0, n)).ok()) << n;
  }
}

// A family around `body` (members after name, help, type and merge).
std::string family(std::string_view type, std::string_view merge, std::string_view body, std::string_view name = "f") {
  return fmt::format(R"({{"name":"{}","help":"h","type":"{}","merge":"{}"{}}})", name, type, merge, body);
}
// Wraps one family in the top-level array.
std::string one(std::string_view type, std::string_view merge, std::string_view body) {
  return "[" + family(type, merge, body) + "]";
}
// A gauge report whose samples member holds the given comma-separated entries, each of the form
// [labels, value].
std::string samples(std::string_view entries) {
  return one("gauge", "sum", fmt::format(R"(,"samples":[{}])", entries));
}
// A histogram report; each entry is [labels, bounds, counts, sum].
std::string histograms(std::string_view entries, std::string_view merge = "sum") {
  return one("histogram", merge, fmt::format(R"(,"histograms":[{}])", entries));
}
// n samples of distinct labels.
std::string series(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format(R"({}[["i","{}"],1])", i == 0 ? "" : ",", i);
  return out;
}
// A report of n empty gauge families named f0, f1, and so on, all distinct so that only the family
// cap can refuse them.
std::string families(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ',';
    out += family("gauge", "sum", "", "f" + std::to_string(i));
  }
  return out + "]";
}
// A flat label list of n pairs, "l0","v","l1","v", and so on, in which the names differ and the
// values repeat.
std::string labels(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format(R"({}"l{}","v")", i == 0 ? "" : ",", i);
  return out;
}
// n ascending bounds 0, 1, ..., n-1, which also serve as n counts.
std::string bounds(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}{}", i == 0 ? "" : ",", i);
  return out;
}

// Each case departs from a valid report in one way. The test checks only that the error text
// contains the reason and begins with the common prefix, so the wording around the reason may
// change.
TEST(Decode, Refusals) {
  struct Case {
    std::string name;
    std::string input;
    std::string reason;  // part of the error's text
  };
  // 100000 unclosed brackets; the expected reason names the misplaced array rather than invalid
  // JSON, even though the brackets never close.
  const std::string deep_any(100000, '[');
  // The numbers in the reasons pin the caps: 512 families, 16 labels, 64 bounds, 65536 series
  // counted across all families, and 8388608 report bytes. The too-large input is that many spaces
  // plus two brackets.
  const std::vector<Case> cases = {
      {"empty", "", "invalid JSON"},
      {"not JSON", "nope", "invalid JSON"},
      {"trailing text", "[] x", "invalid JSON"},
      {"after a NUL", std::string("[]\0[]", 5), "invalid JSON"},
      {"bare NaN", samples(R"([[],NaN])"), "invalid JSON"},
      {"invalid UTF-8", samples("[[\"q\",\"a\xff\"],1]"), "invalid JSON"},
      {"object at the top", "{}", "unexpected object"},
      {"string at the top", R"("x")", "array of families"},
      {"number family", "[1]", "unexpected number"},
      {"array family", "[[]]", "unexpected array"},
      {"null family", "[null]", "unexpected null"},
      {"missing merge", R"([{"name":"f","help":"h","type":"gauge"}])", "needs name, help, type and merge"},
      {"unknown member", one("gauge", "sum", R"(,"unit":"s")"), "unknown member \"unit\""},
      {"member twice", one("gauge", "sum", R"(,"type":"gauge")"), "member \"type\" twice"},
      {"numeric name", R"([{"name":1,"help":"h","type":"gauge","merge":"sum"}])", "unexpected number"},
      {"boolean help", R"([{"name":"f","help":true,"type":"gauge","merge":"sum"}])", "unexpected boolean"},
      {"unknown type", one("summary", "sum", ""), "unknown type"},
      {"unknown merge", one("gauge", "max", ""), "unknown merge"},
      {"samples an object", one("gauge", "sum", R"(,"samples":{})"), "unexpected object"},
      {"samples a string", one("gauge", "sum", R"(,"samples":"x")"), "unexpected string"},
      {"sample of three", samples("[[],1,2]"), "[labels, value]"},
      {"sample of one", samples("[[]]"), "[labels, value]"},
      {"sample value first", samples("[1,[]]"), "[labels, value]"},
      {"value a word", samples(R"([[],"inf"])"), "a value is a number"},
      {"value a boolean", samples("[[],true]"), "unexpected boolean"},
      {"labels an object", samples("[{},1]"), "unexpected object"},
      {"odd labels", samples(R"([["q"],1])"), "name, value pairs"},
      {"label a number", samples(R"([[1,"x"],1])"), "unexpected number"},
      {"nested labels", samples(R"([[["q","x"]],1])"), "unexpected array"},
      {"counts short", histograms("[[],[1,2],[1,2],0]"), "2 counts for 2 bounds"},
      {"counts long", histograms("[[],[1],[1,2,3],0]"), "3 counts for 1 bounds"},
      {"histogram of three", histograms("[[],[],[0]]"), "[labels, bounds, counts, sum]"},
      {"bounds equal", histograms("[[],[1,1],[0,0,0],0]"), "not ascending"},
      {"bounds descending", histograms("[[],[2,1],[0,0,0],0]"), "not ascending"},
      {"bound infinite", histograms(R"([[],["+Inf"],[0,0],0])"), "unexpected string"},
      {"negative count", histograms("[[],[],[-1],0]"), "a count is not an integer"},
      {"fractional count", histograms("[[],[],[1.5],0]"), "a count is not an integer"},
      {"exponent count", histograms("[[],[],[1e3],0]"), "a count is not an integer"},
      {"count past 2^64", histograms("[[],[],[18446744073709551616],0]"), "a count is not an integer"},
      {"samples in a histogram", one("histogram", "sum", R"(,"samples":[[[],1]])"), "samples in a histogram family"},
      {"histograms in a gauge", one("gauge", "sum", R"(,"histograms":[[[],[],[0],0]])"),
       "histograms in a gauge family"},
      {"family name digit first", "[" + family("gauge", "sum", "", "1f") + "]", "invalid family name"},
      {"family name dash", "[" + family("gauge", "sum", "", "a-b") + "]", "invalid family name"},
      {"family name empty", "[" + family("gauge", "sum", "", "") + "]", "invalid family name"},
      {"family name newline", "[" + family("gauge", "sum", "", "a\\nb") + "]", "invalid family name"},
      {"family twice", "[" + family("gauge", "sum", "") + "," + family("counter", "sum", "") + "]",
       "family \"f\" twice"},
      {"label name reserved", samples(R"([["__name__","x"],1])"), "invalid label name"},
      {"label name space", samples(R"([["a b","x"],1])"), "invalid label name"},
      {"label twice", samples(R"([["q","x","q","y"],1])"), "label \"q\" twice"},
      {"series twice", samples(R"([["q","x"],1],[["q","y"],1],[["q","x"],2])"), "series with the same labels twice"},
      {"histogram twice", histograms("[[],[],[0],0],[[],[],[0],0]"), "series with the same labels twice"},
      {"le in a histogram", histograms(R"([["le","1"],[],[0],0])"), "label \"le\" in a histogram"},
      {"pid per process", one("gauge", "per_process", R"(,"samples":[[["pid","1"],1]])"), "label \"pid\""},
      {"too many families", families(kMaxFamilies + 1), "more than 512 families"},
      {"too many labels", samples("[[" + labels(kMaxLabels + 1) + "],1]"), "more than 16 labels"},
      {"too many bounds", histograms("[[],[" + bounds(kMaxBounds + 1) + "],[0],0]"), "more than 64 bounds"},
      {"too many series",
       "[" + family("gauge", "sum", ",\"samples\":[" + series(kMaxSeries) + "]") + "," +
           family("counter", "sum", ",\"samples\":[[[],1]]", "g_total") + "]",
       "more than 65536 series"},
      {"long family name", "[" + family("gauge", "sum", "", std::string(kMaxNameBytes + 1, 'a')) + "]",
       "family name too long"},
      {"long label value", samples("[[\"q\",\"" + std::string(kMaxTextBytes + 1, 'v') + "\"],1]"),
       "label value too long"},
      {"too large", "[" + std::string(kMaxReportBytes, ' ') + "]", "more than 8388608"},
      {"deep arrays", deep_any, "unexpected array"},
      {"deep in a family", one("gauge", "sum", R"(,"samples":)" + deep_any), "unexpected array"},
  };
  for (const Case& c : cases) {
    auto r = decode(c.input);
    // An accepted input has no error to inspect, so it is recorded as a failure and the loop moves
    // on to the next case.
    if (r.ok()) {
      ADD_FAILURE() << c.name << ": accepted";
      continue;
    }
    const std::string said = r.error().display();
    EXPECT_NE(said.find(c.reason), std::string::npos) << c.name << ": " << said;
    // rfind with position 0 can only match at the start, which makes this a prefix check.
    EXPECT_EQ(said.rfind("metrics report: ", 0), 0u) << c.name << ": " << said;
  }
}

// The caps themselves are accepted, so a refusal above is the cap's doing.
TEST(Decode, AcceptsUpToTheCaps) {
  // Each input sits exactly at a cap or just beside a rule the refusals test. These include
  // kMaxBounds bounds with one more count, a uint64-max count, a label "le_" in a histogram,
  // "pids" in a per_process family, and whitespace around the array.
  const std::vector<std::string> inputs = {
      "[]",
      one("gauge", "latest", ""),
      families(kMaxFamilies),
      samples("[[" + labels(kMaxLabels) + "],1]"),
      histograms("[[],[" + bounds(kMaxBounds) + "],[" + bounds(kMaxBounds + 1) + "],0]"),
      samples(series(kMaxSeries)),
      "[" + family("gauge", "sum", "", std::string(kMaxNameBytes, 'a')) + "]",
      samples("[[\"q\",\"" + std::string(kMaxTextBytes, 'v') + "\"],1]"),
      histograms(R"([["le_","1"],[],[18446744073709551615],-1e308])"),
      one("gauge", "per_process", R"(,"samples":[[["pids","1"],1]])"),
      " [ ] ",
  };
  for (const std::string& in : inputs) {
    auto r = decode(in);
    // Only the first 200 bytes are printed, since some inputs are very long.
    EXPECT_TRUE(r.ok()) << in.substr(0, 200) << ": " << r.error().display();
  }
}

}  // namespace
}  // namespace nesko::metrics
