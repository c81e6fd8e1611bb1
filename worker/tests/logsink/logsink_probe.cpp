// A process that installs logging and logs on command, so that tests can
// give it its own environment, standard output and standard error.
//
//   logsink_probe levels <log-level>    every level on a few targets, message "probe"
//   logsink_probe burst <count>         "line {i}" for i < count, then "burst done" on
//                                       stderr, then waits for the reader and logs "after"
//   logsink_probe threads <n> <lines>   n threads log "t{k} {i}"; then "final"
//   logsink_probe closed <lines>        logs and waits after each line, then "alive" on stderr
//   logsink_probe stuck                 logs once and reports whether a 200 ms wait sufficed
//   logsink_probe twice                 installs logging twice
//   logsink_probe names                 prints the names of its threads on stderr
//
// Ends with _exit, as the worker does, so the writer thread is never torn down.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logsink/log.h"

namespace {

using nesko::log::Level;
using namespace std::chrono_literals;

// Leaves stdout alone: the writer thread may be blocked inside it, holding
// stdio's lock on it.
[[noreturn]] void finish(int status) {
  std::fflush(stderr);
  _exit(status);
}

[[noreturn]] void wait_and_finish() {
  if (!nesko::log::wait_until_written(30s)) {
    std::fputs("wait_until_written: timed out\n", stderr);
    finish(3);
  }
  finish(0);
}

int levels(const char* log_level) {
  nesko::log::install_logging(log_level);
  const char* targets[] = {"nesko_worker", "nesko_worker::loops", "nesko_worker::loops::inner",
                           "nesko_worker::loopsx", "other"};
  for (const char* target : targets) {
    for (Level level : {Level::trace, Level::debug, Level::info, Level::warn, Level::error}) {
      NESKO_LOG(level, target, "probe", {nesko::log::field("n", 1)});
    }
  }
  wait_and_finish();
}

int burst(long count) {
  nesko::log::install_logging("info");
  for (long i = 0; i < count; ++i) NESKO_INFO("nesko_worker", fmt::format("line {}", i));
  std::fputs("burst done\n", stderr);
  std::fflush(stderr);
  if (!nesko::log::wait_until_written(60s)) {
    std::fputs("wait_until_written: timed out\n", stderr);
    finish(3);
  }
  NESKO_INFO("nesko_worker", "after");
  wait_and_finish();
}

int threads(int thread_count, int lines) {
  nesko::log::install_logging("info");
  std::vector<std::thread> pool;
  for (int t = 0; t < thread_count; ++t) {
    pool.emplace_back([t, lines] {
      for (int i = 0; i < lines; ++i) {
        NESKO_INFO("nesko_worker::exec", fmt::format("t{} {}", t, i),
                   {nesko::log::quoted("text", "a \"quoted\"\nvalue"), nesko::log::field("i", i)});
      }
    });
  }
  for (auto& thread : pool) thread.join();
  if (!nesko::log::wait_until_written(60s)) finish(3);
  // Reports whatever was dropped since the last written line.
  NESKO_INFO("nesko_worker", "final");
  wait_and_finish();
}

int closed(int lines) {
  nesko::log::install_logging("info");
  for (int i = 0; i < lines; ++i) {
    NESKO_INFO("nesko_worker", "into a closed pipe");
    if (!nesko::log::wait_until_written(30s)) finish(3);
  }
  std::fputs("alive\n", stderr);
  finish(0);
}

int stuck() {
  nesko::log::install_logging("info");
  NESKO_INFO("nesko_worker", "nobody reads this yet");
  const bool written = nesko::log::wait_until_written(200ms);
  std::fputs(written ? "written\n" : "timed out\n", stderr);
  finish(0);
}

int twice() {
  nesko::log::install_logging("info");
  nesko::log::install_logging("info");
  finish(0);
}

int names() {
  nesko::log::install_logging("info");
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::fprintf(stderr, "%s\n", name.c_str());
  }
  finish(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "levels") return levels(argv[2]);
  if (args.size() == 2 && args[0] == "burst") return burst(std::atol(argv[2]));
  if (args.size() == 3 && args[0] == "threads") return threads(std::atoi(argv[2]), std::atoi(argv[3]));
  if (args.size() == 2 && args[0] == "closed") return closed(std::atoi(argv[2]));
  if (args.size() == 1 && args[0] == "stuck") return stuck();
  if (args.size() == 1 && args[0] == "twice") return twice();
  if (args.size() == 1 && args[0] == "names") return names();
  std::fputs("usage: logsink_probe levels|burst|threads|closed|stuck|twice|names ...\n", stderr);
  return 2;
}
