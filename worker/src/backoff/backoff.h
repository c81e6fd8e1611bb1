// Retry delays: exponential backoff with optional jitter, clamped to 30 days.
#pragma once

#include <cstdint>
#include <optional>

namespace nesko::backoff {

inline constexpr std::uint64_t kMaxDelayMs = 2'592'000'000;  // 30 days

struct Params {
  std::uint64_t base_ms = 500;
  double factor = 2.0;
  std::uint64_t max_ms = 60000;
  bool jitter = true;
};

// The delay before retry number `retry` (1 for the first retry). A countdown,
// when given, replaces the computed backoff. `unit` is a uniform draw in
// [0, 1) used only for jitter, which keeps at least half of the delay.
std::uint64_t retry_delay_ms(const Params& params, std::uint32_t retry,
                             std::optional<std::uint64_t> countdown_ms, double unit);

// A uniform draw in [0, 1) with 52 random bits, from a per-thread generator
// seeded by the operating system.
double jitter_unit();

}  // namespace nesko::backoff
