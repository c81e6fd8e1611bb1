/*
 * Computes retry delays in milliseconds. An explicit countdown wins; otherwise base_ms grows by
 * factor per retry up to max_ms and is optionally jittered by a unit from jitter_unit. Either way
 * the result is capped at kMaxDelayMs.
 */
#include "backoff/backoff.h"

#include <cmath>
#include <limits>
#include <random>

namespace nesko::backoff {

namespace {

double pow_by_squaring(double base, std::uint64_t exponent) {
  double result = 1.0;
  // Example: base 2 with exponent 5 (binary 101) multiplies result by 2 and then by 16, giving 32.
  while (exponent > 0) {
    if (exponent & 1) result *= base;
    base *= base;
    exponent >>= 1;
  }
  return result;
}

std::uint64_t round_to_u64(double d) {
  d = std::round(d);  // halves away from zero
  if (!(d > 0.0)) return 0;  // negative, zero or NaN
  if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

}  // namespace

std::uint64_t retry_delay_ms(const Params& p, std::uint32_t retry,
                             std::optional<std::uint64_t> countdown_ms, double unit) {
  std::uint64_t delay = 0;
  if (countdown_ms) {
    delay = *countdown_ms;
  } else {
    double f = (std::isnan(p.factor) || p.factor < 1.0) ? 1.0 : p.factor;
    // Retries 0 and 1 both use the unscaled base delay; base 100 with factor 2 at retry 4 gives
    // 800.
    std::uint64_t exponent = retry == 0 ? 0 : retry - 1;
    double l = pow_by_squaring(f, exponent) * static_cast<double>(p.base_ms);
    double d = 0;
    if (std::isinf(l) || std::isnan(l)) {
      d = static_cast<double>(p.max_ms);
    } else {
      d = l <= static_cast<double>(p.max_ms) ? l : static_cast<double>(p.max_ms);
      if (d < 0) d = 0;
    }
    // With unit in [0, 1), the jittered delay lands in [d/2, d).
    if (d > 0 && p.jitter) d = d / 2 + (d / 2) * unit;
    delay = round_to_u64(d);
  }
  return delay < kMaxDelayMs ? delay : kMaxDelayMs;
}

double jitter_unit() {
  thread_local std::mt19937_64 rng{[] {
    std::random_device dev;
    return (static_cast<std::uint64_t>(dev()) << 32) ^ dev();
  }()};
  std::uint64_t u = rng() >> 12;  // 52 bits
  return static_cast<double>(u) / 4503599627370496.0;  // 2^52
}

}  // namespace nesko::backoff
