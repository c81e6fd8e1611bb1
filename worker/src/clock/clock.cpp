/*
 * Keeps a process-wide millisecond clock anchored on the Redis TIME command. record_sample stores
 * a base equal to the Redis time minus the monotonic time elapsed since the first sample. now_ms
 * adds the elapsed time back, so reads advance monotonically between samples. Before any sample,
 * now_ms falls back to the system clock. time_reply_ms converts a TIME reply, and the report_* and
 * on_refresh_* helpers feed samples in and log state changes. Those helpers log only when
 * set_failing or clear_failing reports a change, which keeps repeated failures to one warning.
 */
#include "clock/clock.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "logsink/log.h"

namespace nesko::clock {

namespace {

constexpr const char* kTarget = "nesko_worker::clock";
// A clock that is already anchored stays quiet until this much time (90 s) has passed since its
// last good sample.
constexpr std::int64_t kStaleWarnMs = 90000;

std::int64_t sat_add_i64(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  // a + b can only overflow in the direction of b's sign, so the result clamps to that end.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

std::int64_t sat_sub_i64(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  // a - b overflows upward when b is negative and downward otherwise.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

}  // namespace

// Both parts must parse completely as signed decimals. The result is s * 1000 + us / 1000,
// truncated; for example, "12" and "345678" give 12345.
std::optional<std::int64_t> time_reply_ms(const std::string& seconds, const std::string& micros) {
  std::int64_t s = 0, us = 0;
  auto r1 = std::from_chars(seconds.data(), seconds.data() + seconds.size(), s);
  auto r2 = std::from_chars(micros.data(), micros.data() + micros.size(), us);
  if (r1.ec != std::errc{} || r1.ptr != seconds.data() + seconds.size() || r2.ec != std::errc{} ||
      r2.ptr != micros.data() + micros.size()) {
    return std::nullopt;
  }
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(s, 1000, &ms)) return s > 0 ? INT64_MAX : INT64_MIN;
  return sat_add_i64(ms, us / 1000);
}

Clock::Clock(MonoNow mono, SystemNow system) : mono_(mono), system_(system) {}

std::int64_t Clock::mono_ms_since_anchor() const {
  auto d = mono_() - anchor_;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::int64_t Clock::system_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(system_().time_since_epoch())
      .count();
}

std::uint64_t Clock::now_ms() {
  if (anchored()) {
    // Example: redis_ms 1000 recorded 200 ms after the anchor stores a base of 800, so a read 500
    // ms after the anchor returns 1300. Negative sums clamp to 0.
    std::int64_t r = sat_add_i64(base_.load(std::memory_order_relaxed), mono_ms_since_anchor());
    return r > 0 ? static_cast<std::uint64_t>(r) : 0;
  }
  auto since_epoch = system_().time_since_epoch();
  // Pre-epoch system times return 0 instead of wrapping to a huge unsigned value.
  if (since_epoch.count() >= 0) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  }
  // exchange lets only the first caller log, so the warning appears once per Clock.
  if (!before_epoch_reported_.exchange(true)) {
    NESKO_WARN("nesko_worker::ctx",
               "system clock reads before the unix epoch: now_ms is returning 0 until it passes "
               "1970");
  }
  return 0;
}

void Clock::record_sample(std::int64_t redis_ms) {
  // Samples come from one thread at a time (start-up, then the refresher);
  // readers are any thread. The first sample is published only once its
  // base is stored, so no reader ever sees an anchored clock without one.
  const bool first = !anchored();
  // Only the first sample sets the anchor. Later samples keep it and move the base instead:
  // redis_ms 31050 at e = 30000 gives a base of 1050.
  if (first) anchor_ = mono_();
  std::int64_t e = mono_ms_since_anchor();
  base_.store(sat_sub_i64(redis_ms, e), std::memory_order_relaxed);
  // The elapsed time of this sample is kept so stale_ms can measure the time since the last
  // success.
  sample_offset_.store(e, std::memory_order_relaxed);
  if (first) anchored_.store(true, std::memory_order_release);
}

std::int64_t Clock::stale_ms() const {
  if (!anchored()) return 0;
  // An unanchored clock reports 0.
  return mono_ms_since_anchor() - sample_offset_.load(std::memory_order_relaxed);
}

Clock& process_clock() {
  static Clock* clock = new Clock();  // never destroyed: read until _exit
  return *clock;
}

std::uint64_t now_ms() { return process_clock().now_ms(); }

std::chrono::seconds refresh_period(int pid) {
  // For example, pid 7 gives 22 s. Non-negative pids map into 15 to 29 s, and abs folds a negative
  // remainder back into that range.
  return std::chrono::seconds(static_cast<std::int64_t>(std::abs(pid % 15)) + 15);
}

void report_startup_sample(std::int64_t redis_ms, std::int64_t local_ms) {
  std::int64_t skew = sat_sub_i64(redis_ms, local_ms);
  // A skew of 1000 ms or more in either direction warns; for example, redis 5000 against local
  // 3900 is 1100.
  if (skew > 999 || skew < -999) {
    NESKO_WARN(kTarget,
               "this host's clock disagrees with redis by more than a second. nesko reads the "
               "redis clock, so scheduling is unaffected, but every log timestamp and anything "
               "enqueued from this host is off by that much: fix ntp here",
               {log::field("skew_ms", skew)});
  } else {
    NESKO_INFO(kTarget, "clock anchored on redis TIME", {log::field("skew_ms", skew)});
  }
}

void report_startup_failure(const std::string& error) {
  NESKO_WARN(kTarget,
             fmt::format("redis TIME failed at startup ({}): falling back to this host's local "
                         "clock until a sample succeeds. Delayed, retried and expiring tasks will "
                         "compare against a clock the rest of the fleet does not share "
                         "(PROTOCOL.md section 4)",
                         error));
}

void on_refresh_success(Clock& clock, std::int64_t redis_ms) {
  clock.record_sample(redis_ms);
  // Recovery is logged only when clear_failing reports that a failing state was cleared.
  if (clock.clear_failing()) {
    NESKO_INFO(kTarget, "redis TIME is answering again: clock re anchored");
  }
}

void on_refresh_failure(Clock& clock, const std::string& error) {
  // An unanchored clock is running on the system clock, so the first failure warns at once,
  // without waiting for staleness.
  if (!clock.anchored()) {
    if (clock.set_failing()) {
      NESKO_WARN(kTarget,
                 fmt::format("redis TIME is still failing ({}): this worker's absolute "
                             "timestamps come from its own system clock, which the rest of the "
                             "fleet does not share (PROTOCOL.md section 4)",
                             error));
    }
    return;
  }
  std::int64_t stale = clock.stale_ms();
  // An anchored clock tolerates failures silently until 90 s have passed since its last good
  // sample.
  if (stale < kStaleWarnMs) return;
  if (clock.set_failing()) {
    NESKO_WARN(kTarget,
               fmt::format("redis TIME has not answered for {}ms ({}). The clock is still "
                           "extrapolating monotonically from the last sample and drifts about "
                           "3ms per minute, so reads stay usable; this is redis telling you "
                           "something, not a clock fault",
                           stale, error),
               {log::field("stale_ms", stale)});
  }
}

}  // namespace nesko::clock
