// What the supervisor tells the service manager on behalf of its worker
// processes, decided from what each of them said to the supervisor's own
// notification socket: READY=1 once every slot runs a process that said it
// is ready, WATCHDOG=1 only while every ready process keeps saying it is
// alive, and a STATUS= line counting the ready processes.
// Thread rule: pure decisions, driven by the supervisor's one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "notify/notify.h"
#include "supervisor/supervision.h"

namespace nesko::supervisor {

class ReadinessBook {
 public:
  // A datagram from `pid`; ignored unless `pid` runs in a slot.
  void heard(pid_t pid, const notify::Message& message, const std::vector<Supervision::Slot>& slots,
             Clock::time_point now);

  // Forgets processes no longer in a slot (reaped, or never ours).
  void keep_only(const std::vector<Supervision::Slot>& slots);

  // How many slots run a process that said READY=1.
  std::size_t ready_count(const std::vector<Supervision::Slot>& slots) const;

  // Whether every process that said READY=1 has said WATCHDOG=1 (or READY=1)
  // within `interval` of `now`. A process still starting is not judged:
  // its start-up is bounded by its own time-outs.
  bool all_alive(const std::vector<Supervision::Slot>& slots, Clock::time_point now,
                 Clock::duration interval) const;

 private:
  struct Heard {
    bool ready = false;
    Clock::time_point last_alive;
  };
  std::map<pid_t, Heard> heard_;
};

// The supervisor's STATUS= line: ready processes of `procs`, or while
// draining the processes still running.
std::string relay_status(std::size_t ready, std::size_t running, std::size_t procs, bool draining);

}  // namespace nesko::supervisor
