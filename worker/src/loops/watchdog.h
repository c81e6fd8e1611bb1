// The asyncio wedge watchdog.
//
// A coroutine task whose body makes a blocking call (time.sleep, a
// synchronous HTTP request, a blocking database driver) stops its loop
// thread from ever running callbacks again, and nothing inside the process
// can get that loop back. Every 5 seconds (the first probe at once) the
// watchdog calls the shim's heartbeat() on a thread of its own, publishes
// the largest loop lag for the stats line and decides per loop whether it
// is wedged; a wedged loop ends the worker with exit status 87, so that its
// supervisor starts a fresh one and crash recovery redelivers the entries
// that were in flight.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/result.h"
#include "ctx/context.h"
#include "pyrt/runtime.h"

namespace nesko::loops {

using WatchClock = std::chrono::steady_clock;

// A loop whose heartbeat stamp is at least this old is stale.
inline constexpr std::uint64_t kStaleStampMs = 15000;
// A stale loop is wedged when it finished nothing for this long with tasks
// outstanding on it ...
inline constexpr std::uint64_t kNoProgressMs = 15000;
// ... or when a submission was refused at most this long ago.
inline constexpr std::uint64_t kRecentRejectionMs = 15000;
inline constexpr std::chrono::seconds kHeartbeatPeriod{5};

// The rule for one loop: stale, and either a recent rejection or tasks
// outstanding with no progress for kNoProgressMs.
bool loop_wedged(const pyrt::LoopSample& sample, std::uint64_t since_progress_ms,
                 bool rejection_recent);

// The evidence for the ERROR line.
struct WedgeReport {
  std::size_t loop_index = 0;
  std::uint64_t lag_ms = 0;
  std::uint64_t outstanding = 0;
  std::uint64_t since_progress_ms = 0;
  std::uint64_t async_rejected = 0;  // the highest rejection count seen
};

// What the watchdog remembers between successful probes: per loop the last
// completed count and when it last changed, and the rejection count and
// when it last rose. Pure: the caller supplies the time.
class WedgeWatch {
 public:
  explicit WedgeWatch(std::uint64_t rejected_at_start) : last_rejected_(rejected_at_start) {}

  struct Verdict {
    std::uint64_t max_lag_ms = 0;       // largest lag_ms of the sample, 0 for no loops
    std::optional<WedgeReport> wedged;  // the first wedged loop, in loop order
  };

  // One successful probe: its sample, async_rejected as read after it, and
  // the monotonic time of the probe. Loops after a wedged one are not
  // looked at (the process ends on the first).
  Verdict observe(const std::vector<pyrt::LoopSample>& sample, std::uint64_t rejected,
                  WatchClock::time_point now);

 private:
  struct Tracker {
    std::uint64_t completed = 0;
    WatchClock::time_point changed;
  };
  std::vector<Tracker> trackers_;
  std::uint64_t last_rejected_;
  std::optional<WatchClock::time_point> last_rejection_at_;
};

// Everything the watchdog reads and does besides its rule. wedge_loop fills
// it from the worker context; tests put their own pieces in.
struct WatchdogPorts {
  std::function<bool()> shutdown_requested;
  std::function<std::uint64_t()> async_rejected;
  // Blocking, may take the GIL: runs on the watchdog's probe thread, never
  // on the async runtime. An exception from it counts as a panicked probe.
  std::function<Result<std::vector<pyrt::LoopSample>>()> probe;
  std::function<WatchClock::time_point()> now;
  std::atomic<std::uint64_t>* max_lag_ms = nullptr;
  // Called after each answered probe that found no loop stale (or that
  // found the heartbeat unavailable: the probe thread still got the GIL).
  std::function<void()> alive;
  // Called after the ERROR line of a wedged loop; the worker's ends the
  // process. If it returns, the watch ends.
  std::function<void(const WedgeReport&)> on_wedged;
  WatchClock::duration period = kHeartbeatPeriod;
};

// The watch itself. Runs until a loop is found wedged (and on_wedged
// returns) or the task is cancelled. `ports` must outlive it. Stops the
// process when its probe thread cannot be started.
boost::asio::awaitable<void> run_wedge_watch(WatchdogPorts& ports);

// The worker's watchdog: the real probe, the context's shutdown flag,
// rejection count and loop_lag_ms, and exit status 87. Never returns.
boost::asio::awaitable<void> wedge_loop(ctx::WorkerContext& ctx);

}  // namespace nesko::loops
