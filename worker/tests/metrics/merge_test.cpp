/*
 * Tests merge and absorb. merge combines the snapshots reported by live processes, each tagged
 * with its pid, with a retired snapshot kept from processes that have ended. absorb folds an
 * ending process's snapshot into that retired one. The table pins how each Merge mode combines
 * families and in what order the result lists them. The second test walks one process that is
 * replaced twice, to show that summed counters never go back.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "families.h"
#include "metrics/exposition.h"
#include "metrics/snapshot.h"

namespace nesko::metrics {
namespace {

using testing::counter;
using testing::gauge;
using testing::histogram;
using Reports = std::vector<std::pair<int, Snapshot>>;

// A one-label set {queue=<queue>} that keeps the table short.
Labels q(std::string queue) { return {{"queue", std::move(queue)}}; }

TEST(Merge, Table) {
  struct Case {
    std::string name;
    Reports reports;
    Snapshot retired;
    Snapshot want;
  };
  // Rules the cases pin: families and series appear in first-seen order, with retired families
  // after those of the reports, and retired data adds to summed counters and histograms but never
  // to gauges. Histogram series add only when their bounds match, so b with bounds {1, 5} is
  // dropped. For a, {1,0,2}+{0,4,1}+{10,0,0} gives counts {11,4,3}, and 3.5+1.25+2 gives sum 6.75.
  const std::vector<Case> cases = {
      {"sum adds equal labels and keeps the others, first seen first",
       {{1, {counter("t_total", {{q("a"), 1}, {q("b"), 2}})}}, {2, {counter("t_total", {{q("c"), 5}, {q("a"), 10}})}}},
       {},
       {counter("t_total", {{q("a"), 11}, {q("b"), 2}, {q("c"), 5}})}},
      {"summed gauges",
       {{1, {gauge("in_flight", {{{}, 3}})}}, {2, {gauge("in_flight", {{{}, 4}})}}},
       {},
       {gauge("in_flight", {{{}, 7}})}},
      {"retired adds to counters, never to gauges",
       {{1, {counter("t_total", {{q("a"), 1}}), gauge("in_flight", {{{}, 3}})}}},
       {counter("t_total", {{q("a"), 100}, {q("z"), 7}}), gauge("in_flight", {{{}, 50}})},
       {counter("t_total", {{q("a"), 101}, {q("z"), 7}}), gauge("in_flight", {{{}, 3}})}},
      {"retired alone",
       {},
       {counter("t_total", {{q("a"), 9}})},
       {counter("t_total", {{q("a"), 9}})}},
      {"per_process appends pid",
       {{11, {gauge("rss", {{{}, 100}, {{{"kind", "x"}}, 1}}, Merge::per_process)}},
        {12, {gauge("rss", {{{}, 200}}, Merge::per_process)}}},
       {},
       {gauge("rss", {{{{"pid", "11"}}, 100}, {{{"kind", "x"}, {"pid", "11"}}, 1}, {{{"pid", "12"}}, 200}},
              Merge::per_process)}},
      {"latest takes the last report that has the family",
       {{1, {gauge("len", {{q("a"), 5}}, Merge::latest)}},
        {2, {gauge("len", {{q("a"), 7}, {q("b"), 1}}, Merge::latest)}},
        {3, {counter("t_total", {})}}},
       {},
       {gauge("len", {{q("a"), 7}, {q("b"), 1}}, Merge::latest), counter("t_total", {})}},
      {"histograms add by labels; other bounds keep the first",
       {{1, {histogram("h", {{q("a"), {1, 2}, {1, 0, 2}, 3.5}, {q("b"), {1}, {1, 1}, 1}})}},
        {2, {histogram("h", {{q("a"), {1, 2}, {0, 4, 1}, 1.25}, {q("b"), {1, 5}, {9, 9, 9}, 99}})}}},
       {histogram("h", {{q("a"), {1, 2}, {10, 0, 0}, 2}, {q("c"), {1}, {0, 3}, 6}})},
       {histogram("h", {{q("a"), {1, 2}, {11, 4, 3}, 6.75}, {q("b"), {1}, {1, 1}, 1}, {q("c"), {1}, {0, 3}, 6}})}},
      {"families of some reports only, in the order first seen",
       {{1, {counter("a_total", {{{}, 1}})}},
        {2, {gauge("b", {{{}, 2}}, Merge::latest), counter("a_total", {{{}, 1}})}},
        {3, {gauge("c", {{{}, 3}}, Merge::per_process)}}},
       {counter("d_total", {{{}, 4}})},
       {counter("a_total", {{{}, 2}}), gauge("b", {{{}, 2}}, Merge::latest),
        gauge("c", {{{{"pid", "3"}}, 3}}, Merge::per_process), counter("d_total", {{{}, 4}})}},
      {"a family of another type or merge under a name seen is left out",
       {{1, {counter("x_total", {{{}, 1}})}},
        {2, {gauge("x_total", {{{}, 5}})}},
        {3, {counter("x_total", {{{}, 7}}, Merge::latest)}}},
       {histogram("x_total", {{{}, {}, {1}, 1}})},
       {counter("x_total", {{{}, 1}})}},
  };
  for (const Case& c : cases) {
    const Snapshot got = merge(c.reports, c.retired);
    // On failure both snapshots are rendered as text for easier comparison.
    EXPECT_EQ(got, c.want) << c.name << "\ngot:\n" << render(got) << "want:\n" << render(c.want);
  }
}

TEST(Absorb, ProcessReplacedTwice) {
  Snapshot retired;
  const Snapshot first = {
      counter("t_total", {{q("a"), 5}}),
      gauge("in_flight", {{{}, 2}}),
      gauge("rss", {{{}, 100}}, Merge::per_process),
      gauge("len", {{{}, 3}}, Merge::latest),
      counter("seen_total", {{{}, 4}}, Merge::latest),
      histogram("h", {{{}, {1}, {1, 2}, 4}}),
  };
  // Before any process ends, the merged counter is just the live report.
  EXPECT_EQ(merge({{10, first}}, retired)[0], counter("t_total", {{q("a"), 5}}));

  // absorb keeps only the summed counter and the histogram; gauges and the counter merged as
  // latest are not retired.
  absorb(retired, first);
  EXPECT_EQ(retired, (Snapshot{counter("t_total", {{q("a"), 5}}), histogram("h", {{{}, {1}, {1, 2}, 4}})}));

  // The replacement starts from zero; the sum does not go back.
  const Snapshot second = {counter("t_total", {{q("a"), 3}, {q("b"), 1}}), histogram("h", {{{}, {1}, {0, 1}, 0.5}})};
  // A replacement that has not counted yet reports an empty family, yet the merged total stays at
  // the retired 5.
  EXPECT_EQ(merge({{11, {counter("t_total", {})}}}, retired)[0], counter("t_total", {{q("a"), 5}}));
  // 5 retired plus 3 live gives 8 for queue a; queue b comes only from the live report.
  EXPECT_EQ(merge({{11, second}}, retired)[0], counter("t_total", {{q("a"), 8}, {q("b"), 1}}));

  absorb(retired, second);
  // After the second absorb, the histogram counts are {1,2}+{0,1} = {1,3} and the sum is 4 + 0.5 =
  // 4.5.
  EXPECT_EQ(retired, (Snapshot{counter("t_total", {{q("a"), 8}, {q("b"), 1}}),
                               histogram("h", {{{}, {1}, {1, 3}, 4.5}})}));

  const Snapshot third = {counter("t_total", {{q("a"), 1}}), gauge("in_flight", {{{}, 1}})};
  const Snapshot merged = merge({{12, third}}, retired);
  // The gauge comes only from the live report, and the retired histogram follows the report's
  // families.
  EXPECT_EQ(merged, (Snapshot{counter("t_total", {{q("a"), 9}, {q("b"), 1}}), gauge("in_flight", {{{}, 1}}),
                              histogram("h", {{{}, {1}, {1, 3}, 4.5}})}))
      << render(merged);
}

}  // namespace
}  // namespace nesko::metrics
