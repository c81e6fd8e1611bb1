/*
 * Tests render, which turns a Snapshot into Prometheus text exposition, and format_value, which
 * prints one sample value. The golden text is compared byte for byte with the shared golden()
 * snapshot and shows the escaping rules: label values escape quotes, backslashes and newlines,
 * while help text escapes only backslashes and newlines. Histograms render as cumulative _bucket
 * lines ending in le="+Inf", followed by _sum and _count. The last test hands the same text to
 * promtool when that tool is on PATH.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "metrics/exposition.h"
#include "families.h"

namespace nesko::metrics {
namespace {

using testing::golden;

// The queue "a" histogram has per-bucket counts 1, 2, 0, 4, rendered cumulatively as 1, 3, 3, 7,
// and _count equals the +Inf bucket; a counter with no samples still gets its HELP and TYPE lines.
constexpr const char* kGolden = R"(# HELP nesko_tasks_total Tasks ended, by queue and outcome.
# TYPE nesko_tasks_total counter
nesko_tasks_total{queue="de\"fault",outcome="ok"} 1700000000
nesko_tasks_total{queue="a\\b\nc",outcome="error"} 3
# HELP nesko_in_flight Tasks running now.
# TYPE nesko_in_flight gauge
nesko_in_flight 2
# HELP nesko_task_seconds Task run time.\nBackslash \\ too.
# TYPE nesko_task_seconds histogram
nesko_task_seconds_bucket{queue="a",le="0.005"} 1
nesko_task_seconds_bucket{queue="a",le="0.5"} 3
nesko_task_seconds_bucket{queue="a",le="1"} 3
nesko_task_seconds_bucket{queue="a",le="+Inf"} 7
nesko_task_seconds_sum{queue="a"} 7.25
nesko_task_seconds_count{queue="a"} 7
nesko_task_seconds_bucket{queue="b",le="0.005"} 0
nesko_task_seconds_bucket{queue="b",le="0.5"} 0
nesko_task_seconds_bucket{queue="b",le="1"} 0
nesko_task_seconds_bucket{queue="b",le="+Inf"} 0
nesko_task_seconds_sum{queue="b"} 0
nesko_task_seconds_count{queue="b"} 0
# HELP nesko_retries_total Nothing counted yet.
# TYPE nesko_retries_total counter
)";

TEST(Render, Golden) {
  EXPECT_EQ(render(golden()), kGolden);
  // An empty snapshot renders as an empty string, not as a blank line.
  EXPECT_EQ(render({}), "");
}

TEST(Render, LabelValuesBecomeValidUtf8) {
  const Snapshot s = {testing::gauge("g", {{{{"q", "bad\xff\"end"}, {"r", "caf\xc3\xa9"}}, 1}})};
  // The invalid 0xff byte becomes EF BF BD, the quote after it is still escaped, and the valid
  // two-byte sequence passes unchanged.
  EXPECT_EQ(render(s), "# HELP g help\n# TYPE g gauge\ng{q=\"bad\xEF\xBF\xBD\\\"end\",r=\"caf\xc3\xa9\"} 1\n");
}

TEST(Render, HistogramWithoutBoundsOrWithWrongCounts) {
  const Snapshot s = {testing::histogram("h", {
                                                  {{}, {}, {5}, 1.5},            // only +Inf
                                                  {{{"k", "short"}}, {1, 2}, {4}, 0},  // counts missing
                                                  {{{"k", "long"}}, {1}, {1, 2, 3}, 0},  // a count too many
                                              })};
  // Missing counts add nothing, so the short series stays at 4 up to +Inf. Counts past the last
  // bound fold into +Inf, so the long series reads 1, then 1+2+3 = 6. With no bounds, only the
  // +Inf bucket appears.
  EXPECT_EQ(render(s), R"(# HELP h help
# TYPE h histogram
h_bucket{le="+Inf"} 5
h_sum 1.5
h_count 5
h_bucket{k="short",le="1"} 4
h_bucket{k="short",le="2"} 4
h_bucket{k="short",le="+Inf"} 4
h_sum{k="short"} 0
h_count{k="short"} 4
h_bucket{k="long",le="1"} 1
h_bucket{k="long",le="+Inf"} 6
h_sum{k="long"} 0
h_count{k="long"} 6
)");
}

TEST(Render, HistogramTotalsSaturate) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const Snapshot s = {testing::histogram("h", {{{}, {1}, {max, 2}, 0}})};
  const std::string text = render(s);
  // max plus 2 would wrap to 1 in uint64; the cumulative count instead stops at the maximum.
  EXPECT_NE(text.find("h_count 18446744073709551615\n"), std::string::npos) << text;
  EXPECT_NE(text.find("h_bucket{le=\"+Inf\"} 18446744073709551615\n"), std::string::npos) << text;
}

TEST(FormatValue, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* want;
  };
  // Integral values below 2^64 print as plain digits, including 2^53 and 1e16. 2^64 itself and
  // non-integral values use the shortest form that reads back as the same double, and -0 prints as
  // 0.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-3, "-3"},
      {1700000000, "1700000000"},
      {9007199254740992.0, "9007199254740992"},           // 2^53
      {1e16, "10000000000000000"},
      {18446744073709549568.0, "18446744073709549568"},   // largest double below 2^64
      {18446744073709551616.0, "1.8446744073709552e+19"}, // 2^64
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {0.0001, "0.0001"},
      {1e-9, "1e-09"},
      {1.5e300, "1.5e+300"},
      {4.9e-324, "5e-324"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    const std::string text = format_value(c.value);
    EXPECT_EQ(text, c.want);
    if (std::isfinite(c.value)) {
      // Each finite output must parse back to the exact input double, so the text loses no
      // precision.
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value) << text << " reads back as another value";
    }
  }
}

// Prometheus's own checker, when installed (Debian package prometheus).
TEST(Render, PromtoolAccepts) {
  // std::system returns the shell's wait status; a nonzero status means promtool was not found.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  }
  const std::string dir = ::testing::TempDir();
  // The pid in the file name keeps concurrent test runs from sharing files.
  const std::string in = dir + "metrics_golden_" + std::to_string(getpid()) + ".prom";
  const std::string out = in + ".out";
  std::ofstream(in) << render(golden());
  // promtool reads the exposition on stdin; its output goes to a file so it can be printed if the
  // check fails.
  const int status = std::system(("promtool check metrics < '" + in + "' > '" + out + "' 2>&1").c_str());
  std::stringstream said;
  said << std::ifstream(out).rdbuf();
  // Both files are removed before the assertion, so a failure leaves nothing behind.
  std::remove(in.c_str());
  std::remove(out.c_str());
  EXPECT_EQ(status, 0) << said.str();
}

}  // namespace
}  // namespace nesko::metrics
