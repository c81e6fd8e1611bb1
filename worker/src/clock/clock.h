// The worker's notion of "now": the Redis server's clock, anchored on a TIME
// sample and extrapolated with this host's monotonic clock, so every worker
// and client compares due times and deadlines against one shared clock.
// Until a sample succeeds it falls back to this host's system clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace nesko::clock {

// Milliseconds since the Unix epoch on the process-wide clock. Any thread,
// never blocks, never fails.
std::uint64_t now_ms();

// Milliseconds of a TIME reply: seconds * 1000 + microseconds / 1000,
// saturating; an unparseable reply is not a sample.
std::optional<std::int64_t> time_reply_ms(const std::string& seconds, const std::string& micros);

// The clock state behind now_ms(). One process-wide instance exists; tests
// build their own with fixed time sources.
class Clock {
 public:
  using MonoNow = std::chrono::steady_clock::time_point (*)();
  using SystemNow = std::chrono::system_clock::time_point (*)();

  Clock(MonoNow mono = &std::chrono::steady_clock::now,
        SystemNow system = &std::chrono::system_clock::now);

  std::uint64_t now_ms();

  // Records a successful TIME sample of `redis_ms`.
  void record_sample(std::int64_t redis_ms);

  // This host's system clock in ms since the epoch (negative before 1970).
  std::int64_t system_ms() const;

  bool anchored() const { return anchored_.load(std::memory_order_acquire); }
  // Milliseconds since the latest successful sample; 0 when unanchored.
  std::int64_t stale_ms() const;

  // Failure-streak bookkeeping for the refresher: returns whether the flag
  // changed, so each streak is reported once.
  bool set_failing() { return !failing_.exchange(true); }
  bool clear_failing() { return failing_.exchange(false); }

 private:
  std::int64_t mono_ms_since_anchor() const;

  MonoNow mono_;
  SystemNow system_;
  std::chrono::steady_clock::time_point anchor_{};
  std::atomic<bool> anchored_{false};
  std::atomic<std::int64_t> base_{0};
  std::atomic<std::int64_t> sample_offset_{0};
  std::atomic<bool> failing_{false};
  std::atomic<bool> before_epoch_reported_{false};
};

// The process-wide clock.
Clock& process_clock();

// Period of the refresher for a process id: (pid mod 15) + 15 seconds.
std::chrono::seconds refresh_period(int pid);

// Log the outcome of the startup sample (skew INFO or WARN), or the startup
// failure WARN.
void report_startup_sample(std::int64_t redis_ms, std::int64_t local_ms);
void report_startup_failure(const std::string& error);

// Refresher tick outcomes: record and log per the failure-streak rules.
void on_refresh_success(Clock& clock, std::int64_t redis_ms);
void on_refresh_failure(Clock& clock, const std::string& error);

}  // namespace nesko::clock
