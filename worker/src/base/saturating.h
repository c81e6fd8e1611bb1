// Saturating unsigned 64-bit arithmetic for derived limits: a product or sum
// that would wrap becomes the largest value instead.
// Thread rule: pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace nesko {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kU64Max : r;
}

constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}

constexpr std::uint64_t at_least_1(std::uint64_t v) { return v == 0 ? 1 : v; }

// A duration from an option's count, capped at about a century: far beyond
// any real wait, and safe to add to a clock's now() without overflow.
constexpr std::uint64_t kMaxDurationMs = 100ULL * 366 * 24 * 3600 * 1000;

constexpr std::chrono::milliseconds bounded_ms(std::uint64_t ms) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms < kMaxDurationMs ? ms : kMaxDurationMs));
}

constexpr std::chrono::milliseconds bounded_seconds(std::uint64_t s) {
  return bounded_ms(sat_mul(s, 1000));
}

}  // namespace nesko
