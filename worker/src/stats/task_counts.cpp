/*
 * Counts finished tasks per queue, task and outcome, and queue waits per queue, in flat atomic
 * arrays sized once by the constructor. The queue and task lists are sorted so that add and
 * record_wait find indices by binary search. An unknown queue is ignored, and an unknown task
 * lands in the trailing "(unregistered)" slot. rows and waits read the arrays into snapshots whose
 * string_views point into this object's own name vectors.
 */
#include "stats/task_counts.h"

#include <algorithm>

namespace nesko::stats {

const char* outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::ok: return "ok";
    case Outcome::failed: return "failed";
    case Outcome::retried: return "retried";
    case Outcome::dead_lettered: return "dead_lettered";
    case Outcome::expired: return "expired";
    case Outcome::duplicate: return "duplicate";
    case Outcome::lost: return "lost";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

TaskCounts::TaskCounts(std::vector<std::string> queues, std::vector<std::string> tasks)
    : queues_(std::move(queues)), tasks_(std::move(tasks)) {
  std::sort(queues_.begin(), queues_.end());
  // Duplicates collapse, so each queue has one index and lower_bound finds it.
  queues_.erase(std::unique(queues_.begin(), queues_.end()), queues_.end());
  // A caller-supplied "(unregistered)" is dropped here so that it exists only once, as the last
  // slot.
  std::erase(tasks_, std::string(kUnregisteredTask));
  std::sort(tasks_.begin(), tasks_.end());
  tasks_.erase(std::unique(tasks_.begin(), tasks_.end()), tasks_.end());
  tasks_.emplace_back(kUnregisteredTask);
  // Example: 2 queues and 3 tasks plus "(unregistered)" gives 2*4*7=56 counters.
  const std::size_t cells = queues_.size() * tasks_.size() * kOutcomes;
  counts_ = std::make_unique<std::atomic<std::uint64_t>[]>(cells);
  waits_ = std::make_unique<std::atomic<std::uint64_t>[]>(queues_.size() * kBuckets);
  wait_sums_ms_ = std::make_unique<std::atomic<std::uint64_t>[]>(queues_.size());
}

std::size_t TaskCounts::queue_index(std::string_view queue) const {
  auto it = std::lower_bound(queues_.begin(), queues_.end(), queue);
  return it != queues_.end() && *it == queue ? static_cast<std::size_t>(it - queues_.begin()) : queues_.size();
}

std::size_t TaskCounts::task_index(std::string_view task) const {
  // The search skips the last slot, so any name that is not registered, "(unregistered)" included,
  // falls back to it.
  const auto registered = tasks_.end() - 1;
  auto it = std::lower_bound(tasks_.begin(), registered, task);
  return it != registered && *it == task ? static_cast<std::size_t>(it - tasks_.begin()) : tasks_.size() - 1;
}

void TaskCounts::add(std::string_view queue, std::string_view task, Outcome outcome) {
  const std::size_t q = queue_index(queue);
  if (q == queues_.size()) return;
  // Example: q=1, task index 2, 4 task slots, Outcome::failed(1) gives (1*4+2)*7+1=43.
  const std::size_t cell = (q * tasks_.size() + task_index(task)) * kOutcomes + static_cast<std::size_t>(outcome);
  counts_[cell].fetch_add(1, std::memory_order_relaxed);
}

void TaskCounts::record_wait(std::string_view queue, std::chrono::milliseconds waited) {
  const std::size_t q = queue_index(queue);
  if (q == queues_.size()) return;
  // A negative wait counts as 0 ms.
  const auto ms = waited.count() > 0 ? static_cast<std::uint64_t>(waited.count()) : 0;
  waits_[q * kBuckets + bucket_of(ms)].fetch_add(1, std::memory_order_relaxed);
  wait_sums_ms_[q].fetch_add(ms, std::memory_order_relaxed);
}

std::vector<TaskCounts::Row> TaskCounts::rows() const {
  std::vector<Row> out;
  for (std::size_t q = 0; q < queues_.size(); ++q) {
    for (std::size_t t = 0; t < tasks_.size(); ++t) {
      Row row{queues_[q], tasks_[t], {}};
      bool any = false;
      for (std::size_t o = 0; o < kOutcomes; ++o) {
        row.counts[o] = counts_[(q * tasks_.size() + t) * kOutcomes + o].load(std::memory_order_relaxed);
        any = any || row.counts[o] != 0;
      }
      // Pairs whose counts are all zero are left out, so the rows stay few.
      if (any) out.push_back(row);
    }
  }
  return out;
}

std::vector<TaskCounts::Wait> TaskCounts::waits() const {
  std::vector<Wait> out;
  for (std::size_t q = 0; q < queues_.size(); ++q) {
    Wait w{queues_[q], {}, wait_sums_ms_[q].load(std::memory_order_relaxed)};
    for (std::size_t b = 0; b < kBuckets; ++b) w.buckets[b] = waits_[q * kBuckets + b].load(std::memory_order_relaxed);
    // Every queue appears, even one with no waits recorded.
    out.push_back(w);
  }
  return out;
}

}  // namespace nesko::stats
