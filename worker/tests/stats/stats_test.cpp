/*
 * Tests for the stats module. bucket_of maps a millisecond count to a log2 bucket: 0 and 1 go to
 * bucket 0, [2^k, 2^(k+1)) to bucket k, and anything from 2^23 up goes to bucket 23. percentile
 * estimates a value from bucket counts. Stats keeps never-reset counters plus per-lane duration
 * histograms, which build_line prints as p50/p99 fields and then empties, and take_histogram reads
 * out and empties too.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "stats/stats.h"

namespace nesko::stats {
namespace {

using std::chrono::milliseconds;

TEST(Buckets, Boundaries) {
  EXPECT_EQ(bucket_of(0), 0u);
  EXPECT_EQ(bucket_of(1), 0u);
  EXPECT_EQ(bucket_of(2), 1u);
  EXPECT_EQ(bucket_of(3), 1u);
  EXPECT_EQ(bucket_of(4), 2u);
  EXPECT_EQ(bucket_of((1u << 23) - 1), 22u);
  EXPECT_EQ(bucket_of(1u << 23), 23u);
  // 36,000,000 ms is beyond 2^25, and every value from 2^23 up lands in the last bucket, 23.
  EXPECT_EQ(bucket_of(36'000'000), 23u);  // ten hours
}

// A lone count reports its bucket's top edge (bucket 1 gives 4, bucket 23 gives 2^24), while
// bucket 0 gives 1. For mixed, p99 falls 9 of the 10 counts into bucket 10, giving 1024 + 9216/10
// = 1024 + 921 = 1945 with integer division.
TEST(Percentile, EstimatesFromBuckets) {
  Buckets empty{};
  EXPECT_EQ(percentile(empty, 50), 0u);
  Buckets one3ms{};
  one3ms[1] = 1;
  EXPECT_EQ(percentile(one3ms, 50), 4u);
  EXPECT_EQ(percentile(one3ms, 99), 4u);
  Buckets hundred1ms{};
  hundred1ms[0] = 100;
  EXPECT_EQ(percentile(hundred1ms, 99), 1u);
  EXPECT_EQ(percentile(hundred1ms, 50), 1u);
  Buckets tenHours{};
  tenHours[23] = 1;
  EXPECT_EQ(percentile(tenHours, 50), 1u << 24);
  Buckets mixed{};
  mixed[0] = 90;
  mixed[10] = 10;  // [1024, 2048)
  EXPECT_EQ(percentile(mixed, 50), 1u);
  EXPECT_EQ(percentile(mixed, 99), 1024u + 9 * 1024 / 10);
}

// Pulls the integer after " name=" from a line, or "<missing>". The leading space stops sync_p50
// from matching inside async_p50.
std::string field(const std::string& line, const std::string& name) {
  std::smatch m;
  std::regex re(" " + name + "=(-?\\d+)");
  return std::regex_search(line, m, re) ? m[1].str() : "<missing>";
}

TEST(Stats, LineCarriesCountersAndEmptiesHistograms) {
  Stats s;
  s.fetched += 7;
  s.ok += 5;
  s.inflight_io -= 2;
  s.record_duration(Lane::sync, milliseconds(3));
  // Ten hours lands in bucket 23, so cpu_p99 reads 2^24 = 16777216, and it must be the line's last
  // field.
  s.record_duration(Lane::cpu, std::chrono::hours(10));
  std::string line = s.build_line();
  EXPECT_EQ(line.rfind("stats: pid=", 0), 0u) << line;
  EXPECT_EQ(field(line, "fetched"), "7");
  EXPECT_EQ(field(line, "ok"), "5");
  EXPECT_EQ(field(line, "inflight_io"), "-2");
  EXPECT_EQ(field(line, "sync_p50"), "4");
  EXPECT_EQ(field(line, "sync_p99"), "4");
  EXPECT_EQ(field(line, "async_p50"), "0");
  EXPECT_EQ(field(line, "cpu_p99"), std::to_string(1u << 24));
  EXPECT_NE(field(line, "rss_mb"), "<missing>");
  EXPECT_TRUE(line.ends_with(" cpu_p99=16777216")) << line;
  // The second line shows the first build emptied the histograms while the counters kept their
  // totals.
  std::string next = s.build_line();
  EXPECT_EQ(field(next, "sync_p50"), "0");
  EXPECT_EQ(field(next, "cpu_p99"), "0");
  EXPECT_EQ(field(next, "fetched"), "7");  // counters are never reset
}

// Four threads record 10000 zero-length durations each into bucket 0 of the async lane. Meanwhile
// the main thread takes the histogram 50 times. All takes plus a last one after the joins must sum
// to exactly 40000.
TEST(Stats, ConcurrentRecordsAreAllCountedOnce) {
  Stats s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) s.record_duration(Lane::async, milliseconds(0));
    });
  }
  // Lines built while recording must not lose or double-count anything.
  std::uint64_t seen = 0;
  for (int i = 0; i < 50; ++i) seen += s.take_histogram(Lane::async)[0];
  for (auto& th : threads) th.join();
  seen += s.take_histogram(Lane::async)[0];
  EXPECT_EQ(seen, 40000u);
}

TEST(Stats, BacklogPausesAndResumesOnce) {
  Stats s;
  // The backlog is nonzero at 1000 and 1100, which sets paused; the zero at 1300 clears it; a zero
  // while not paused changes nothing.
  s.set_backlog(0, 100);  // not paused: nothing
  EXPECT_FALSE(s.backlog_paused());
  s.set_backlog(5, 1000);
  s.set_backlog(5, 1100);
  EXPECT_TRUE(s.backlog_paused());
  s.set_backlog(0, 1300);
  EXPECT_FALSE(s.backlog_paused());
}

}  // namespace
}  // namespace nesko::stats
