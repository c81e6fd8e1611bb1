/*
 * Tracks, for each worker process running in a slot, whether it has said READY=1 and when it last
 * showed it was alive. The supervisor feeds it through heard, prunes it with keep_only after each
 * tick, and reads ready_count and all_alive against the same slot list.
 */
#include "supervisor/relay.h"

#include <fmt/format.h>

namespace nesko::supervisor {

void ReadinessBook::heard(pid_t pid, const notify::Message& message,
                          const std::vector<Supervision::Slot>& slots, Clock::time_point now) {
  if (!runs_in_a_slot(pid, slots)) return;
  // The first datagram from a slot's process creates its entry as not ready.
  Heard& h = heard_[pid];
  // Only the first READY=1 starts the liveness clock; a repeated READY=1 leaves last_alive alone.
  if (message.ready && !h.ready) {
    h.ready = true;
    h.last_alive = now;
  }
  if (message.watchdog) h.last_alive = now;
}

void ReadinessBook::keep_only(const std::vector<Supervision::Slot>& slots) {
  std::erase_if(heard_, [&](const auto& entry) { return !runs_in_a_slot(entry.first, slots); });
}

std::size_t ReadinessBook::ready_count(const std::vector<Supervision::Slot>& slots) const {
  std::size_t n = 0;
  for (const auto& slot : slots) {
    if (!slot.pid) continue;
    auto it = heard_.find(*slot.pid);
    if (it != heard_.end() && it->second.ready) ++n;
  }
  return n;
}

bool ReadinessBook::all_alive(const std::vector<Supervision::Slot>& slots, Clock::time_point now,
                              Clock::duration interval) const {
  for (const auto& slot : slots) {
    if (!slot.pid) continue;
    auto it = heard_.find(*slot.pid);
    if (it == heard_.end() || !it->second.ready) continue;
    // Strictly greater: with a 10 s interval, a process last alive at 0 s still passes at exactly
    // 10 s and fails just after.
    if (now - it->second.last_alive > interval) return false;
  }
  return true;
}

std::string relay_status(std::size_t ready, std::size_t running, std::size_t procs, bool draining) {
  if (draining) return fmt::format("draining: {} of {} worker processes still running", running, procs);
  return fmt::format("{} of {} worker processes ready", ready, procs);
}

}  // namespace nesko::supervisor
