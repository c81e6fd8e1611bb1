// Saturating unsigned 64-bit arithmetic for derived limits: a product or sum
// that would wrap becomes the largest value instead.
#pragma once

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

}  // namespace nesko
