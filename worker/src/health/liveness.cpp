/*
 * Records when each heartbeat was last stamped, in steady-clock milliseconds, and reports the
 * first beat that has been silent longer than its allowance. Stamps are relaxed atomics, so
 * stamp() and stale() may run on different threads. The constructor stamps every beat with now_ms,
 * so a new Liveness starts fresh.
 */
#include "health/liveness.h"

#include <chrono>

#include "base/saturating.h"

namespace nesko::health {

const char* beat_name(Beat beat) {
  switch (beat) {
    case Beat::fetch: return "fetch loop";
    case Beat::runtime: return "async runtime";
    case Beat::python: return "asyncio loops";
  }
  // Reached only for a value outside the three enumerators.
  return "unknown";
}

Allowances worker_allowances(std::uint64_t redis_timeout_s) {
  // Saturating math caps huge timeouts instead of wrapping. For example, 5 s gives 5000 ms, so
  // fetch_ms becomes 5000·4 + 10000 = 30000.
  const std::uint64_t redis_ms = sat_mul(redis_timeout_s, 1000);
  return Allowances{
      .fetch_ms = sat_add(sat_mul(redis_ms, 4), 10'000),
      .runtime_ms = 10'000,
      .python_ms = 30'000,
  };
}

std::uint64_t steady_ms() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Liveness::Liveness(Allowances allowances, std::uint64_t now_ms)
    : allowance_ms_{allowances.fetch_ms, allowances.runtime_ms, allowances.python_ms} {
  for (auto& s : stamped_ms_) s.store(now_ms, std::memory_order_relaxed);
}

void Liveness::stamp(Beat beat, std::uint64_t now_ms) {
  stamped_ms_[static_cast<std::size_t>(beat)].store(now_ms, std::memory_order_relaxed);
}

std::optional<Staleness> Liveness::stale(std::uint64_t now_ms, bool draining) const {
  for (std::size_t i = 0; i < kBeats; ++i) {
    const auto beat = static_cast<Beat>(i);
    // While draining, only the runtime beat is checked.
    if (draining && beat != Beat::runtime) continue;
    const std::uint64_t at = stamped_ms_[i].load(std::memory_order_relaxed);
    // A stamp newer than now_ms counts as zero silence instead of wrapping to a huge value.
    const std::uint64_t silent = now_ms > at ? now_ms - at : 0;
    // The comparison is strict, so silence exactly equal to the allowance is not stale. Beats are
    // checked by index, and the first stale one is returned.
    if (silent > allowance_ms_[i]) return Staleness{beat, silent};
  }
  return std::nullopt;
}

}  // namespace nesko::health
