// A collect point: lets the runtime say that it will look at results handed
// back from other threads soon anyway, so that those threads need not wake
// it for each one. A completion flusher holds it while a flush window is
// open, since it wakes at the window's deadline whatever happens; a thread
// handing back a result while the point is held leaves it queued without a
// wake-up, and the release at the deadline collects it, in time to join
// that flush.
//
// Thread rule: hold() and release() on runtime threads; held() on any
// thread; set_collector() once, before the first hold. Every release()
// after a result was queued without a wake-up runs the collector, so
// nothing handed back while the point was held waits longer than the hold.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

namespace nesko::rt {

class CollectPoint {
 public:
  // `collect` takes what was handed back without a wake-up and schedules it
  // on the runtime; true when it scheduled anything.
  void set_collector(std::function<bool()> collect) { collect_ = std::move(collect); }

  void hold() { holds_.fetch_add(1, std::memory_order_seq_cst); }

  // Ends one hold and runs the collector; true when it scheduled anything.
  // The hold ends first: a result handed back after that wakes the runtime
  // itself, one handed back before it is the collector's.
  bool release() {
    holds_.fetch_sub(1, std::memory_order_seq_cst);
    return collect_ ? collect_() : false;
  }

  // Whether a release is still to come: a producer that sees true after
  // queueing its result (under the lock the collector takes) may skip the
  // wake-up.
  bool held() const { return holds_.load(std::memory_order_seq_cst) > 0; }

 private:
  std::atomic<int> holds_{0};
  std::function<bool()> collect_;
};

}  // namespace nesko::rt
