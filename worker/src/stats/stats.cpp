/*
 * Records per-lane durations in log2-millisecond histograms and builds the periodic stats line
 * from them. record_duration bumps two histograms: an interval one, which build_line drains
 * through take_histogram, and a lifetime one that is only read. percentile estimates p50 and p99
 * from the drained buckets. set_backlog keeps a shared paused flag and the time the pause began,
 * so each pause and each resume is logged once.
 */
#include "stats/stats.h"

#include <unistd.h>

#include <bit>

#include <fmt/format.h>

#include "base/host.h"
#include "base/saturating.h"
#include "envelope/keys.h"
#include "logsink/log.h"

namespace nesko::stats {

// Example: ms=5 has 61 leading zeros, so 63-61 gives bucket 2, which covers 4..7 ms.
std::size_t bucket_of(std::uint64_t ms) {
  // countl_zero(0) is 64 and would underflow the subtraction below, so 0 ms shares bucket 0 with 1
  // ms.
  if (ms == 0) ms = 1;
  std::size_t log2 = 63 - static_cast<std::size_t>(std::countl_zero(ms));
  return log2 < kBuckets - 1 ? log2 : kBuckets - 1;
}

std::uint64_t percentile(const Buckets& buckets, std::uint64_t q) {
  std::uint64_t total = 0;
  for (auto c : buckets) total = sat_add(total, c);
  if (total == 0) return 0;
  // rank is ceil(total*q/100), at least 1. For total=10: q=50 gives (500+99)/100=5, and q=99 gives
  // 1089/100=10.
  std::uint64_t rank = at_least_1(sat_add(sat_mul(total, q), 99) / 100);
  std::uint64_t before = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    std::uint64_t c = buckets[i];
    if (c != 0 && sat_add(before, c) >= rank) {
      std::uint64_t lo = i == 0 ? 0 : (std::uint64_t{1} << i);
      std::uint64_t hi = std::uint64_t{1} << (i + 1);
      // Interpolates linearly inside the bucket's [lo,hi) range. Example: bucket 2 (4..8),
      // before=3, c=4, rank=5 gives 4+2*4/4=6.
      return lo + (rank - before) * (hi - lo) / c;
    }
    before = sat_add(before, c);
  }
  return 0;  // unreachable: rank <= total
}

void Stats::record_duration(Lane lane, std::chrono::nanoseconds duration) {
  // A negative duration counts as 0. Nanoseconds are then truncated to whole milliseconds for the
  // bucket.
  auto ns = duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
  const auto l = static_cast<std::size_t>(lane);
  const std::size_t bucket = bucket_of(ns / 1'000'000);
  histograms_[l][bucket].fetch_add(1, std::memory_order_relaxed);
  lifetime_[l][bucket].fetch_add(1, std::memory_order_relaxed);
  // The sum keeps full nanosecond precision, unlike the bucket.
  lifetime_sum_ns_[l].fetch_add(ns, std::memory_order_relaxed);
}

Buckets Stats::lifetime_histogram(Lane lane) const {
  Buckets out{};
  const auto& h = lifetime_[static_cast<std::size_t>(lane)];
  for (std::size_t i = 0; i < kBuckets; ++i) out[i] = h[i].load(std::memory_order_relaxed);
  return out;
}

std::uint64_t Stats::lifetime_sum_ns(Lane lane) const {
  return lifetime_sum_ns_[static_cast<std::size_t>(lane)].load(std::memory_order_relaxed);
}

Buckets Stats::take_histogram(Lane lane) {
  Buckets out{};
  auto& h = histograms_[static_cast<std::size_t>(lane)];
  // exchange reads and zeroes each bucket in one step, so a count recorded concurrently lands in
  // this line or the next, never in both.
  for (std::size_t i = 0; i < kBuckets; ++i) out[i] = h[i].exchange(0, std::memory_order_relaxed);
  return out;
}

std::string Stats::build_line() {
  Buckets sync = take_histogram(Lane::sync);
  Buckets async = take_histogram(Lane::async);
  Buckets cpu = take_histogram(Lane::cpu);
  auto load = [](const auto& a) { return a.load(std::memory_order_relaxed); };
  return fmt::format(
      "stats: pid={} host={} fetched={} ok={} failed={} retried={} dlq={} expired={} "
      "duplicate={} cpu_lost={} inflight_io={} inflight_cpu={} rss_mb={} sync_p50={} "
      "sync_p99={} async_p50={} async_p99={} cpu_p50={} cpu_p99={}",
      getpid(), envelope::node_name(), load(fetched), load(ok), load(failed), load(retried), load(dlq),
      load(expired), load(duplicate), load(cpu_lost), load(inflight_io), load(inflight_cpu),
      rss_mb(), percentile(sync, 50), percentile(sync, 99), percentile(async, 50),
      percentile(async, 99), percentile(cpu, 50), percentile(cpu, 99));
}

void Stats::set_backlog(std::uint64_t depth, std::uint64_t now_ms) {
  constexpr const char* kTarget = "nesko_worker::stats";
  if (depth > 0) {
    // Already paused: the stored start time is kept, so the logged duration covers the whole
    // pause.
    if (backlog_paused_.load(std::memory_order_relaxed)) return;
    // The start is stored before the flag flips, so whoever clears the
    // flag reads it; concurrent pausers store near-identical readings.
    backlog_since_ms_.store(now_ms);
    // Only the caller that flips the flag from false to true logs.
    if (!backlog_paused_.exchange(true)) {
      NESKO_WARN(kTarget, "cpu backlog full, fetching paused for all lanes including io",
                 {log::field("depth", depth)});
    }
    return;
  }
  if (!backlog_paused_.load(std::memory_order_relaxed)) return;
  // The start is read before the flag is cleared; a pauser running after the clear may overwrite
  // it.
  std::uint64_t since = backlog_since_ms_.load();
  if (backlog_paused_.exchange(false)) {
    // Clamped at 0 if now_ms is not past the stored start.
    std::uint64_t duration = now_ms > since ? now_ms - since : 0;
    NESKO_WARN(kTarget, "cpu backlog cleared, fetching resumed for all lanes",
               {log::field("duration_ms", duration)});
  }
}

}  // namespace nesko::stats
