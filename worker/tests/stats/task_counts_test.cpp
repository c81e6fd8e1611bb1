/*
 * Tests for TaskCounts, which counts outcomes per queue and registered task, and keeps per-queue
 * wait histograms in log2 buckets. Queues not named at construction are ignored. Task names not
 * registered, including the literal "(unregistered)", are pooled under kUnregisteredTask.
 */
#include <gtest/gtest.h>

#include "stats/task_counts.h"

namespace nesko::stats {
namespace {

using Counts = std::array<std::uint64_t, kOutcomes>;

TEST(TaskCounts, CountsByQueueTaskAndOutcomeWithUnknownTasksPooled) {
  TaskCounts counts({"low", "high"}, {"app.b", "app.a"});
  counts.add("high", "app.a", Outcome::ok);
  counts.add("high", "app.a", Outcome::ok);
  counts.add("high", "app.a", Outcome::retried);
  counts.add("low", "app.b", Outcome::lost);
  counts.add("low", "made.up", Outcome::dead_lettered);
  counts.add("low", "also.made.up", Outcome::dead_lettered);
  counts.add("low", "(unregistered)", Outcome::expired);
  counts.add("other", "app.a", Outcome::ok);  // not one of the worker's queues

  // Rows are only the series with a nonzero count, ordered by queue then task, so high comes
  // before low. By these expectations, ok is index 0, retried 2, dead_lettered 3, expired 4 and
  // lost 6.
  const auto rows = counts.rows();
  ASSERT_EQ(rows.size(), 3u) << "only series that counted something";
  EXPECT_EQ(rows[0].queue, "high");
  EXPECT_EQ(rows[0].task, "app.a");
  EXPECT_EQ(rows[0].counts, (Counts{2, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(rows[1].queue, "low");
  EXPECT_EQ(rows[1].task, "app.b");
  EXPECT_EQ(rows[1].counts, (Counts{0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(rows[2].task, kUnregisteredTask);
  EXPECT_EQ(rows[2].counts, (Counts{0, 0, 0, 2, 1, 0, 0}));
}

// A 0 ms and a -5 ms wait both land in bucket 0, and 3 ms lands in bucket 1. sum_ms of 3 shows the
// negative wait adds nothing. The unknown queue adds no entry.
TEST(TaskCounts, WaitsPerQueueInLog2Buckets) {
  TaskCounts counts({"q"}, {});
  counts.record_wait("q", std::chrono::milliseconds(0));
  counts.record_wait("q", std::chrono::milliseconds(3));
  counts.record_wait("q", std::chrono::milliseconds(-5));  // a clock step back counts as no wait
  counts.record_wait("elsewhere", std::chrono::milliseconds(9));
  const auto waits = counts.waits();
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].buckets[0], 2u);
  EXPECT_EQ(waits[0].buckets[1], 1u);
  EXPECT_EQ(waits[0].sum_ms, 3u);
}

}  // namespace
}  // namespace nesko::stats
