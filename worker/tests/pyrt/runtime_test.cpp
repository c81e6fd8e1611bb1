// The runtime bridge against the real embedded interpreter, the real shim
// and an application written with the nesko package (apps/pyrt_app.py).
// One PyRuntime serves the whole binary, as in a worker process.
#include "pyrt/runtime.h"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "pyjson/error_text.h"
#include "pyjson/py_ref.h"
#include "pyrt/shim.h"
#include "pyrt/sync_pool.h"
#include "test_support.h"

namespace nesko::pyrt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pyjson::PyRef;
using testing::describe;
using testing::js;
using testing::run_io;

PyRuntime* g_runtime = nullptr;

PyRuntime& rt() { return *g_runtime; }

class RuntimeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Result<std::unique_ptr<PyRuntime>> r = PyRuntime::init("pyrt_app:app", 2);
    if (!r.ok()) {
      std::fprintf(stderr, "PyRuntime::init: %s\n", r.error().display().c_str());
      fatal("the test runtime did not start");
    }
    // Alive until the process ends, as in the worker.
    g_runtime = r.value().release();
  }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

// Runs statements, then evaluates `expr`, under the GIL in a namespace that
// has the app and the shim imported; returns repr() or the exception text.
std::string py(const std::string& stmts, const std::string& expr = "None") {
  const PyGILState_STATE gil = PyGILState_Ensure();
  std::string out;
  {
    static PyObject* ns = nullptr;
    if (ns == nullptr) {
      ns = PyDict_New();
      PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins());
      PyRef r = PyRef::steal(PyRun_String("import pyrt_app, nesko_worker_shim", Py_file_input, ns, ns));
    }
    PyRef r = PyRef::steal(PyRun_String(stmts.c_str(), Py_file_input, ns, ns));
    PyRef v = r ? PyRef::steal(PyRun_String(expr.c_str(), Py_eval_input, ns, ns)) : PyRef();
    PyRef s = v ? PyRef::steal(PyObject_Repr(v.get())) : PyRef();
    out = s ? pyjson::str_text(s.get()) : "raised " + pyjson::take_exception_text();
  }
  PyGILState_Release(gil);
  return out;
}

// ------------------------------------------------------------------ lanes as the tests drive them

struct SyncJobSpec {
  std::string task;
  json::Value args;
  json::Value kwargs;
  std::optional<std::uint64_t> soft_ms;
  std::optional<TaskMeta> meta;
};

// Hands one job to the pool and waits for it as the sync lane does.
asio::awaitable<std::string> run_sync_job(SyncPool& pool, SyncJobSpec c) {
  SyncHandoff h = make_sync_job(c.task, c.args, c.kwargs, c.soft_ms, c.meta);
  if (!pool.submit_sync(std::move(h.job))) co_return "refused";
  SyncReceived r = co_await h.waiter.wait(30'000);
  if (r.status == SyncWaitStatus::queue_timeout) co_return "never started";
  if (r.status != SyncWaitStatus::value) co_return "no outcome";
  co_return describe(*r.value);
}

struct AsyncCall {
  std::string task;
  json::Value args;
  double hard_s = 10;
  std::optional<double> soft_s{};
  std::optional<TaskMeta> meta{};
};

asio::awaitable<std::string> run_async_task(AsyncCall c, std::chrono::milliseconds wait = 30s) {
  PendingCompletion p = rt().expect_completion();
  if (!rt().queue_submit(AsyncSubmission{p.token, c.task, c.args, json::Value(), c.hard_s, c.soft_s, c.meta})) {
    co_return "refused";
  }
  rt::Received<Outcome> r = co_await p.slot.wait_until(Clock::now() + wait);
  if (r.status == rt::OneShotStatus::timed_out) {
    rt().forget(p.token);
    co_return "timed out";
  }
  if (r.status != rt::OneShotStatus::value) co_return "closed";
  co_return describe(*r.value);
}

// Runs every call at once and returns the descriptions in call order.
template <class Call, class Fn>
std::vector<std::string> all_at_once(const std::vector<Call>& calls, Fn fn, int threads = 2) {
  auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<std::string>> futs;
    for (const Call& c : calls) futs.push_back(asio::co_spawn(ex, fn(c), asio::use_future));
    // Poll without blocking the io threads.
    std::vector<std::string> out;
    for (auto& f : futs) {
      while (f.wait_for(0s) != std::future_status::ready) {
        asio::steady_timer t(ex, 5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      out.push_back(f.get());
    }
    co_return out;
  };
  return run_io(body(), threads);
}

// "[a,b,...]". Built by appending: g++ 12 at -O3 warns falsely about
// `"[" + std::to_string(i) + "]"`.
std::string int_array(std::initializer_list<int> items) {
  std::string out = "[";
  for (int i : items) {
    if (out.size() > 1) out += ',';
    out += std::to_string(i);
  }
  out += ']';
  return out;
}

json::Value nested(int levels) {
  json::Value v = json::Value::number("1");
  for (int i = 0; i < levels; ++i) v = json::Value(json::Array{v});
  return json::Value(json::Array{v});
}

// ------------------------------------------------------------------ start-up

TEST(Init, SecondCallFailsAndTheFirstRuntimeKeepsWorking) {
  Result<std::unique_ptr<PyRuntime>> again = PyRuntime::init("pyrt_app:app", 1);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(),
            "PyRuntime::init was called twice in this process. The embedded shim is one Python module shared process "
            "wide, so a second runtime empties the first one's asyncio loop list and submission queues and takes over "
            "its completion callback: every task the first runtime still has in flight is then dropped silently, with "
            "no error raised anywhere. Build exactly one PyRuntime per process.");
  auto pool = start_sync_pool(rt(), 1, 4);
  EXPECT_EQ(run_io(run_sync_job(*pool, {"add", js("[2,3]"), {}, {}, {}})), "success 5");
  EXPECT_EQ(run_io(run_async_task({"aadd", js("[2,3]")})), "success 5");
  EXPECT_EQ(py("", "len(nesko_worker_shim._loops)"), "2");
}

TEST(Init, ConfigurationComesFromTheApp) {
  const AppConfig& c = rt().config();
  EXPECT_EQ(c.redis_url, "redis://127.0.0.1:6390/2");
  EXPECT_EQ(c.default_queue, "bridge");
  EXPECT_EQ(c.result_ttl, 3600u);
  EXPECT_EQ(c.idemp_ttl, 86400u);
  ASSERT_EQ(c.queue_ttl.size(), 1u);
  EXPECT_EQ(c.queue_ttl.at("bridge"), 2.5);
  ASSERT_TRUE(c.tasks.count("add") && c.tasks.count("aadd") && c.tasks.count("cpu_task") && c.tasks.count("ablock"));
  EXPECT_EQ(c.tasks.at("add").kind, "io");
  EXPECT_FALSE(c.tasks.at("add").is_async);
  EXPECT_EQ(c.tasks.at("add").timeout_ms, 300000u);
  EXPECT_TRUE(c.tasks.at("aadd").is_async);
  EXPECT_EQ(c.tasks.at("cpu_task").kind, "cpu");
  EXPECT_EQ(c.tasks.at("cpu_task").timeout_ms, 1234u);
  EXPECT_EQ(c.tasks.at("ablock").timeout_ms, 120000u);
}

// The worker owns SIGINT and SIGTERM; Python must not have caught either.
TEST(Init, InterpreterCaughtNoSignals) {
  std::ifstream status("/proc/self/status");
  std::string line;
  unsigned long long caught = ~0ull;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) caught = std::stoull(line.substr(7), nullptr, 16);
  }
  ASSERT_NE(caught, ~0ull);
  EXPECT_EQ(caught & (1ull << (SIGINT - 1)), 0u);
  EXPECT_EQ(caught & (1ull << (SIGTERM - 1)), 0u);
}

TEST(Init, SysExecutableRunsThePythonOfTheEmbeddedLibrary) {
  std::optional<std::string> exe = rt().sys_executable();
  ASSERT_TRUE(exe.has_value());
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_NE(*exe, self);

  const std::string cmd = "'" + *exe + "' -c 'import sys; print(sys.version)'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[1024] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ASSERT_EQ(::pclose(p), 0) << cmd;
  std::string version(buf, n);
  while (!version.empty() && version.back() == '\n') version.pop_back();
  EXPECT_EQ(version, Py_GetVersion());
}

TEST(Shim, EmbeddedTextIsTheSourceFileByteForByte) {
  std::ifstream f(NESKO_SHIM_SOURCE, std::ios::binary);
  std::stringstream file;
  file << f.rdbuf();
  EXPECT_EQ(embedded_shim_source(), file.str());
}

TEST(Shim, BadTextIsRejectedBeforeItReplacesTheLoadedShim) {
  using namespace std::string_literals;
  const PyGILState_STATE gil = PyGILState_Ensure();
  Result<PyRef> nul = load_shim("x = 1\n\0y = 2\n"s);
  Result<PyRef> syntax = load_shim("def broken(:\n");
  PyGILState_Release(gil);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().display(), "shim.py contains NUL byte");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().display().rfind("SyntaxError: ", 0), 0u) << syntax.error().display();
  EXPECT_EQ(py("", "nesko_worker_shim.__name__ in __import__('sys').modules"), "True");
  EXPECT_TRUE(heartbeat_probe().ok());
}

// ------------------------------------------------------------------ sync lane

TEST(Sync, OutcomesOfEachKind) {
  const TaskMeta meta{"0123456789abcdef0123456789abcdef", 2, 5, "bridge"};
  const std::vector<std::pair<SyncJobSpec, std::string>> cases = {
      {{"add", js("[2,3]"), {}, {}, {}}, "success 5"},
      {{"add", js("[9223372036854775807,1]"), {}, {}, {}}, "success 9223372036854775808"},
      {{"echo", js("[1,\"x\"]"), js("{\"k\":[true,null]}"), {}, {}},
       "success {\"args\":[1,\"x\"],\"kwargs\":{\"k\":[true,null]}}"},
      {{"echo", json::Value(), json::Value(), {}, {}}, "success {\"args\":[],\"kwargs\":{}}"},
      {{"fail", js("[\"boom\"]"), {}, {}, {}}, "failure retryable ValueError|boom|tb|task"},
      {{"retry", js("[1.5]"), {}, {}, {}}, "retry 1.5 Retry|try again|tb|task"},
      {{"retry", js("[null]"), {}, {}, {}}, "retry none Retry|try again|tb|task"},
      {{"bad_result", js("[]"), {}, {}, {}},
       "failure final SerializationError|task result is not JSON serializable: Object of type set is not JSON "
       "serializable||worker"},
      {{"nope", js("[]"), {}, {}, {}}, "failure final UnregisteredTask|unknown task nope||worker"},
      {{"ctx", js("[]"), {}, {}, meta}, "success [\"0123456789abcdef0123456789abcdef\",\"ctx\",2,5,\"bridge\"]"},
      {{"add", nested(128), {}, {}, {}},
       "failure final SerializationError|task arguments are not JSON serializable: ValueError: JSON nesting deeper "
       "than 128 levels||worker"},
      {{"spin", js("[30]"), {}, 100, {}}, "failure retryable SoftTimeLimitExceeded||tb|task"},
      {{"spin_catch", js("[30]"), {}, 100, {}}, "success \"cleaned up\""},
      {{"spin", js("[0.01]"), {}, 0, {}}, "success \"spun\""},
  };
  std::vector<SyncJobSpec> calls;
  for (const auto& c : cases) calls.push_back(c.first);
  auto pool = start_sync_pool(rt(), 4, 64);
  const std::vector<std::string> got =
      all_at_once(calls, [&](const SyncJobSpec& c) { return run_sync_job(*pool, c); });
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].second) << "case " << i;
}

TEST(Sync, LateSoftDeadlineDoesNotHitTheNextTaskOnTheThread) {
  auto pool = start_sync_pool(rt(), 1, 4);
  // Armed for 300 ms, done after 10 ms: the deadline fires during the next
  // task on the same (only) thread and must be fenced off.
  EXPECT_EQ(run_io(run_sync_job(*pool, {"spin", js("[0.01]"), {}, 300, {}})), "success \"spun\"");
  EXPECT_EQ(run_io(run_sync_job(*pool, {"spin", js("[0.8]"), {}, {}, {}})), "success \"spun\"");
}

TEST(Sync, RaisingHookIsReportedAndSkipped) {
  auto pool = start_sync_pool(rt(), 1, 4);
  const TaskMeta meta{"hook-attempt-1", 0, 3, "bridge"};
  char path[] = "/tmp/pyrt-stderr-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::fflush(stderr);
  const int saved = ::dup(2);
  ::dup2(fd, 2);
  const std::string got = run_io(run_sync_job(*pool, {"hooked", js("[]"), {}, {}, meta}));
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::ifstream f(path);
  std::stringstream err;
  err << f.rdbuf();
  ::close(fd);
  ::unlink(path);

  // The second before hook ran although the first raised, and the task ran.
  EXPECT_EQ(got, "success [[\"before\",\"hook-attempt-1\"]]");
  EXPECT_EQ(run_io(run_sync_job(*pool, {"hook_log", js("[\"hook-attempt-1\"]"), {}, {}, {}})),
            "success [[\"before\",\"hook-attempt-1\"],[\"after\",\"hook-attempt-1\"]]");
  EXPECT_NE(err.str().find("nesko-worker: before_task hook <function exploding_hook"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("raised (ignored):"), std::string::npos);
  EXPECT_NE(err.str().find("RuntimeError: hook exploded"), std::string::npos);
}

TEST(Sync, RunSyncRaisingIsAWorkerShimError) {
  auto pool = start_sync_pool(rt(), 1, 4);
  py("nesko_worker_shim._saved = nesko_worker_shim.run_sync\n"
     "def _broken(*args):\n"
     "    raise RuntimeError('shim broke')\n"
     "nesko_worker_shim.run_sync = _broken\n");
  const std::string got = run_io(run_sync_job(*pool, {"add", js("[1,2]"), {}, {}, {}}));
  py("nesko_worker_shim.run_sync = nesko_worker_shim._saved");
  EXPECT_EQ(got, "failure retryable WorkerShimError|run_sync failed: RuntimeError: shim broke||worker");
  EXPECT_EQ(run_io(run_sync_job(*pool, {"add", js("[1,2]"), {}, {}, {}})), "success 3");
}

// Waits (up to 30 s) until a thread has taken the job.
bool taken(const SyncWaiter& w) {
  for (const auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(1ms)) {
    if (w.started()) return true;
  }
  return false;
}

// Blocks the pool's only thread in sync_block until `release` runs.
struct BlockedThread {
  explicit BlockedThread(SyncPool& pool) : h(make_sync_job("sync_block", js("[]"), js("{}"), {}, {})) {
    py("pyrt_app.sync_gate.clear()");
    EXPECT_TRUE(pool.submit_sync(std::move(h.job)));
    EXPECT_TRUE(taken(h.waiter));
  }
  std::string release() {
    py("pyrt_app.sync_gate.set()");
    SyncReceived r = run_io(h.waiter.wait(30'000));
    return r.value ? describe(*r.value) : "none";
  }
  SyncHandoff h;
};

TEST(SyncPoolQueue, JobWhoseDispatcherStoppedWaitingIsDroppedUnrun) {
  auto pool = start_sync_pool(rt(), 1, 4);
  BlockedThread blocked(*pool);
  SyncHandoff late = make_sync_job("mark", js("[\"dropped-job\"]"), js("{}"), {}, {});
  ASSERT_TRUE(pool->submit_sync(std::move(late.job)));
  EXPECT_EQ(run_io(late.waiter.wait(50)).status, SyncWaitStatus::queue_timeout);
  EXPECT_EQ(blocked.release(), "success \"released\"");
  // The thread took the job, found nobody waiting and went on to this one.
  const std::string marks = run_io(run_sync_job(*pool, {"marks", js("[]"), {}, {}, {}}));
  EXPECT_EQ(marks.find("dropped-job"), std::string::npos) << marks;
  EXPECT_EQ(run_io(late.waiter.wait(30'000)).status, SyncWaitStatus::closed);
}

TEST(SyncPoolQueue, FullQueueRefusesWithoutBlocking) {
  auto pool = start_sync_pool(rt(), 1, 1);
  BlockedThread blocked(*pool);
  SyncHandoff queued = make_sync_job("add", js("[1,1]"), js("{}"), {}, {});
  SyncHandoff refused = make_sync_job("add", js("[2,2]"), js("{}"), {}, {});
  EXPECT_TRUE(pool->submit_sync(std::move(queued.job)));
  EXPECT_FALSE(pool->submit_sync(std::move(refused.job)));
  EXPECT_EQ(run_io(refused.waiter.wait(30'000)).status, SyncWaitStatus::closed);
  EXPECT_EQ(blocked.release(), "success \"released\"");
  SyncReceived r = run_io(queued.waiter.wait(30'000));
  ASSERT_EQ(r.status, SyncWaitStatus::value);
  EXPECT_EQ(describe(*r.value), "success 2");
}

TEST(SyncPoolThreads, AbandonedThreadIsReplacedUpToTheCeiling) {
  auto pool = start_sync_pool(rt(), 1, 8);
  EXPECT_EQ(pool->ceiling(), 4u);
  EXPECT_EQ(pool->live_threads(), 1u);
  SyncHandoff slow = make_sync_job("sleep", js("[0.5]"), js("{}"), {}, {});
  ASSERT_TRUE(pool->submit_sync(std::move(slow.job)));
  ASSERT_TRUE(taken(slow.waiter));
  // The hard limit passes: give up on the thread and start a replacement.
  SyncReceived r = run_io(slow.waiter.wait(50));
  EXPECT_EQ(r.status, SyncWaitStatus::hard_timeout);
  EXPECT_TRUE(r.started_at.has_value());
  pool->note_abandoned();
  pool->spawn_sync_thread();
  EXPECT_EQ(pool->abandoned(), 1u);
  EXPECT_EQ(pool->live_threads(), 2u);
  // The replacement serves while the abandoned thread still sleeps.
  EXPECT_EQ(run_io(run_sync_job(*pool, {"add", js("[20,22]"), {}, {}, {}})), "success 42");
  // Once its task returns, the abandoned thread serves again.
  std::this_thread::sleep_for(600ms);
  const std::vector<SyncJobSpec> calls(8, SyncJobSpec{"sleep", js("[0.05]"), {}, {}, {}});
  for (const std::string& g : all_at_once(calls, [&](const SyncJobSpec& c) { return run_sync_job(*pool, c); })) {
    EXPECT_EQ(g, "success \"slept\"");
  }
  pool->spawn_sync_thread();
  pool->spawn_sync_thread();
  EXPECT_EQ(pool->live_threads(), 4u);
  pool->spawn_sync_thread();
  EXPECT_EQ(pool->live_threads(), 4u);
}

// Blocking calls must not serialise: a pool keeps one thread hot for short
// jobs, and must still spread jobs that block (I/O, sleeps) over every thread.
TEST(SyncPoolThreads, JobsThatBlockRunOnEveryThreadAtOnce) {
  auto pool = start_sync_pool(rt(), 6, 16);
  const std::vector<SyncJobSpec> calls(6, SyncJobSpec{"rendezvous", js("[6]"), {}, {}, {}});
  for (const std::string& g : all_at_once(calls, [&](const SyncJobSpec& c) { return run_sync_job(*pool, c); })) {
    EXPECT_EQ(g, "success \"met\"");
  }
}

// Jobs that keep the interpreter busy gain nothing from more threads (one
// runs Python at a time): the pool must not wake threads to take turns.
TEST(SyncPoolThreads, BusyPythonJobsDoNotSpreadOverThreads) {
  auto pool = start_sync_pool(rt(), 4, 16);
  // Threads that are still starting take whatever is queued: let them all
  // reach their wait first, as in a worker that has been up for a while.
  std::this_thread::sleep_for(200ms);
  const std::vector<SyncJobSpec> calls(12, SyncJobSpec{"busy_thread", js("[0.003]"), {}, {}, {}});
  std::set<std::string> threads;
  for (const std::string& g : all_at_once(calls, [&](const SyncJobSpec& c) { return run_sync_job(*pool, c); })) {
    threads.insert(g);
  }
  // One thread, or two when the machine preempted it at a bad moment; a
  // pool waking a thread per stalled tick would use all four. Under
  // AddressSanitizer every tick is several times slower and a loaded
  // machine has been seen to preempt twice.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kMostThreads = 3;
#else
  constexpr std::size_t kMostThreads = 2;
#endif
  EXPECT_LE(threads.size(), kMostThreads) << ::testing::PrintToString(threads);
}

// ...but a long call that keeps the interpreter busy must not hold back
// every queued job until it returns: another thread is woken after a while
// and the two take turns.
TEST(SyncPoolThreads, ALongBusyJobDoesNotHoldBackTheQueue) {
  auto pool = start_sync_pool(rt(), 2, 16);
  std::this_thread::sleep_for(200ms);
  const std::vector<SyncJobSpec> calls = {{"busy_then_marks", js("[0.5]"), {}, {}, {}},
                                          {"mark", js("[\"queued-behind-busy\"]"), {}, {}, {}}};
  const std::vector<std::string> got =
      all_at_once(calls, [&](const SyncJobSpec& c) { return run_sync_job(*pool, c); });
  EXPECT_NE(got[0].find("queued-behind-busy"), std::string::npos) << got[0];
}

// Once the long call returns, its thread and the one woken beside it must
// not go on taking turns on the interpreter lock: one of them parks and the
// other runs the rest of the queue alone.
TEST(SyncPoolThreads, ThreadsTakingTurnsOnPythonCodeGoBackToOne) {
  auto pool = start_sync_pool(rt(), 4, 64);
  std::this_thread::sleep_for(200ms);
  std::vector<SyncJobSpec> calls = {{"busy_thread", js("[0.15]"), {}, {}, {}}};
  calls.resize(61, SyncJobSpec{"busy_thread", js("[0.004]"), {}, {}, {}});
  const std::vector<std::string> got =
      all_at_once(calls, [&](const SyncJobSpec& c) { return run_sync_job(*pool, c); });
  // The last 20 short jobs start well after the long one ended.
  std::map<std::string, int> runs;
  for (auto it = got.end() - 20; it != got.end(); ++it) ++runs[*it];
  int most = 0;
  for (const auto& [thread, n] : runs) most = std::max(most, n);
  // Two threads taking turns would share them about evenly; a preemption
  // on a loaded machine may still wake a second thread for a job or two.
  EXPECT_GE(most, 17) << ::testing::PrintToString(runs) << "; threads parked " << pool->parked() << " times";
}

// A result finished while the runtime holds the collect point (an open
// flush window) waits for the release without waking anyone, and the
// release delivers it: none is lost, none waits past the hold.
TEST(SyncPoolThreads, AResultFinishedWhileTheCollectPointIsHeldIsDeliveredByTheRelease) {
  auto pool = start_sync_pool(rt(), 1, 8);
  auto point = std::make_shared<rt::CollectPoint>();
  pool->collect_through(point);
  auto body = [&]() -> asio::awaitable<std::string> {
    const auto ex = co_await asio::this_coro::executor;
    point->hold();
    const Clock::time_point held_at = Clock::now();
    auto release_later = [&point]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
      co_await t.async_wait(asio::use_awaitable);
      point->release();
    };
    asio::co_spawn(ex, release_later(), asio::detached);
    // A job that outlasts the start of the wait: an outcome ready before
    // the wait starts is taken without any hand-back.
    asio::awaitable<std::string> first = run_sync_job(*pool, {"sleep", js("[0.05]"), {}, {}, {}});
    const std::string got_first = co_await std::move(first);
    const auto waited = Clock::now() - held_at;
    EXPECT_GE(waited, 290ms) << "delivered while the point was held";
    EXPECT_LT(waited, 10s);
    // Released: the next result wakes the runtime by itself.
    const Clock::time_point after = Clock::now();
    asio::awaitable<std::string> second = run_sync_job(*pool, {"add", js("[1,1]"), {}, {}, {}});
    const std::string got_second = co_await std::move(second);
    EXPECT_LT(Clock::now() - after, 5s);
    co_return got_first + " / " + got_second;
  };
  EXPECT_EQ(run_io(body(), 1), "success \"slept\" / success 2");
  EXPECT_FALSE(point->held());
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST(SyncPoolThreads, ThreadsAreNamedAndKeepTheirThreadStateBetweenJobs) {
  auto pool = start_sync_pool(rt(), 1, 8);
  // A threading.local lives in the thread's Python thread state: it counts
  // up only if the state survives from one job to the next.
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(run_io(run_sync_job(*pool, {"tls_count", js("[]"), {}, {}, {}})), "success " + std::to_string(n));
  }
  // A thread names itself once it runs, which on a loaded machine can be
  // after the jobs above: look for a while.
  auto named = [](const char* name) {
    for (int i = 0; i < 500; ++i) {
      const std::vector<std::string> names = thread_names();
      if (std::find(names.begin(), names.end(), name) != names.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  EXPECT_TRUE(named("nesko-sync-0"));
  // "nesko-async-submit" cut to the 15 bytes Linux keeps.
  EXPECT_TRUE(named("nesko-async-sub"));
}

// ------------------------------------------------------------------ async lane

TEST(Async, OutcomesOfEachKind) {
  const TaskMeta meta{"fedcba9876543210fedcba9876543210", 1, 3, "bridge"};
  const std::vector<std::pair<AsyncCall, std::string>> cases = {
      {{"aadd", js("[2,3]")}, "success 5"},
      {{"afail", js("[\"k\"]")}, "failure retryable KeyError|'k'|tb|task"},
      {{"aretry", js("[0.5]")}, "retry 0.5 Retry|async again|tb|task"},
      {{"asleep", js("[30]"), 5, 0.1}, "failure retryable SoftTimeLimitExceeded|soft time limit of 0.100s exceeded|tb|task"},
      {{"asleep", js("[30]"), 0.2}, "failure retryable TimeLimitExceeded|task timed out after 0.200s||worker"},
      {{"acatch", js("[30]"), 5, 0.1}, "success \"caught\""},
      {{"asleep", js("[0.01]"), 5, 1.0}, "success \"woke\""},
      {{"actx", js("[]"), 10, {}, meta}, "success [\"fedcba9876543210fedcba9876543210\",\"actx\",1,3,\"bridge\"]"},
      {{"nope", js("[]")}, "failure final UnregisteredTask|unknown task nope||worker"},
      {{"aadd", nested(128)},
       "failure final SerializationError|task arguments are not JSON serializable: ValueError: JSON nesting deeper "
       "than 128 levels||worker"},
  };
  std::vector<AsyncCall> calls;
  for (const auto& c : cases) calls.push_back(c.first);
  const std::vector<std::string> got = all_at_once(calls, [](const AsyncCall& c) { return run_async_task(c); });
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].second) << "case " << i;
  EXPECT_EQ(rt().pending_outcomes(), 0u);
}

TEST(Async, CompletionAfterForgetHasNoEffect) {
  const std::size_t before = rt().pending_outcomes();
  PendingCompletion p = rt().expect_completion();
  EXPECT_EQ(rt().pending_outcomes(), before + 1);
  rt().forget(p.token);
  EXPECT_EQ(rt().pending_outcomes(), before);
  rt().complete(p.token, Outcome::success(json::Value::number("1")));
  EXPECT_EQ(run_io(p.slot.wait()).status, rt::OneShotStatus::closed);
}

TEST(Async, TimedOutWaitLeavesNothingBehind) {
  const std::size_t before = rt().pending_outcomes();
  EXPECT_EQ(run_io(run_async_task({"asleep", js("[0.3]")}, 50ms)), "timed out");
  EXPECT_EQ(rt().pending_outcomes(), before);
  std::this_thread::sleep_for(500ms);  // the late completion arrives and is dropped
  EXPECT_EQ(run_io(run_async_task({"aadd", js("[1,2]")})), "success 3");
}

// Both loops blocked by a task that never yields: their pending lists fill
// to the cap, the next submission is refused and counted, and the heartbeat
// sees the stale stamps.
TEST(Async, FullLoopQueuesRefuseTheNextSubmissionAndCountIt) {
  py("pyrt_app.loop_gate.clear()");
  PendingCompletion blockers[2] = {rt().expect_completion(), rt().expect_completion()};
  for (PendingCompletion& b : blockers) {
    ASSERT_TRUE(rt().queue_submit(AsyncSubmission{b.token, "ablock", js("[]"), json::Value(), 60, {}, {}}));
  }
  ASSERT_EQ(py("ok = all(pyrt_app.loop_started.acquire(timeout=30) for _ in range(2))", "ok"), "True");

  const std::uint64_t rejected_before = rt().async_rejected();
  constexpr int kCap = 4096;
  std::vector<PendingCompletion> floods;
  for (int i = 0; i < 2 * kCap + 1; ++i) {
    floods.push_back(rt().expect_completion());
    ASSERT_TRUE(rt().queue_submit(
        AsyncSubmission{floods.back().token, "anoop", js(int_array({i})), json::Value(), 60, {}, {}}));
  }
  rt::Received<Outcome> refused = run_io(floods.back().slot.wait_until(Clock::now() + 60s));
  ASSERT_EQ(refused.status, rt::OneShotStatus::value);
  const auto* f = refused.value->if_failure();
  ASSERT_NE(f, nullptr) << describe(*refused.value);
  EXPECT_TRUE(f->retryable);
  EXPECT_EQ(f->error.type, "WorkerShimError");
  EXPECT_EQ(f->error.origin, "worker");
  EXPECT_EQ(f->error.message.rfind("submit_async failed: AsyncQueueFull: nesko: async loop ", 0), 0u) << f->error.message;
  EXPECT_NE(f->error.message.find("submission queue is full (cap=4096); rejecting so the task can be retried instead "
                                  "of queued forever"),
            std::string::npos);
  EXPECT_EQ(rt().async_rejected(), rejected_before + 1);

  Result<std::vector<LoopSample>> first = heartbeat_probe();
  std::this_thread::sleep_for(150ms);
  Result<std::vector<LoopSample>> second = heartbeat_probe();
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_EQ(second->size(), 2u);
  for (const LoopSample& s : *second) {
    EXPECT_GE(s.lag_ms, 150u);
    EXPECT_GE(s.outstanding, static_cast<std::uint64_t>(kCap + 1));
  }

  py("pyrt_app.loop_gate.set()");
  auto drain = [&]() -> asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < 2 * kCap; ++i) {
      rt::Received<Outcome> r = co_await floods[i].slot.wait_until(Clock::now() + 60s);
      if (r.value && describe(*r.value) == "success " + std::to_string(i)) ++ok;
    }
    for (PendingCompletion& b : blockers) {
      rt::Received<Outcome> r = co_await b.slot.wait_until(Clock::now() + 60s);
      if (r.value && describe(*r.value) == "success \"unblocked\"") ++ok;
    }
    co_return ok;
  };
  EXPECT_EQ(run_io(drain()), 2 * kCap + 2);
  py("pyrt_app.loop_gate.clear()");
  EXPECT_EQ(rt().pending_outcomes(), 0u);
}

TEST(Callback, DeliversTheNormalisedOutcomeToTheTokensSlot) {
  EXPECT_EQ(py("", "nesko_worker_shim._callback.__name__"), "'nesko_complete'");
  PendingCompletion p = rt().expect_completion();
  EXPECT_EQ(py("nesko_worker_shim._callback(" + std::to_string(p.token) +
               ", {'ok': True, 'result': {'b': 1, 'a': (2,)}})"),
            "None");
  rt::Received<Outcome> r = run_io(p.slot.wait_until(Clock::now() + 10s));
  ASSERT_EQ(r.status, rt::OneShotStatus::value);
  EXPECT_EQ(describe(*r.value), "success {\"a\":[2],\"b\":1}");
  // A second completion for the same token finds nothing and is dropped.
  EXPECT_EQ(py("nesko_worker_shim._callback(" + std::to_string(p.token) + ", {'ok': True})"), "None");
}

TEST(Callback, BadArgumentsRaiseBackIntoPython) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cb('7', {})", "TypeError: an integer is required"},
      {"cb(-1, {})", "OverflowError: can't convert negative int to unsigned"},
      {"cb(2**64, {})", "OverflowError: int too big to convert"},
      {"cb(1)", "TypeError: nesko_complete() takes exactly 2 positional arguments (1 given)"},
      {"cb(1, {}, outcome=None)", "TypeError: PyCapsule.nesko_complete() takes no keyword arguments"},
  };
  for (const auto& [call, text] : cases) {
    const std::string got = py("cb = nesko_worker_shim._callback\n"
                               "try:\n"
                               "    " + call + "\n"
                               "    r = 'no error'\n"
                               "except Exception as e:\n"
                               "    r = type(e).__name__ + ': ' + str(e)\n",
                               "r");
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.substr(1, got.size() - 2), text) << call;  // repr's quotes off
  }
}

TEST(Heartbeat, OneSamplePerLoopCountingCompletedTasks) {
  Result<std::vector<LoopSample>> before = heartbeat_probe();
  ASSERT_TRUE(before.ok()) << before.error().display();
  ASSERT_EQ(before->size(), 2u);
  const std::vector<AsyncCall> calls(10, AsyncCall{"aadd", js("[1,1]")});
  for (const std::string& g : all_at_once(calls, [](const AsyncCall& c) { return run_async_task(c); })) {
    EXPECT_EQ(g, "success 2");
  }
  Result<std::vector<LoopSample>> after = heartbeat_probe();
  ASSERT_TRUE(after.ok());
  std::uint64_t done = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    done += (*after)[i].completed - (*before)[i].completed;
    EXPECT_EQ((*after)[i].outstanding, 0u);
  }
  EXPECT_EQ(done, 10u);
}

TEST(Heartbeat, WrongShapesAreErrorsWithTheExceptionText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"lambda: 'abc'", "TypeError: heartbeat() returned a str, not a list of samples"},
      {"lambda: [(1, 2)]", "TypeError: a heartbeat sample does not have 3 fields"},
      {"lambda: [(1, -2, 3)]", "OverflowError: can't convert negative int to unsigned"},
      {"lambda: [(1, 'x', 3)]", "TypeError: an integer is required"},
      {"lambda: 5", "TypeError: heartbeat() did not return a sequence"},
      {"lambda: 1 / 0", "ZeroDivisionError: division by zero"},
  };
  for (const auto& [fn, text] : cases) {
    py("nesko_worker_shim._saved_hb = nesko_worker_shim.heartbeat\nnesko_worker_shim.heartbeat = " + fn);
    Result<std::vector<LoopSample>> r = heartbeat_probe();
    py("nesko_worker_shim.heartbeat = nesko_worker_shim._saved_hb");
    ASSERT_FALSE(r.ok()) << fn;
    EXPECT_EQ(r.error().display(), text) << fn;
  }
  EXPECT_TRUE(heartbeat_probe().ok());
}

// ------------------------------------------------------------------ everything at once

TEST(Concurrency, ManyNativeThreadsRunSyncAndAsyncTasksTogether) {
  auto pool = start_sync_pool(rt(), 4, 512);
  struct Mixed {
    bool async;
    int i;
  };
  std::vector<Mixed> calls;
  for (int i = 0; i < 400; ++i) calls.push_back({i % 2 == 1, i});
  // The calls are named before the co_await (README: toolchain traps).
  auto one = [&](const Mixed& m) -> asio::awaitable<std::string> {
    const std::string args = int_array({m.i, m.i});
    if (m.i % 50 == 0) {
      SyncJobSpec call{"spin", js("[30]"), {}, 50, {}};
      co_return co_await run_sync_job(*pool, std::move(call));
    }
    if (m.async || m.i % 50 == 25 || m.i % 50 == 11) {
      AsyncCall call{"aadd", js(args)};
      if (m.i % 50 == 25) call = AsyncCall{"asleep", js("[30]"), 0.1};
      if (m.i % 50 == 11) call = AsyncCall{"asleep", js("[30]"), 5, 0.05};
      co_return co_await run_async_task(std::move(call));
    }
    SyncJobSpec call{"add", js(args), {}, {}, {}};
    co_return co_await run_sync_job(*pool, std::move(call));
  };
  const std::vector<std::string> got = all_at_once(calls, one, 4);
  for (std::size_t k = 0; k < calls.size(); ++k) {
    const int i = calls[k].i;
    std::string want = "success " + std::to_string(2 * i);
    if (i % 50 == 0) want = "failure retryable SoftTimeLimitExceeded||tb|task";
    if (i % 50 == 25) want = "failure retryable TimeLimitExceeded|task timed out after 0.100s||worker";
    if (i % 50 == 11) want = "failure retryable SoftTimeLimitExceeded|soft time limit of 0.050s exceeded|tb|task";
    EXPECT_EQ(got[k], want) << "call " << i;
  }
  EXPECT_EQ(rt().pending_outcomes(), 0u);
}

}  // namespace
}  // namespace nesko::pyrt
