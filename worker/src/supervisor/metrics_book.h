// The supervisor's view of its worker processes' metrics and health, from
// the reports each sends every second: the whole command's figures (sums,
// per-process gauges labelled pid, counters that never go backwards when a
// process is replaced) and its liveness and readiness.
// Thread rule: pure decisions, driven by the supervisor's one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "metrics/snapshot.h"
#include "supervisor/supervision.h"

namespace nesko::supervisor {

// A report older than this says nothing of its process any more.
inline constexpr std::chrono::seconds kReportStaleAfter{3};

class MetricsBook {
 public:
  // A report from `pid`; ignored unless `pid` runs in a slot.
  void reported(pid_t pid, metrics::Snapshot snapshot, const std::vector<Supervision::Slot>& slots,
                Clock::time_point now);

  // Forgets processes no longer in a slot, keeping what they counted, and
  // counts the processes started after the first `procs`.
  void keep_only(const std::vector<Supervision::Slot>& slots);

  // The command's figures: the merged reports, the supervisor's own.
  metrics::Snapshot merged(const std::vector<Supervision::Slot>& slots) const;

  // No value: live. A process that has not reported yet is starting and
  // not judged; one whose last report is stale, or says it is not live, is
  // named.
  std::optional<std::string> not_live(const std::vector<Supervision::Slot>& slots, Clock::time_point now) const;
  // No value: every slot runs a process whose fresh report says it is ready.
  std::optional<std::string> not_ready(const std::vector<Supervision::Slot>& slots, bool draining,
                                       Clock::time_point now) const;

 private:
  struct Report {
    metrics::Snapshot snapshot;
    Clock::time_point at;
  };
  std::map<pid_t, Report> reports_;
  std::vector<pid_t> seen_;  // every process that ran in a slot
  metrics::Snapshot retired_;
};

// The value of an unlabelled sample of `family`, if the snapshot has one.
std::optional<double> unlabelled_value(const metrics::Snapshot& snapshot, std::string_view family);

}  // namespace nesko::supervisor
