// The wedge rule on scripted samples with a made-up clock, and the watch
// loop with scripted probes: warnings, panics, shutdown, the ERROR line.
#include "loops/watchdog.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/log_capture.h"
#include "support/runtime.h"

namespace nesko::loops {
namespace {

using namespace std::chrono_literals;
using pyrt::LoopSample;
using testing::LogTap;
using testing::matching;

// ------------------------------------------------------------ the rule

TEST(WedgeRule, NeedsAStaleStampAndARecentRejectionOrStalledTasks) {
  // Sample values are given in order: the first is the lag compared with 15000 ms and the second
  // the number of outstanding tasks.
  struct Case {
    const char* name;
    LoopSample sample;
    std::uint64_t since_progress_ms;
    bool rejection_recent;
    bool wedged;
  };
  // Together these give the rule. A loop is wedged when its lag is at least 15000 ms and either a
  // task is outstanding with at least 15000 ms since progress, or a rejection is recent. A value
  // of 14999 on either clock is not enough.
  const Case cases[] = {
      {"stale, outstanding, no progress", {15000, 1, 7}, 15000, false, true},
      {"stamp one ms short", {14999, 1, 7}, 60000, false, false},
      {"progress one ms short", {60000, 3, 7}, 14999, false, false},
      {"stale, nothing outstanding, no rejection", {60000, 0, 7}, 60000, false, false},
      {"stale, nothing outstanding, recent rejection", {15000, 0, 7}, 0, true, true},
      {"recent rejection, stamp fresh", {14999, 9, 7}, 60000, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loop_wedged(c.sample, c.since_progress_ms, c.rejection_recent), c.wedged) << c.name;
  }
}

// One probe as the watch sees it: when (ms after the start), the sample and
// async_rejected read after it.
struct Step {
  // at_ms is an offset from the test's base time, and rejected is the async_rejected counter
  // passed with that probe.
  std::uint64_t at_ms;
  std::vector<LoopSample> sample;
  std::uint64_t rejected = 0;
};

// rejected_at_start is the counter's value when the watch is built; only rises above it count as
// rejections.
struct WatchCase {
  const char* name;
  std::uint64_t rejected_at_start;
  std::vector<Step> steps;
  std::uint64_t max_lag_ms;           // of the last step
  std::optional<WedgeReport> wedged;  // at the last step; no earlier step may be wedged
};

// Builds the expected report field by field.
WedgeReport report(std::size_t loop, std::uint64_t lag, std::uint64_t outstanding,
                   std::uint64_t since, std::uint64_t rejected) {
  WedgeReport r;
  r.loop_index = loop;
  r.lag_ms = lag;
  r.outstanding = outstanding;
  r.since_progress_ms = since;
  r.async_rejected = rejected;
  return r;
}

TEST(WedgeWatch, DecidesFromTheHistoryOfProbes) {
  // In the exact-15000 case, the counter rises from 2 to 3 at step 0, so a rejection is seen at 0
  // ms. The third sample value rises at 14000 ms, which counts as progress. At 15000 ms the lag is
  // 15000 and the rejection is exactly 15000 ms old, which still counts as recent, so the loop is
  // wedged with since_progress_ms 1000. In the 15001 case the rejection has aged out. In the
  // last-completion case, progress at 1 ms leaves 14999 ms at 15000, so a lag of 30000 is still
  // not wedged.
  const WatchCase cases[] = {
      {"blocked with a task outstanding: wedged once both thresholds are reached",
       0,
       {{0, {{0, 2, 5}}},
        {5000, {{5000, 2, 5}}},
        {10000, {{10000, 2, 5}}},
        {15000, {{15000, 2, 5}}}},
       15000,
       report(0, 15000, 2, 15000, 0)},
      {"stamp 14999 ms old after 15 s without progress",
       0,
       {{0, {{0, 1, 5}}}, {15000, {{14999, 1, 5}}}},
       14999,
       std::nullopt},
      {"last completion seen 14999 ms ago",
       0,
       {{0, {{0, 1, 5}}}, {1, {{0, 1, 6}}}, {15000, {{30000, 1, 6}}}},
       30000,
       std::nullopt},
      {"stamp 20 s old but completions rise between probes",
       0,
       {{0, {{10000, 4, 1}}},
        {5000, {{15000, 4, 2}}},
        {10000, {{20000, 4, 3}}},
        {30000, {{20000, 4, 9}}}},
       20000,
       std::nullopt},
      {"stale with nothing outstanding and no rejection",
       0,
       {{0, {{0, 0, 5}}}, {60000, {{60000, 0, 5}}}},
       60000,
       std::nullopt},
      {"stale, nothing outstanding, a rejection exactly 15000 ms ago",
       2,
       {{0, {{0, 0, 0}}, 3}, {14000, {{0, 0, 1}}, 3}, {15000, {{15000, 0, 1}}, 3}},
       15000,
       report(0, 15000, 0, 1000, 3)},
      {"the same with the rejection 15001 ms ago",
       2,
       {{0, {{0, 0, 0}}, 3}, {15001, {{15001, 0, 0}}, 3}},
       15001,
       std::nullopt},
      {"rejections from before the watch started are not recent",
       5,
       {{0, {{0, 0, 0}}, 5}, {1000, {{20000, 0, 0}}, 5}},
       20000,
       std::nullopt},
      {"a recent rejection on a loop that still runs callbacks",
       0,
       {{0, {{14999, 9, 0}}, 1}},
       14999,
       std::nullopt},
      {"second loop wedged, first one busy and fine",
       0,
       {{0, {{0, 5, 1}, {0, 1, 0}}}, {15000, {{20, 5, 40}, {15000, 1, 0}}}},
       15000,
       report(1, 15000, 1, 15000, 0)},
      {"no loops", 0, {{0, {}}, {20000, {}}}, 0, std::nullopt},
  };
  // Each step passes t0 plus at_ms to observe, so the results do not depend on how long the test
  // runs.
  const WatchClock::time_point t0 = WatchClock::now();
  for (const WatchCase& c : cases) {
    // A fresh watch per case keeps histories apart.
    WedgeWatch watch(c.rejected_at_start);
    WedgeWatch::Verdict v;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      v = watch.observe(s.sample, s.rejected, t0 + std::chrono::milliseconds(s.at_ms));
      // Only the last step may report a wedge.
      if (i + 1 < c.steps.size()) {
        EXPECT_FALSE(v.wedged) << c.name << ": wedged early, at step " << i;
      }
    }
    // The expected value is the largest lag among the loops in the last step, for example 15000 in
    // the two-loop case and 0 with no loops.
    EXPECT_EQ(v.max_lag_ms, c.max_lag_ms) << c.name;
    ASSERT_EQ(v.wedged.has_value(), c.wedged.has_value()) << c.name;
    if (!c.wedged) continue;
    EXPECT_EQ(v.wedged->loop_index, c.wedged->loop_index) << c.name;
    EXPECT_EQ(v.wedged->lag_ms, c.wedged->lag_ms) << c.name;
    EXPECT_EQ(v.wedged->outstanding, c.wedged->outstanding) << c.name;
    EXPECT_EQ(v.wedged->since_progress_ms, c.wedged->since_progress_ms) << c.name;
    EXPECT_EQ(v.wedged->async_rejected, c.wedged->async_rejected) << c.name;
  }
}

// ------------------------------------------------------------ the loop

// What a scripted probe does on one call.
struct Throw {
  std::string what;
};
using ProbeStep = std::variant<Result<std::vector<LoopSample>>, Throw>;

// Probes that follow a script (the last step repeats) and move a made-up
// clock 5 s forward on every call, as the real period would.
class Script {
 public:
  explicit Script(std::vector<ProbeStep> steps) : steps_(std::move(steps)) {}

  // The clock moves 5 s before a step is chosen, so the first probe already sees construction time
  // plus 5 s. The lock matters because the watch calls probe on its own strand while the test
  // reads calls().
  Result<std::vector<LoopSample>> probe() {
    ProbeStep step = [&] {
      std::lock_guard lock(mu_);
      now_ += 5s;
      // calls_ counts every call, and steps past the end of the script reuse the last one.
      const std::size_t i = std::min(calls_++, steps_.size() - 1);
      return steps_[i];
    }();
    // Throw steps leave probe by exception rather than by an error Result.
    if (auto* t = std::get_if<Throw>(&step)) throw std::runtime_error(t->what);
    // Alternative 0 is the Result.
    return std::get<0>(std::move(step));
  }

  WatchClock::time_point now() {
    std::lock_guard lock(mu_);
    return now_;
  }

  std::size_t calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<ProbeStep> steps_;
  std::size_t calls_ = 0;
  WatchClock::time_point now_ = WatchClock::now();
};

// The loop's pieces around a script, with a fast period.
struct Rig {
  // By default shutdown is never requested and the rejection counter stays at 0. Probes and time
  // come from the script, the lag is published into max_lag, and wedge reports are collected under
  // mu.
  explicit Rig(std::vector<ProbeStep> steps) : script(std::move(steps)) {
    ports.shutdown_requested = [] { return false; };
    ports.async_rejected = [] { return std::uint64_t{0}; };
    ports.probe = [this] { return script.probe(); };
    ports.now = [this] { return script.now(); };
    ports.max_lag_ms = &max_lag;
    ports.on_wedged = [this](const WedgeReport& r) {
      std::lock_guard lock(mu);
      wedged.push_back(r);
    };
    // A 1 ms period lets the script's 5 s steps pass quickly in real time.
    ports.period = 1ms;
  }
  Script script;
  WatchdogPorts ports;
  std::atomic<std::uint64_t> max_lag{0};
  std::mutex mu;
  std::vector<WedgeReport> wedged;
};

// A watch on a strand of its own that stop() cancels.
class Running {
 public:
  // The completion handler ignores any exception and fulfils the promise however the coroutine
  // ends, so ended() and stop() have one future to wait on.
  Running(boost::asio::any_io_executor ex, WatchdogPorts& ports)
      : strand_(boost::asio::make_strand(ex)) {
    auto promise = std::make_shared<std::promise<void>>();
    done_ = promise->get_future();
    // bind_cancellation_slot ties the coroutine to signal_, so a terminal emit cancels it.
    boost::asio::co_spawn(
        strand_, run_wedge_watch(ports),
        boost::asio::bind_cancellation_slot(
            signal_->slot(), [promise](std::exception_ptr) { promise->set_value(); }));
  }
  ~Running() { stop(); }
  // Whether the watch ended by itself within `wait`.
  bool ended(std::chrono::seconds wait) {
    return done_.wait_for(wait) == std::future_status::ready;
  }
  void stop() {
    // The emit is posted to the coroutine's own strand rather than called from the test thread.
    boost::asio::post(strand_,
                      [s = signal_] { s->emit(boost::asio::cancellation_type::terminal); });
    // Waits at most 10 s.
    done_.wait_for(10s);
  }

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  // Held by shared_ptr so the posted lambda keeps the signal alive by itself.
  std::shared_ptr<boost::asio::cancellation_signal> signal_ =
      std::make_shared<boost::asio::cancellation_signal>();
  std::future<void> done_;
};

// One loop with the given lag, one outstanding task and a third value that never rises, so no
// progress is seen.
std::vector<LoopSample> stalled(std::uint64_t lag_ms) { return {{lag_ms, 1, 0}}; }

TEST(WedgeLoop, FirstProbeRunsAtOnce) {
  testing::Runtime rt;
  Rig rig({std::vector<LoopSample>{}});
  // With an hour-long period, any probe seen within the 10 s below must be the first one, run
  // before any wait.
  rig.ports.period = 1h;
  Running watch(rt.executor(), rig.ports);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (rig.script.calls() == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rig.script.calls(), 1u);
}

TEST(WedgeLoop, FailingProbesWarnAndDetectionResumesAfterASuccess) {
  testing::Runtime rt;
  const std::size_t mark = LogTap::get().mark();
  // Panics are reported every time; "unavailable" once, however the
  // failures interleave; the first good probe starts the trackers (at the
  // fifth call, 25 s on the script's clock), and three probes later the
  // loop has been stalled for 15 s.
  Rig rig({Throw{"probe blew up"}, Error("no heartbeat here"), Throw{"probe blew up"},
           Error("no heartbeat here"), stalled(20000)});
  Running watch(rt.executor(), rig.ports);
  ASSERT_TRUE(watch.ended(20s));

  // Four failing calls, the first good probe and three more: 8 calls, after which the watch ends
  // on its own once it reports the wedge.
  EXPECT_EQ(rig.script.calls(), 8u);
  ASSERT_EQ(rig.wedged.size(), 1u);
  const WedgeReport& r = rig.wedged[0];
  EXPECT_EQ(r.loop_index, 0u);
  EXPECT_EQ(r.lag_ms, 20000u);
  EXPECT_EQ(r.outstanding, 1u);
  EXPECT_EQ(r.since_progress_ms, 15000u);
  EXPECT_EQ(r.async_rejected, 0u);
  // The watch published the lag through the max_lag_ms pointer.
  EXPECT_EQ(rig.max_lag.load(), 20000u);

  const auto events = LogTap::get().since(mark);
  // Both throws are logged, one line each.
  EXPECT_EQ(matching(events, "WARN", "event loop heartbeat probe panicked: probe blew up").size(),
            2u);
  const auto unavailable =
      matching(events, "WARN", "event loop heartbeat unavailable, wedge detection is off: ");
  ASSERT_EQ(unavailable.size(), 1u);
  // The Error's text follows the fixed prefix.
  EXPECT_EQ(unavailable[0].message,
            "event loop heartbeat unavailable, wedge detection is off: no heartbeat here");
  const auto errors = matching(events, "ERROR", "wedged async event loop confirmed: ");
  ASSERT_EQ(errors.size(), 1u);
  // The target is the one parsed from the log line.
  EXPECT_EQ(errors[0].target, "nesko_worker::loops");
  EXPECT_EQ(
      errors[0].message,
      "wedged async event loop confirmed: loop 0 has not run a scheduled callback for 20000ms and "
      "finished "
      "nothing while 1 async tasks sat outstanding on it. A blocking call inside an async def (a "
      "synchronous HTTP request, time.sleep, a blocking database driver) starves that loop thread "
      "permanently and nothing in this process can recover it, so this worker is exiting with code "
      "87 for "
      "its supervisor to restart it. In flight tasks are redelivered (PROTOCOL.md section 4.4) "
      "loop_index=0 lag_ms=20000 outstanding=1 since_progress_ms=15000 async_rejected=0");
}

TEST(WedgeLoop, ProbesNothingWhileShutdownIsRequested) {
  testing::Runtime rt;
  // A rejection right after the first probe makes that probe conclusive.
  Rig rig({stalled(15000)});
  std::atomic<int> shutdown_reads{0};
  std::atomic<int> reads_before_probe{-1};
  std::atomic<int> rejected_reads{0};
  // The first three reads say shutdown is requested, so those ticks do not probe; the fourth read
  // lets one through.
  rig.ports.shutdown_requested = [&] { return ++shutdown_reads <= 3; };
  // The first read gives 4 and every later read 5, so the counter rises right after the first
  // probe and that rejection is recent.
  rig.ports.async_rejected = [&]() -> std::uint64_t { return rejected_reads++ == 0 ? 4 : 5; };
  rig.ports.probe = [&] {
    int expected = -1;
    // The compare-exchange from -1 records the shutdown read count at the first probe only.
    reads_before_probe.compare_exchange_strong(expected, shutdown_reads.load());
    return rig.script.probe();
  };
  Running watch(rt.executor(), rig.ports);
  ASSERT_TRUE(watch.ended(20s));
  EXPECT_EQ(reads_before_probe.load(), 4);  // three skipped ticks, then one that probed
  EXPECT_EQ(rig.script.calls(), 1u);
  ASSERT_EQ(rig.wedged.size(), 1u);
  EXPECT_EQ(rig.wedged[0].async_rejected, 5u);
  // Since_progress_ms is 0 because the wedge came through the rejection path on the very first
  // sample, not through stalled tasks.
  EXPECT_EQ(rig.wedged[0].since_progress_ms, 0u);
}

}  // namespace
}  // namespace nesko::loops
