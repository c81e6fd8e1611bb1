/*
 * Keeps the latest metrics snapshot from each worker process and answers from them with merged
 * metrics, liveness and readiness. reported stores a snapshot only for a pid that is currently in
 * a slot. keep_only remembers every pid it sees in the slots and folds the reports of pids no
 * longer in a slot into retired_, which merged passes to metrics::merge alongside the live
 * reports. not_live and not_ready walk the slots and return the first reason found, or nullopt.
 */
#include "supervisor/metrics_book.h"

#include <algorithm>

#include <fmt/format.h>

namespace nesko::supervisor {

namespace {

// Returns 0 if `to` is earlier than `from`.
std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

// Takes the first sample without labels in the named family. Returns nullopt when there is no such
// family or no such sample.
std::optional<double> unlabelled_value(const metrics::Snapshot& snapshot, std::string_view family) {
  for (const auto& f : snapshot) {
    if (f.name != family) continue;
    for (const auto& s : f.samples)
      if (s.labels.empty()) return s.value;
  }
  return std::nullopt;
}

void MetricsBook::reported(pid_t pid, metrics::Snapshot snapshot, const std::vector<Supervision::Slot>& slots,
                           Clock::time_point now) {
  if (!runs_in_a_slot(pid, slots)) return;
  // Replaces the pid's previous report and stamps it with its arrival time.
  reports_[pid] = Report{std::move(snapshot), now};
}

void MetricsBook::keep_only(const std::vector<Supervision::Slot>& slots) {
  for (const auto& slot : slots) {
    // seen_ holds every distinct pid that has ever occupied a slot.
    if (slot.pid && std::find(seen_.begin(), seen_.end(), *slot.pid) == seen_.end()) seen_.push_back(*slot.pid);
  }
  for (auto it = reports_.begin(); it != reports_.end();) {
    if (runs_in_a_slot(it->first, slots)) {
      ++it;
      continue;
    }
    // The ended process's counts are folded into retired_ before its report is dropped.
    metrics::absorb(retired_, it->second.snapshot);
    it = reports_.erase(it);
  }
}

metrics::Snapshot MetricsBook::merged(const std::vector<Supervision::Slot>& slots) const {
  std::vector<std::pair<int, metrics::Snapshot>> reports;
  for (const auto& [pid, report] : reports_) reports.emplace_back(pid, report.snapshot);
  metrics::Snapshot out = metrics::merge(reports, retired_);

  std::size_t running = 0;
  for (const auto& slot : slots) running += slot.pid ? 1 : 0;
  // Example: 4 slots and 6 pids seen gives 2 restarts. The subtraction is guarded, so fewer pids
  // than slots gives 0.
  const std::size_t restarts = seen_.size() > slots.size() ? seen_.size() - slots.size() : 0;
  out.push_back({"nesko_worker_processes", "Worker processes running under the supervisor.", metrics::Type::gauge,
                 metrics::Merge::latest, {{{}, static_cast<double>(running)}}, {}});
  out.push_back({"nesko_worker_restarts_total", "Worker processes the supervisor started to replace one that ended.",
                 metrics::Type::counter, metrics::Merge::sum, {{{}, static_cast<double>(restarts)}}, {}});
  return out;
}

std::optional<std::string> MetricsBook::not_live(const std::vector<Supervision::Slot>& slots,
                                                 Clock::time_point now) const {
  for (const auto& slot : slots) {
    // A slot being restarted, or a process that has not reported yet, does not count against
    // liveness here.
    if (!slot.pid) continue;
    auto it = reports_.find(*slot.pid);
    if (it == reports_.end()) continue;
    const std::uint64_t age = ms_between(it->second.at, now);
    if (age > static_cast<std::uint64_t>(std::chrono::milliseconds(kReportStaleAfter).count())) {
      return fmt::format("not live: worker process {} sent no report for {}ms", *slot.pid, age);
    }
    // A missing nesko_live counts as 0, so it reads as stalled.
    if (unlabelled_value(it->second.snapshot, "nesko_live").value_or(0) != 1) {
      return fmt::format("not live: worker process {} reports a stalled loop", *slot.pid);
    }
  }
  return std::nullopt;
}

std::optional<std::string> MetricsBook::not_ready(const std::vector<Supervision::Slot>& slots, bool draining,
                                                  Clock::time_point now) const {
  // Checked in this order: draining, then liveness, then that every slot has a running process
  // that has reported nesko_ready=1.
  if (draining) return "draining: not fetching new tasks";
  if (auto dead = not_live(slots, now)) return dead;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const auto& slot = slots[i];
    if (!slot.pid) return fmt::format("starting: worker process slot {} is being restarted", i);
    auto it = reports_.find(*slot.pid);
    if (it == reports_.end()) return fmt::format("starting: worker process {} has not reported yet", *slot.pid);
    if (unlabelled_value(it->second.snapshot, "nesko_ready").value_or(0) != 1) {
      return fmt::format("not ready: worker process {} is starting or cannot reach redis", *slot.pid);
    }
  }
  return std::nullopt;
}

}  // namespace nesko::supervisor
