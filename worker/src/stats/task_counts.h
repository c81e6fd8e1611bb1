// Finished tasks by queue, task and outcome, and how long entries waited
// in their queue before they started, for the metrics endpoint. Queues and
// task names are fixed at construction, so counting takes no lock and
// allocates nothing; a task name outside the registered set counts as
// "(unregistered)", so hostile envelopes cannot grow the set of series.
// Thread rule: add() and record_wait() from any thread; reads are snapshots
// of atomics.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "stats/stats.h"

namespace nesko::stats {

enum class Outcome : std::uint8_t { ok, failed, retried, dead_lettered, expired, duplicate, lost };
inline constexpr std::size_t kOutcomes = 7;

// "ok", "failed", "retried", "dead_lettered", "expired", "duplicate", "lost".
const char* outcome_name(Outcome outcome);

inline constexpr const char* kUnregisteredTask = "(unregistered)";

class TaskCounts {
 public:
  TaskCounts(std::vector<std::string> queues, std::vector<std::string> tasks);

  // Ignored for a queue outside the set (the worker reads only its own).
  void add(std::string_view queue, std::string_view task, Outcome outcome);
  void record_wait(std::string_view queue, std::chrono::milliseconds waited);

  struct Row {
    std::string_view queue;
    std::string_view task;
    std::array<std::uint64_t, kOutcomes> counts{};
  };
  // Every (queue, task) that counted anything.
  std::vector<Row> rows() const;

  struct Wait {
    std::string_view queue;
    Buckets buckets{};  // the stats line's log2 millisecond buckets
    std::uint64_t sum_ms = 0;
  };
  std::vector<Wait> waits() const;

 private:
  std::size_t queue_index(std::string_view queue) const;  // queues_.size() when unknown
  std::size_t task_index(std::string_view task) const;    // the "(unregistered)" slot when unknown

  std::vector<std::string> queues_;  // sorted
  std::vector<std::string> tasks_;   // sorted, "(unregistered)" last
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // [queue][task][outcome]
  std::unique_ptr<std::atomic<std::uint64_t>[]> waits_;   // [queue][bucket]
  std::unique_ptr<std::atomic<std::uint64_t>[]> wait_sums_ms_;
};

}  // namespace nesko::stats
