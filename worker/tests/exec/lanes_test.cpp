// The execution lanes against the real embedded interpreter, the real shim
// and tests/dispatch/apps/lanes_app.py.
#include "exec/lanes.h"
#include "cpu/pool.h"

#include <gtest/gtest.h>

#include <future>
#include <numeric>

#include "exec/lane_support.h"
#include "support/log_capture.h"

namespace nesko::exec {
namespace {

using namespace std::chrono_literals;
using envelope::Envelope;
using testing::describe;
using testing::eventually;
using testing::LogCapture;
using testing::make_envelope;
using testing::py_run;
using testing::python;
using testing::FixtureOptions;
using testing::WorkerFixture;

class LanesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    testing::install_test_logging();
    (void)testing::python();
  }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new LanesEnvironment);

std::uint64_t total(const stats::Buckets& b) {
  return std::accumulate(b.begin(), b.end(), std::uint64_t{0});
}

std::future<Outcome> start(WorkerFixture& w, Lane lane, Envelope env) {
  auto body = [](ctx::WorkerContext& ctx, Lane lane,
                 Envelope env) -> boost::asio::awaitable<Outcome> {
    co_return co_await run_attempt(ctx, lane, env);
  };
  return w.rt.start(body(*w.ctx, lane, std::move(env)));
}

std::string attempt(WorkerFixture& w, Lane lane, Envelope env) {
  return describe(start(w, lane, std::move(env)).get());
}

// Opens a gate of lanes_app when the scope ends, so a failed test never
// leaves a pool or loop thread blocked for the next one.
struct OpenAtExit {
  std::string gate;
  ~OpenAtExit() { py_run("lanes_app." + gate + ".set()"); }
};

TEST(LaneFor, KindCpuWinsThenCoroutineFunctions) {
  EXPECT_EQ(lane_for(TaskSpec{"cpu", false, 1}), Lane::cpu);
  EXPECT_EQ(lane_for(TaskSpec{"cpu", true, 1}), Lane::cpu);
  EXPECT_EQ(lane_for(TaskSpec{"io", true, 1}), Lane::async);
  EXPECT_EQ(lane_for(TaskSpec{"io", false, 1}), Lane::sync);
  EXPECT_EQ(lane_for(TaskSpec{"CPU", false, 1}), Lane::sync);
  EXPECT_EQ(lane_for(TaskSpec{"", true, 1}), Lane::async);
}

struct Case {
  Lane lane;
  Envelope env;
  std::string want;
};

Envelope with(Envelope env, std::optional<std::uint64_t> soft_ms) {
  env.soft_timeout_ms = soft_ms;
  return env;
}

TEST(IoLanes, OutcomesOfEachKindAndTheSoftLimitRules) {
  WorkerFixture w(4, 16);
  Envelope meta = make_envelope("meta");
  meta.retries = 2;
  meta.max_retries = 5;
  meta.queue = "client-queue";
  Envelope ameta = meta;
  ameta.task = "ameta";
  const std::vector<Case> cases = {
      {Lane::sync, make_envelope("add", "[2,3]"), "success 5"},
      {Lane::sync, make_envelope("echo"), R"(success {"args":[],"kwargs":{}})"},
      {Lane::sync, make_envelope("fail", R"(["boom"])"), "failure retryable ValueError|boom|task"},
      {Lane::sync, make_envelope("retry", "[1.5]"), "retry 1.5 Retry|again"},
      {Lane::sync, make_envelope("retry", "[null]"), "retry none Retry|again"},
      {Lane::sync, make_envelope("bad_result"),
       "failure final SerializationError|task result is not JSON serializable: Object of type set "
       "is not JSON "
       "serializable|worker"},
      {Lane::sync, meta, R"(success ["0123456789abcdef0123456789abcdef",2,5,"client-queue"])"},
      // The sync lane hands the soft limit over as it is.
      {Lane::sync, with(make_envelope("spin", "[30]"), 100),
       "failure retryable SoftTimeLimitExceeded||task"},
      {Lane::async, make_envelope("aadd", "[2,3]"), "success 5"},
      {Lane::async, make_envelope("aecho"), R"(success {"args":[],"kwargs":{}})"},
      {Lane::async, make_envelope("afail"), "failure retryable KeyError|'gone'|task"},
      {Lane::async, make_envelope("aretry", "[2]"), "retry 2 Retry|async again"},
      {Lane::async, ameta, R"(success ["0123456789abcdef0123456789abcdef",2,5,"client-queue"])"},
      // Below the hard limit the soft limit reaches the shim...
      {Lane::async, with(make_envelope("asleep", "[30]", 20000), 200),
       "failure retryable SoftTimeLimitExceeded|soft time limit of 0.200s exceeded|task"},
      // ... equal to it, it is left out and the shim's hard limit ends the task.
      {Lane::async, with(make_envelope("asleep", "[30]", 300), 300),
       "failure retryable TimeLimitExceeded|task timed out after 0.300s|worker"},
  };
  std::vector<std::future<Outcome>> running;
  for (const Case& c : cases) running.push_back(start(w, c.lane, c.env));
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(describe(running[i].get()), cases[i].want) << "case " << i;

  // Every permit and the gauge came back; each attempt is in its lane's
  // histogram.
  EXPECT_EQ(w.ctx->stats.inflight_io.load(), 0);
  EXPECT_EQ(w.ctx->io_admission.available(), 16u);
  EXPECT_EQ(total(w.ctx->stats.take_histogram(stats::Lane::sync)), 8u);
  EXPECT_EQ(total(w.ctx->stats.take_histogram(stats::Lane::async)), 7u);
  EXPECT_EQ(python().pending_outcomes(), 0u);
}

TEST(SyncLane, HardLimitAbandonsTheThreadAndStartsAReplacement) {
  WorkerFixture w(1, 4);
  EXPECT_EQ(w.pool->live_threads(), 1u);
  LogCapture log;
  // 300 ms is ample for the idle thread to take the job, and far below the
  // task's 2 s.
  Envelope env = make_envelope("sleep", "[2.0]", 300);
  EXPECT_EQ(
      attempt(w, Lane::sync, env),
      "failure retryable TimeLimitExceeded|hard timeout after 300ms (thread abandoned)|worker");
  EXPECT_EQ(w.pool->abandoned(), 1u);
  EXPECT_EQ(w.pool->live_threads(), 2u);
  // The replacement serves while the abandoned thread still sleeps.
  EXPECT_EQ(attempt(w, Lane::sync, make_envelope("add", "[20,22]")), "success 42");
  EXPECT_EQ(w.ctx->stats.inflight_io.load(), 0);
  EXPECT_EQ(w.ctx->io_admission.available(), 4u);
  EXPECT_EQ(total(w.ctx->stats.take_histogram(stats::Lane::sync)), 2u);

  auto lines = log.lines("hard timeout after 300ms on sync thread task");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            " WARN nesko_worker::exec: hard timeout after 300ms on sync thread task; abandoning "
            "thread result, "
            "spawning replacement task=sleep id=" +
                testing::kTaskId);
}

// One thread, blocked: a second job waits in the queue for timeout_ms and
// is then given up (never run); a third finds the queue still holding that
// stale job and is refused.
TEST(SyncLane, QueueWaitAndFullQueueWhenEveryThreadIsBusy) {
  WorkerFixture w(1, 4, 1);
  OpenAtExit open{"gate"};
  ASSERT_TRUE(py_run("lanes_app.gate.clear()\nlanes_app.recorded.clear()"));
  std::future<Outcome> blocked = start(w, Lane::sync, make_envelope("block"));
  ASSERT_TRUE(py_run("assert lanes_app.entered.acquire(timeout=30)"));
  EXPECT_EQ(w.ctx->stats.inflight_io.load(), 1);
  EXPECT_EQ(w.ctx->io_admission.available(), 3u);

  LogCapture log;
  EXPECT_EQ(attempt(w, Lane::sync, make_envelope("record", R"(["stale"])", 50)),
            "failure retryable WorkerLost|sync pool queue wait exceeded 50ms with no free io "
            "thread|worker");
  EXPECT_EQ(attempt(w, Lane::sync, make_envelope("record", R"(["refused"])", 50)),
            "failure retryable WorkerLost|sync pool queue full (io-threads wedged)|worker");
  auto lines = log.lines("sync task never reached a pool thread");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            " WARN nesko_worker::exec: sync task never reached a pool thread; every io thread is "
            "busy (--io-threads "
            "is below the --io-concurrency gate). Not a wedged thread: nothing was abandoned and "
            "no replacement is "
            "needed task=record id=" +
                testing::kTaskId + " waited_ms=50");

  ASSERT_TRUE(py_run("lanes_app.gate.set()"));
  EXPECT_EQ(describe(blocked.get()), "success \"released\"");
  // The thread takes the stale job next and drops it; until then the queue
  // is still full.
  EXPECT_TRUE(eventually(
      [&] { return attempt(w, Lane::sync, make_envelope("echo")).rfind("success", 0) == 0; }));
  EXPECT_EQ(attempt(w, Lane::sync, make_envelope("record", R"(["after"])")), "success \"after\"");
  // The given-up job was dropped unrun; nothing was abandoned.
  ASSERT_TRUE(py_run("assert lanes_app.recorded == ['after'], lanes_app.recorded"));
  EXPECT_EQ(w.pool->abandoned(), 0u);
  EXPECT_EQ(w.pool->live_threads(), 1u);
  EXPECT_EQ(w.ctx->stats.inflight_io.load(), 0);
  EXPECT_EQ(w.ctx->io_admission.available(), 4u);
  // Only attempts that reached a thread are timed.
  EXPECT_EQ(total(w.ctx->stats.take_histogram(stats::Lane::sync)), 3u);
}

// Sync and async attempts share the io permits: with one permit a second
// attempt does not start until the first gives its permit back.
TEST(IoLanes, OnePermitAdmitsOneAttemptAtATime) {
  WorkerFixture w(2, 1);
  OpenAtExit open{"gate"};
  ASSERT_TRUE(py_run("lanes_app.gate.clear()\nlanes_app.recorded.clear()"));
  std::future<Outcome> blocked = start(w, Lane::sync, make_envelope("block"));
  ASSERT_TRUE(py_run("assert lanes_app.entered.acquire(timeout=30)"));
  std::future<Outcome> waiting = start(w, Lane::async, make_envelope("aadd", "[1,1]"));
  std::future<Outcome> waiting_sync =
      start(w, Lane::sync, make_envelope("record", R"(["second"])"));
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(waiting_sync.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(w.ctx->stats.inflight_io.load(), 1);
  EXPECT_EQ(w.ctx->io_admission.available(), 0u);
  ASSERT_TRUE(py_run("assert lanes_app.recorded == []"));

  ASSERT_TRUE(py_run("lanes_app.gate.set()"));
  EXPECT_EQ(describe(blocked.get()), "success \"released\"");
  EXPECT_EQ(describe(waiting.get()), "success 2");
  EXPECT_EQ(describe(waiting_sync.get()), "success \"second\"");
  EXPECT_EQ(w.ctx->stats.inflight_io.load(), 0);
  EXPECT_EQ(w.ctx->io_admission.available(), 1u);
}

// The loop thread is stuck, so the shim's own limit cannot fire: the worker
// gives up timeout_ms + 2000 ms later and forgets the token.
TEST(AsyncLane, UnresponsiveLoopIsAHardTimeLimitAndTheTokenIsForgotten) {
  WorkerFixture w(1, 4);
  OpenAtExit open{"loop_gate"};
  ASSERT_TRUE(py_run("lanes_app.loop_gate.clear()"));
  const auto begin = std::chrono::steady_clock::now();
  std::future<Outcome> stuck = start(w, Lane::async, make_envelope("ablock", "", 100));
  ASSERT_TRUE(py_run("assert lanes_app.loop_entered.acquire(timeout=30)"));
  EXPECT_EQ(python().pending_outcomes(), 1u);
  EXPECT_EQ(describe(stuck.get()),
            "failure retryable TimeLimitExceeded|no completion within 100ms + grace (event loop "
            "unresponsive)|worker");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 2100ms);
  EXPECT_EQ(python().pending_outcomes(), 0u);
  EXPECT_EQ(w.ctx->stats.inflight_io.load(), 0);
  EXPECT_EQ(w.ctx->io_admission.available(), 4u);
  EXPECT_EQ(total(w.ctx->stats.take_histogram(stats::Lane::async)), 1u);

  // The loop comes back; its late completion finds nobody and is dropped.
  ASSERT_TRUE(py_run("lanes_app.loop_gate.set()"));
  EXPECT_EQ(attempt(w, Lane::async, make_envelope("aadd", "[2,2]")), "success 4");
  EXPECT_EQ(python().pending_outcomes(), 0u);
}

// The cpu lane with a real pool: the real child program on the interpreter
// this test's Python comes from, in both modes.
class CpuLane : public ::testing::TestWithParam<bool> {
 protected:
  static FixtureOptions options(bool no_fork_server) {
    FixtureOptions o;
    cpu::PoolConfig& config = o.cpu.emplace();
    config.python = NESKO_TEST_PYTHON;
    config.app = "lanes_app:app";
    config.workers = 1;
    config.no_fork_server = no_fork_server;
    return o;
  }
  void TearDown() override {
    pool->close();
    pool->kill_all_children();
  }
  WorkerFixture w{options(GetParam())};
  cpu::CpuPool* pool = w.ctx->cpu_pool.get();
};

TEST_P(CpuLane, FirstAttemptStartsThePoolAndOutcomesComeFromTheChild) {
  LogCapture log;
  EXPECT_EQ(attempt(w, Lane::cpu, make_envelope("heavy", "[3]")), "success 9");
  EXPECT_EQ(attempt(w, Lane::cpu, make_envelope("heavy", "[12]")), "success 144");
  auto starts = log.lines("first cpu task");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], " INFO nesko_worker::ctx: first cpu task: starting cpu pool now (1 children)");
  EXPECT_EQ(w.ctx->cpu_requests.load(), 2u);
  EXPECT_EQ(attempt(w, Lane::cpu, make_envelope("no_such_task")),
            "failure final UnregisteredTask|unknown task no_such_task|worker");
  // The cpu lane takes no io permit, and nothing is left in flight.
  EXPECT_EQ(w.ctx->io_admission.available(), 4u);
  EXPECT_EQ(w.ctx->stats.inflight_io.load(), 0);
  EXPECT_TRUE(eventually([&] { return w.ctx->stats.inflight_cpu.load() == 0; }));
  EXPECT_EQ(w.ctx->cpu_backlog(), 0u);
}

TEST_P(CpuLane, HardLimitKillsTheChildAndAReplacementServesTheNext) {
  EXPECT_EQ(attempt(w, Lane::cpu, make_envelope("cpu_sleep", "[30]", 400)),
            "failure retryable TimeLimitExceeded|cpu child SIGKILLed after hard timeout 400ms|worker");
  EXPECT_EQ(attempt(w, Lane::cpu, make_envelope("cpu_sleep", "[0]")), "success 0");
  EXPECT_EQ(w.ctx->stats.cpu_lost.load(), 0u);
}

TEST_P(CpuLane, ClosedPoolFailsTheAttemptAsLost) {
  pool->close();
  EXPECT_EQ(attempt(w, Lane::cpu, make_envelope("heavy", "[3]")),
            "failure retryable WorkerLost|cpu pool closed|worker");
}

INSTANTIATE_TEST_SUITE_P(Modes, CpuLane, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "stdio" : "fork_server"; });

}  // namespace
}  // namespace nesko::exec
