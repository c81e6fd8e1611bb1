#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "clock/clock.h"
#include "support/log_capture.h"

namespace nesko::clock {
namespace {

using namespace std::chrono;

// Fake time sources the tests move by hand.
steady_clock::time_point g_mono{seconds(1000)};
system_clock::time_point g_system{milliseconds(1'700'000'000'000)};
// Runs inside every monotonic read: stands for another thread reading the
// clock at that moment.
void (*g_during_mono)() = nullptr;
steady_clock::time_point fake_mono() {
  if (auto hook = std::exchange(g_during_mono, nullptr); hook != nullptr) {
    hook();
    g_during_mono = hook;
  }
  return g_mono;
}
system_clock::time_point fake_system() { return g_system; }

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_mono = steady_clock::time_point(seconds(1000));
    g_system = system_clock::time_point(milliseconds(1'700'000'000'000));
  }
  Clock clock{&fake_mono, &fake_system};
};

TEST_F(ClockTest, FollowsSystemClockUntilAnchored) {
  EXPECT_FALSE(clock.anchored());
  EXPECT_EQ(clock.now_ms(), 1'700'000'000'000u);
  g_system += milliseconds(5);
  EXPECT_EQ(clock.now_ms(), 1'700'000'000'005u);
}

TEST_F(ClockTest, AnchoredClockIsRedisTimeExtrapolatedMonotonically) {
  clock.record_sample(1'700'000'001'500);  // redis 1.5 s ahead
  EXPECT_EQ(clock.now_ms(), 1'700'000'001'500u);
  g_mono += milliseconds(250);
  g_system -= hours(1);  // the system clock no longer matters
  EXPECT_EQ(clock.now_ms(), 1'700'000'001'750u);
  // A later sample re-bases without moving the anchor.
  clock.record_sample(1'700'000'001'700);
  EXPECT_EQ(clock.now_ms(), 1'700'000'001'700u);
  g_mono += milliseconds(10);
  EXPECT_EQ(clock.now_ms(), 1'700'000'001'710u);
}

Clock* g_reader_clock = nullptr;
std::vector<std::uint64_t> g_reads;

TEST_F(ClockTest, AReaderDuringTheFirstSampleSeesTheOldOrTheNewTime) {
  // A reader on another thread while the refresher anchors the clock must see
  // the system clock or the anchored one, never a base still unset (1970).
  g_reader_clock = &clock;
  g_reads.clear();
  g_during_mono = [] { g_reads.push_back(g_reader_clock->now_ms()); };
  clock.record_sample(1'700'000'001'500);
  g_during_mono = nullptr;
  ASSERT_FALSE(g_reads.empty());
  for (std::uint64_t r : g_reads) {
    EXPECT_TRUE(r == 1'700'000'000'000u || r == 1'700'000'001'500u) << r;
  }
}

TEST_F(ClockTest, BeforeEpochReadsZero) {
  g_system = system_clock::time_point(-milliseconds(5000));
  EXPECT_EQ(clock.now_ms(), 0u);
  EXPECT_EQ(clock.now_ms(), 0u);
}

TEST_F(ClockTest, NegativeAnchoredTimeReadsZero) {
  clock.record_sample(-100);
  EXPECT_EQ(clock.now_ms(), 0u);
}

TEST_F(ClockTest, RefreshFailureStreaksAreReportedOnce) {
  // Never anchored: the first failure starts a streak, later ones continue it.
  on_refresh_failure(clock, "connection refused");
  EXPECT_FALSE(clock.set_failing());  // already failing
  on_refresh_success(clock, 1'700'000'000'000);
  EXPECT_TRUE(clock.anchored());
  EXPECT_TRUE(clock.set_failing());  // the success cleared the streak
  clock.clear_failing();

  // Anchored: failures below 90 s of staleness start no streak.
  g_mono += seconds(60);
  on_refresh_failure(clock, "timeout");
  EXPECT_EQ(clock.stale_ms(), 60000);
  EXPECT_TRUE(clock.set_failing());
  clock.clear_failing();
  g_mono += seconds(30);
  on_refresh_failure(clock, "timeout");
  EXPECT_FALSE(clock.set_failing());  // the 90 s failure started one
  on_refresh_success(clock, 1'700'000'090'000);
  EXPECT_EQ(clock.stale_ms(), 0);
}

TEST(StartupSample, SkewOverASecondIsAWarningUpToItAnInfo) {
  testing::install_test_logging();
  struct Case {
    std::int64_t redis_ms, local_ms;
    const char* line;
  };
  const Case cases[] = {
      {10'999, 10'000, " INFO nesko_worker::clock: clock anchored on redis TIME skew_ms=999"},
      {10'000, 10'999, " INFO nesko_worker::clock: clock anchored on redis TIME skew_ms=-999"},
      {11'000, 10'000, " WARN nesko_worker::clock: this host's clock disagrees with redis by more "
                       "than a second. nesko reads the redis clock, so scheduling is unaffected, "
                       "but every log timestamp and anything enqueued from this host is off by "
                       "that much: fix ntp here skew_ms=1000"},
      {10'000, 11'000, " WARN nesko_worker::clock: this host's clock disagrees with redis by more "
                       "than a second. nesko reads the redis clock, so scheduling is unaffected, "
                       "but every log timestamp and anything enqueued from this host is off by "
                       "that much: fix ntp here skew_ms=-1000"},
  };
  // Levels are padded to five columns.
  for (const Case& c : cases) {
    testing::LogCapture log;
    report_startup_sample(c.redis_ms, c.local_ms);
    EXPECT_EQ(log.lines("nesko_worker::clock"), std::vector<std::string>{c.line});
  }
}

TEST(TimeReply, ConvertsSecondsAndMicros) {
  EXPECT_EQ(time_reply_ms("1700000000", "999999"), 1'700'000'000'999);
  EXPECT_EQ(time_reply_ms("0", "1500"), 1);
  EXPECT_EQ(time_reply_ms("x", "0"), std::nullopt);
  EXPECT_EQ(time_reply_ms("9223372036854775807", "0"), INT64_MAX);
}

TEST(RefreshPeriod, DerivesFromPid) {
  EXPECT_EQ(refresh_period(4242), seconds(27));
  EXPECT_EQ(refresh_period(15), seconds(15));
  EXPECT_EQ(refresh_period(29), seconds(29));
}

}  // namespace
}  // namespace nesko::clock
