// Bucket counts added across processes and restarts stop at the top rather
// than wrap to a small number.
// Thread rule: pure functions; any thread.
#pragma once

#include <cstdint>
#include <limits>

namespace nesko::metrics {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

}  // namespace nesko::metrics
