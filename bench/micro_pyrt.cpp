// Micro-benchmarks of the Python runtime bridge: one sync job through the
// pool, one async round trip through nesko-async-submit and an asyncio loop,
// and the value conversion of a typical task-arguments payload.
//
// The runtime is once per process: main() starts it (with the bridge tests'
// application) before running the benchmarks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "json/parse.h"
#include "pyjson/convert.h"
#include "pyrt/runtime.h"
#include "pyrt/sync_pool.h"

namespace {

namespace asio = boost::asio;
using nesko::rt::OneShotStatus;

nesko::pyrt::PyRuntime* g_runtime = nullptr;
nesko::pyrt::SyncPool* g_pool = nullptr;

nesko::json::Value parse(const char* text) { return std::move(nesko::json::parse(text)).value(); }

// Runs `loop` as a coroutine on a one-thread io_context on the benchmark
// thread, as a lane's waits run on the async runtime.
template <class Loop>
void run_on_io(benchmark::State& state, Loop loop) {
  asio::io_context io;
  asio::co_spawn(io, loop(state), asio::detached);
  io.run();
}

void BM_SyncJobRoundTrip(benchmark::State& state) {
  const nesko::json::Value args = parse("[1,2]");
  const nesko::json::Value kwargs = parse("{}");
  run_on_io(state, [&](benchmark::State& st) -> asio::awaitable<void> {
    for (auto _ : st) {
      nesko::pyrt::SyncHandoff h = nesko::pyrt::make_sync_job("add", args, kwargs, std::nullopt, std::nullopt);
      if (!g_pool->submit_sync(std::move(h.job))) {
        st.SkipWithError("job refused");
        break;
      }
      nesko::pyrt::SyncReceived r = co_await h.waiter.wait(60'000);
      if (r.status != nesko::pyrt::SyncWaitStatus::value || !r.value->if_success()) {
        st.SkipWithError("sync job failed");
        break;
      }
    }
  });
}
BENCHMARK(BM_SyncJobRoundTrip)->UseRealTime();

void BM_AsyncRoundTrip(benchmark::State& state) {
  const nesko::json::Value args = parse("[1,2]");
  run_on_io(state, [&](benchmark::State& st) -> asio::awaitable<void> {
    for (auto _ : st) {
      nesko::pyrt::PendingCompletion p = g_runtime->expect_completion();
      nesko::pyrt::AsyncSubmission s{p.token, "aadd", args, nesko::json::Value(), 10.0, std::nullopt, std::nullopt};
      if (!g_runtime->queue_submit(std::move(s))) {
        st.SkipWithError("submission refused");
        break;
      }
      nesko::rt::Received<nesko::Outcome> r = co_await p.slot.wait();
      if (r.status != OneShotStatus::value || !r.value->if_success()) {
        st.SkipWithError("async task failed");
        break;
      }
    }
  });
}
BENCHMARK(BM_AsyncRoundTrip)->UseRealTime();

void BM_ArgsJsonToPyToJson(benchmark::State& state) {
  const nesko::json::Value payload = parse(
      R"([{"user_id":1234567,"email":"someone@example.com","tags":["new","trial","eu"],"score":0.75,)"
      R"("address":{"city":"Lyon","zip":"69001","lines":["1 rue X","Bat B"]},"active":true,"referrer":null},)"
      R"(42,"send-welcome",[1.5,2.5,3.5]])");
  const PyGILState_STATE gil = PyGILState_Ensure();
  for (auto _ : state) {
    nesko::Result<nesko::pyjson::PyRef> obj = nesko::pyjson::json_to_py(payload);
    nesko::Result<nesko::json::Value> back = nesko::pyjson::py_to_json(obj->get());
    benchmark::DoNotOptimize(back);
  }
  PyGILState_Release(gil);
}
BENCHMARK(BM_ArgsJsonToPyToJson);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("PYTHONPATH", NESKO_BENCH_PYTHONPATH, 1);
  auto runtime = nesko::pyrt::PyRuntime::init("pyrt_app:app", 1);
  if (!runtime.ok()) {
    std::fprintf(stderr, "PyRuntime::init: %s\n", runtime.error().display().c_str());
    return 1;
  }
  g_runtime = runtime.value().release();
  g_pool = nesko::pyrt::start_sync_pool(*g_runtime, 1, 16).release();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  std::_Exit(0);  // like the worker: no interpreter finalisation
}
