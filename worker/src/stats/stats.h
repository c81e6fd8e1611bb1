// The per-process statistics record: lock-free counters, gauges and
// per-lane duration histograms, and the stats line built from them.
// Thread rule: every counter and gauge is atomic; any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace nesko::stats {

enum class Lane : std::uint8_t { sync = 0, async = 1, cpu = 2 };

inline constexpr std::size_t kBuckets = 24;
using Buckets = std::array<std::uint64_t, kBuckets>;

// Bucket of a duration in whole milliseconds: min(floor(log2(max(ms, 1))), 23).
std::size_t bucket_of(std::uint64_t ms);

// Estimated q-th percentile (q in 1..100), in milliseconds; 0 when empty.
std::uint64_t percentile(const Buckets& buckets, std::uint64_t q);

class Stats {
 public:
  // One atomic increment of the lane's bucket; no allocation.
  void record_duration(Lane lane, std::chrono::nanoseconds duration);

  // The base stats line. Empties the histograms, so each recorded duration
  // appears in exactly one line.
  std::string build_line();

  // Tracks the cpu backlog gate: a depth above 0 pauses fetching, 0 resumes.
  // Each transition is logged once, whatever the number of callers.
  void set_backlog(std::uint64_t depth, std::uint64_t now_ms);
  bool backlog_paused() const { return backlog_paused_.load(std::memory_order_relaxed); }

  // Takes the lane's histogram, leaving it empty.
  Buckets take_histogram(Lane lane);

  // Every duration the lane recorded since the start, never emptied (the
  // metrics endpoint's histogram), and their sum.
  Buckets lifetime_histogram(Lane lane) const;
  std::uint64_t lifetime_sum_ns(Lane lane) const;

  std::atomic<std::uint64_t> fetched{0};
  std::atomic<std::uint64_t> ok{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> retried{0};
  std::atomic<std::uint64_t> dlq{0};
  std::atomic<std::uint64_t> duplicate{0};
  std::atomic<std::uint64_t> expired{0};
  std::atomic<std::uint64_t> cpu_lost{0};
  std::atomic<std::int64_t> inflight_io{0};
  std::atomic<std::int64_t> inflight_cpu{0};

 private:
  std::array<std::array<std::atomic<std::uint64_t>, kBuckets>, 3> histograms_{};
  std::array<std::array<std::atomic<std::uint64_t>, kBuckets>, 3> lifetime_{};
  std::array<std::atomic<std::uint64_t>, 3> lifetime_sum_ns_{};
  std::atomic<bool> backlog_paused_{false};
  std::atomic<std::uint64_t> backlog_since_ms_{0};
};

}  // namespace nesko::stats
