#include <gtest/gtest.h>

#include <limits>

#include "backoff/backoff.h"

namespace nesko::backoff {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(RetryDelay, TableWithoutJitter) {
  struct Case {
    Params p;
    std::uint32_t retry;
    std::optional<std::uint64_t> countdown;
    std::uint64_t want;
  };
  const Params def{500, 2.0, 60000, false};
  const Case cases[] = {
      {def, 1, {}, 500},
      {def, 2, {}, 1000},
      {def, 3, {}, 2000},
      {def, 7, {}, 32000},
      {def, 8, {}, 60000},
      {def, 4000000000u, {}, 60000},             // the power overflows to infinity
      {def, 0, {}, 500},                         // exponent taken as 0
      {{500, 0.5, 60000, false}, 5, {}, 500},    // a factor below 1 acts as 1
      {{500, kNan, 60000, false}, 5, {}, 500},   // so does NaN
      {{0, 2.0, 60000, true}, 3, {}, 0},         // base 0 stays 0 even with jitter
      {{500, 2.0, 100, false}, 1, {}, 100},      // max below base caps the first retry
      {{3, 1.5, 60000, false}, 2, {}, 5},        // 4.5 rounds half away from zero
      {{500, 1e308, 60000, false}, 3, {}, 60000},
      {def, 3, 0, 0},                            // a countdown of 0 is due at once
      {def, 3, 1234, 1234},                      // a countdown replaces the backoff
      {def, 1, 40ull * 86400 * 1000, kMaxDelayMs},  // 40 days clamps to 30
      {{~0ull, 2.0, ~0ull, false}, 1, {}, kMaxDelayMs},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_delay_ms(c.p, c.retry, c.countdown, 0.999), c.want)
        << "retry " << c.retry << " base " << c.p.base_ms << " factor " << c.p.factor;
  }
}

TEST(RetryDelay, JitterKeepsAtLeastHalf) {
  const Params p{500, 2.0, 60000, true};
  EXPECT_EQ(retry_delay_ms(p, 1, {}, 0.0), 250u);
  EXPECT_EQ(retry_delay_ms(p, 1, {}, 0.5), 375u);
  EXPECT_EQ(retry_delay_ms(p, 2, {}, 0.0), 500u);
  // A countdown is never jittered.
  EXPECT_EQ(retry_delay_ms(p, 1, 1000, 0.0), 1000u);
  for (int i = 0; i < 1000; ++i) {
    double u = jitter_unit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    auto d = retry_delay_ms(p, 1, {}, u);
    ASSERT_GE(d, 250u);
    ASSERT_LE(d, 500u);
  }
}

TEST(JitterUnit, DrawsDiffer) {
  double a = jitter_unit(), b = jitter_unit(), c = jitter_unit();
  EXPECT_FALSE(a == b && b == c);
}

}  // namespace
}  // namespace nesko::backoff
