// Liveness: the loops that must keep moving for a worker to be of any use
// (the fetch loop, the async runtime, the asyncio loops) each stamp a
// heartbeat as they go, and each is judged against an allowance of its own
// period. Never tied to Redis reachability: a fetch loop that keeps retrying
// an unreachable Redis is alive, and restarting the worker would not bring
// Redis back.
// Thread rule: stamp() and stale() from any thread (atomic stamps).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace nesko::health {

enum class Beat : std::uint8_t { fetch = 0, runtime = 1, python = 2 };
inline constexpr std::size_t kBeats = 3;

// "fetch loop", "async runtime", "asyncio loops".
const char* beat_name(Beat beat);

// How long each heartbeat may go unstamped, in ms.
struct Allowances {
  std::uint64_t fetch_ms = 0;
  std::uint64_t runtime_ms = 0;
  std::uint64_t python_ms = 0;
};

// The worker's allowances: a fetch round waits at most for a connect, a
// blocking read and a group re-creation, each bounded by --redis-timeout;
// the runtime's lag timer ticks every 100 ms; the asyncio loops are probed
// every 5 s through the GIL.
Allowances worker_allowances(std::uint64_t redis_timeout_s);

// Milliseconds on the monotonic clock.
std::uint64_t steady_ms();

struct Staleness {
  Beat beat;
  std::uint64_t silent_ms;  // since its last stamp
};

class Liveness {
 public:
  // Every heartbeat counts as stamped at `now_ms`.
  Liveness(Allowances allowances, std::uint64_t now_ms);

  void stamp(Beat beat, std::uint64_t now_ms);

  // The first heartbeat silent for longer than its allowance; none when
  // all are fresh. While draining the fetch loop has ended and the asyncio
  // probe is paused, so only the runtime is judged.
  std::optional<Staleness> stale(std::uint64_t now_ms, bool draining) const;

 private:
  std::array<std::uint64_t, kBeats> allowance_ms_;
  std::array<std::atomic<std::uint64_t>, kBeats> stamped_ms_;
};

}  // namespace nesko::health
