/*
 * Tests MetricsBook, which keeps the last metric snapshot each supervised process reported, keyed
 * by pid, and merges those snapshots across the current slots. keep_only drops pids that are no
 * longer in the slots. reported stores a snapshot only for a pid that occupies a slot. merged
 * keeps summed counters from processes that have gone, labels per-process gauges with their pid,
 * and adds process and restart families. not_live and not_ready give a reason the group fails,
 * judged against when each report arrived. Each test calls keep_only before reporting, as a
 * supervisor would after the slots change.
 */
#include <gtest/gtest.h>

#include "supervisor/metrics_book.h"

namespace nesko::supervisor {
namespace {

using metrics::Merge;
using metrics::Type;
using std::chrono::seconds;

// Only the pid of each Slot is set, and the other two fields are value-initialised; std::nullopt
// stands for an empty slot.
std::vector<Supervision::Slot> slots_of(std::initializer_list<std::optional<pid_t>> pids) {
  std::vector<Supervision::Slot> out;
  for (auto pid : pids) out.push_back(Supervision::Slot{pid, {}, {}});
  return out;
}

// One sum-merged counter labelled outcome=ok and two per-process gauges, which carry 1.0 for true
// and 0.0 for false.
metrics::Snapshot report(double ok, bool live, bool ready) {
  return {
      {"nesko_tasks_total", "h", Type::counter, Merge::sum, {{{{"outcome", "ok"}}, ok}}, {}},
      {"nesko_live", "h", Type::gauge, Merge::per_process, {{{}, live ? 1.0 : 0.0}}, {}},
      {"nesko_ready", "h", Type::gauge, Merge::per_process, {{{}, ready ? 1.0 : 0.0}}, {}},
  };
}

// Matches the family name and the exact label set; -1 is returned when nothing matches, which lets
// tests assert that a series was dropped.
double sample(const metrics::Snapshot& s, std::string_view family, const metrics::Labels& labels = {}) {
  for (const auto& f : s)
    if (f.name == family)
      for (const auto& x : f.samples)
        if (x.labels == labels) return x.value;
  return -1;
}

TEST(MetricsBook, CountersSurviveAReplacedProcess) {
  const Clock::time_point t0{};
  MetricsBook book;
  auto slots = slots_of({10, 11});
  book.keep_only(slots);
  book.reported(10, report(5, true, true), slots, t0);
  book.reported(11, report(7, true, true), slots, t0);
  book.reported(99, report(1000, true, true), slots, t0);  // not ours
  // 5 from pid 10 plus 7 from pid 11 gives 12; the 1000 from pid 99 is ignored because 99 is in no
  // slot.
  EXPECT_EQ(sample(book.merged(slots), "nesko_tasks_total", {{"outcome", "ok"}}), 12);
  EXPECT_EQ(sample(book.merged(slots), "nesko_worker_restarts_total"), 0);

  // 10 dies and slot 0 runs 12, which has counted nothing yet.
  slots = slots_of({std::nullopt, 11});
  book.keep_only(slots);
  // Pid 10 has left the slots, but its 5 still counts: 5 + 7 = 12.
  EXPECT_EQ(sample(book.merged(slots), "nesko_tasks_total", {{"outcome", "ok"}}), 12);
  // Only occupied slots count, so this is one of two.
  EXPECT_EQ(sample(book.merged(slots), "nesko_worker_processes"), 1);
  slots = slots_of({12, 11});
  book.keep_only(slots);
  book.reported(12, report(1, true, true), slots, t0);
  const auto merged = book.merged(slots);
  // The new process adds its 1 to the kept total: 12 + 1 = 13.
  EXPECT_EQ(sample(merged, "nesko_tasks_total", {{"outcome", "ok"}}), 13);
  // Slot 0 moving from pid 10 to pid 12 counts as one restart.
  EXPECT_EQ(sample(merged, "nesko_worker_restarts_total"), 1);
  EXPECT_EQ(sample(merged, "nesko_live", {{"pid", "12"}}), 1);
  EXPECT_EQ(sample(merged, "nesko_live", {{"pid", "10"}}), -1) << "a gone process's gauges go with it";
}

TEST(MetricsBook, LivenessAndReadinessTable) {
  const Clock::time_point t0{};
  const auto slots = slots_of({10, 11});
  // Every report is made at t0 and judged at `now`; an expected message is matched as a prefix.
  struct Case {
    const char* name;
    std::optional<metrics::Snapshot> r10, r11;
    Clock::time_point now;
    bool draining;
    const char* not_live;   // prefix, or nullptr
    const char* not_ready;  // prefix, or nullptr
  };
  const Case cases[] = {
      {"all ready", report(0, true, true), report(0, true, true), t0 + seconds(1), false, nullptr, nullptr},
      {"one not reported yet", report(0, true, true), std::nullopt, t0, false, nullptr,
       "starting: worker process 11 has not reported yet"},
      {"one starting", report(0, true, true), report(0, true, false), t0, false, nullptr,
       "not ready: worker process 11"},
      {"one stalled", report(0, true, true), report(0, false, false), t0, false,
       "not live: worker process 11 reports a stalled loop", "not live: worker process 11"},
      {"reports stale", report(0, true, true), report(0, true, true), t0 + seconds(4), false,
       "not live: worker process 10 sent no report for 4000ms", "not live: worker process 10"},
      {"draining", report(0, true, true), report(0, true, true), t0, true, nullptr, "draining"},
  };
  for (const auto& c : cases) {
    MetricsBook book;
    book.keep_only(slots);
    // A nullopt report leaves that process unreported, so the book has nothing for it.
    if (c.r10) book.reported(10, *c.r10, slots, t0);
    if (c.r11) book.reported(11, *c.r11, slots, t0);
    const auto live = book.not_live(slots, c.now);
    const auto ready = book.not_ready(slots, c.draining, c.now);
    if (c.not_live == nullptr) {
      EXPECT_FALSE(live) << c.name << ": " << live.value_or("");
    } else {
      ASSERT_TRUE(live) << c.name;
      EXPECT_TRUE(live->starts_with(c.not_live)) << c.name << ": " << *live;
    }
    if (c.not_ready == nullptr) {
      EXPECT_FALSE(ready) << c.name << ": " << ready.value_or("");
    } else {
      ASSERT_TRUE(ready) << c.name;
      EXPECT_TRUE(ready->starts_with(c.not_ready)) << c.name << ": " << *ready;
    }
  }
  // A book that has had neither keep_only nor any report still names the occupied slot's process
  // as starting.
  MetricsBook empty;
  EXPECT_EQ(empty.not_ready(slots_of({10, std::nullopt}), false, t0).value_or(""),
            "starting: worker process 10 has not reported yet");
}

}  // namespace
}  // namespace nesko::supervisor
