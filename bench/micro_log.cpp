// The cost of a log call on the calling thread.
//
// Log lines go to /dev/null (the writer thread still writes every one of
// them); the benchmark report goes to standard error.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "logsink/log.h"

namespace {

namespace log = nesko::log;
using namespace std::chrono_literals;

// Lets the writer empty the queue every so often (outside the timing) so
// that every measured call is queued, never dropped for a full queue.
constexpr int kDrainEvery = 4096;

void drain(benchmark::State& state) {
  state.PauseTiming();
  log::wait_until_written(10s);
  state.ResumeTiming();
}

void BM_LogEnabled(benchmark::State& state) {
  const auto dropped_before = log::dropped_count();
  int since_drain = 0;
  std::int64_t task = 0;
  for (auto _ : state) {
    NESKO_INFO("nesko_worker::dispatch", "task finished",
               {log::field("task", "app.tasks.resize"), log::field("queue", "default"),
                log::field("duration_ms", ++task), log::quoted("note", "line\twith \"quotes\"")});
    if (++since_drain == kDrainEvery) {
      since_drain = 0;
      drain(state);
    }
  }
  log::wait_until_written(10s);
  state.counters["dropped"] = static_cast<double>(log::dropped_count() - dropped_before);
}
BENCHMARK(BM_LogEnabled);

void BM_LogFilteredOut(benchmark::State& state) {
  std::int64_t task = 0;
  for (auto _ : state) {
    NESKO_DEBUG("nesko_worker::dispatch", "task finished",
                {log::field("task", "app.tasks.resize"), log::field("duration_ms", ++task)});
    benchmark::DoNotOptimize(task);
  }
}
BENCHMARK(BM_LogFilteredOut);

}  // namespace

int main(int argc, char** argv) {
  const int devnull = open("/dev/null", O_WRONLY);
  if (devnull < 0 || dup2(devnull, STDOUT_FILENO) < 0) {
    std::perror("redirecting stdout to /dev/null");
    return 1;
  }
  close(devnull);
  log::install_logging("info");

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stderr);
  _exit(0);
}
