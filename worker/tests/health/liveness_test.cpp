/*
 * Checks the liveness judge. A Liveness holds one timestamp per heartbeat (fetch loop, runtime,
 * asyncio probe) and measures each against its own allowance. stale() reports the first beat, in
 * that order, whose silence is strictly longer than its allowance, together with that silence in
 * milliseconds. The time given at construction counts as every beat's stamp until a real one
 * arrives, and draining skips the fetch and probe beats. worker_allowances derives the fetch
 * allowance from the Redis timeout and leaves the others fixed.
 */
#include <gtest/gtest.h>

#include "health/liveness.h"

namespace nesko::health {
namespace {

TEST(Liveness, EachHeartbeatJudgedAgainstItsOwnAllowance) {
  const Allowances allowances{.fetch_ms = 30'000, .runtime_ms = 10'000, .python_ms = 20'000};
  struct Case {
    const char* name;
    std::uint64_t fetch_at, runtime_at, python_at, now;
    bool draining;
    // An empty want means every beat is within its allowance; otherwise want and silent name the
    // beat that stale() must report.
    std::optional<Beat> want;
    std::uint64_t silent;
  };
  // The second row sits on the boundary: fetch stamped at 70,000 and read at 100,000 is silent
  // 30,000, equal to fetch_ms, so it is fresh. The third row is one millisecond older, silent
  // 30,001, so it is stale.
  const Case cases[] = {
      {"all fresh", 100'000, 100'000, 100'000, 105'000, false, std::nullopt, 0},
      {"exactly at the allowance is fresh", 70'000, 90'000, 80'000, 100'000, false, std::nullopt, 0},
      {"fetch loop silent past its allowance", 69'999, 100'000, 100'000, 100'000, false, Beat::fetch, 30'001},
      {"runtime silent", 100'000, 80'000, 100'000, 100'000, false, Beat::runtime, 20'000},
      {"asyncio probe silent", 100'000, 100'000, 70'000, 100'000, false, Beat::python, 30'000},
      {"the first stale one in order is named", 0, 0, 0, 100'000, false, Beat::fetch, 100'000},
      {"draining excuses the fetch loop and the probe", 0, 95'000, 0, 100'000, true, std::nullopt, 0},
      {"draining still judges the runtime", 0, 0, 0, 100'000, true, Beat::runtime, 100'000},
      {"a stamp ahead of the reading is fresh", 200'000, 200'000, 200'000, 100'000, false, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // A new Liveness per case, started at 0, keeps stamps from earlier rows from carrying over;
    // the three stamps then replace the construction time.
    Liveness l(allowances, 0);
    l.stamp(Beat::fetch, c.fetch_at);
    l.stamp(Beat::runtime, c.runtime_at);
    l.stamp(Beat::python, c.python_at);
    // The last row expects stamps later than now to count as fresh rather than as a huge silence.
    auto got = l.stale(c.now, c.draining);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->beat, *c.want) << c.name;
      EXPECT_EQ(got->silent_ms, c.silent) << c.name;
    }
  }
}

TEST(Liveness, CountsFromConstructionUntilTheFirstStamp) {
  Liveness l(Allowances{.fetch_ms = 10, .runtime_ms = 10, .python_ms = 10}, 1'000);
  // Started at 1,000 with 10 ms allowances and never stamped: at 1,010 the silence is 10, not
  // above the allowance; at 1,011 it is 11, so stale.
  EXPECT_FALSE(l.stale(1'010, false));
  EXPECT_TRUE(l.stale(1'011, false));
}

TEST(Liveness, WorkerAllowancesFollowTheRedisTimeoutForTheFetchLoopOnly) {
  // Two points of the fetch mapping are pinned (5 gives 30,000 ms, 60 gives 250,000 ms). The
  // runtime allowance must not depend on the timeout, and the largest timeout must clamp to
  // UINT64_MAX.
  EXPECT_EQ(worker_allowances(5).fetch_ms, 30'000u);
  EXPECT_EQ(worker_allowances(60).fetch_ms, 250'000u);
  EXPECT_EQ(worker_allowances(5).runtime_ms, worker_allowances(60).runtime_ms);
  EXPECT_EQ(worker_allowances(UINT64_MAX).fetch_ms, UINT64_MAX);  // saturates, never wraps
}

}  // namespace
}  // namespace nesko::health
