/*
 * Tests for how the supervisor launches worker processes. worker_arguments turns its Args and
 * ExecutionPlan into a worker command line that always pins --procs to 1 and takes the thread and
 * concurrency counts from the plan. worker_environment builds the child environment, and
 * wait_status_text with clean_exit describes waitpid statuses. The round-trip test parses the
 * words back through cli::parse_args and derive_plan to show a worker reaches the supervisor's
 * plan whatever its core count.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/args.h"
#include "cli/plan.h"
#include "supervisor/command.h"

namespace nesko::supervisor {
namespace {

using Strings = std::vector<std::string>;

// With only app set, every other option appears with its default in a fixed order. plan.procs of 3
// is not passed on; the worker gets --procs 1.
TEST(WorkerArguments, DefaultsInTableOrderWithThePlansValues) {
  cli::Args args;
  args.app = "proj.tasks:app";
  cli::ExecutionPlan plan{.procs = 3, .io_threads = 5, .io_concurrency = 6, .cpu_workers = 7};
  const Strings want = {
      "--app", "proj.tasks:app", "--procs", "1", "--io-threads", "5", "--io-concurrency", "6",
      "--cpu-workers", "7", "--io-loops", "1", "--cpu-child-threads", "1", "--cpu-prefetch", "4",
      "--cpu-max-tasks-per-child", "10000", "--batch", "16", "--visibility-timeout", "60",
      "--max-envelope-bytes", "1048576", "--drain-timeout", "30", "--stats-interval", "10",
      "--log-level", "info", "--log-format", "text", "--redis-timeout", "5", "--mover-interval", "50", "--mover-limit",
      "128", "--ack-batch", "64", "--ack-flush-ms", "2"};
  EXPECT_EQ(worker_arguments(args, plan), want);
}

// Every option distinct, so a swapped field shows.
cli::Args all_options() {
  cli::Args a;
  a.app = "m:a";
  a.queues = {"high", "low.x"};
  a.redis_url = "redis://user:secret@h:1/0";
  a.concurrency = 500;
  a.procs = 4;
  a.print_plan = false;
  a.visibility_timeout = 61;
  a.drain_timeout = 31;
  a.stats_interval = 11;
  a.log_level = "debug,nesko_worker::loops=trace";
  a.log_format = "json";
  a.io_loops = 2;
  a.io_threads = 900;       // the plan's value is what workers get
  a.io_concurrency = 901;
  a.cpu_workers = 902;
  a.cpu_child_threads = 3;
  a.cpu_prefetch = 0;
  a.cpu_max_tasks_per_child = 12;
  a.eager_cpu = true;
  a.no_fork_server = true;
  a.batch = 17;
  a.max_envelope_bytes = 2048;
  a.python = "/opt/venv/bin/python";
  a.redis_timeout = 6;
  a.mover_interval = 51;
  a.mover_limit = 129;
  a.ack_batch = 0;
  a.ack_flush_ms = 3;
  return a;
}

// Options that are set follow the fixed ones: --python, then --queues joined by commas, then the
// two flags. redis_url, concurrency and print_plan never appear.
TEST(WorkerArguments, EveryOptionAndTheOptionalTail) {
  const cli::Args args = all_options();
  cli::ExecutionPlan plan{.procs = 4, .io_threads = 21, .io_concurrency = 22, .cpu_workers = 23};
  const Strings want = {
      "--app", "m:a", "--procs", "1", "--io-threads", "21", "--io-concurrency", "22",
      "--cpu-workers", "23", "--io-loops", "2", "--cpu-child-threads", "3", "--cpu-prefetch", "0",
      "--cpu-max-tasks-per-child", "12", "--batch", "17", "--visibility-timeout", "61",
      "--max-envelope-bytes", "2048", "--drain-timeout", "31", "--stats-interval", "11",
      "--log-level", "debug,nesko_worker::loops=trace", "--log-format", "json", "--redis-timeout", "6",
      "--mover-interval", "51", "--mover-limit", "129", "--ack-batch", "0", "--ack-flush-ms", "3",
      "--python", "/opt/venv/bin/python", "--queues", "high,low.x", "--no-fork-server",
      "--eager-cpu"};
  const Strings got = worker_arguments(args, plan);
  EXPECT_EQ(got, want);
  // No word may carry the Redis URL's password; the URL reaches the worker through the environment
  // instead.
  for (const auto& a : got) EXPECT_EQ(a.find("secret"), std::string::npos) << a;
}

// What a worker makes of its command line is the supervisor's plan, on any
// machine: parse it back and derive the worker's own plan.
TEST(WorkerArguments, ParseBackToTheSameOptionsAndPlan) {
  const cli::Args args = all_options();
  const cli::ExecutionPlan plan{.procs = 4, .io_threads = 21, .io_concurrency = 22,
                                .cpu_workers = 23};
  Strings words = worker_arguments(args, plan);
  // argv starts with a program name. The c_str pointers stay valid while words is alive.
  std::vector<const char*> argv{"nesko-worker"};
  for (const auto& w : words) argv.push_back(w.c_str());
  cli::ParseOutcome parsed = cli::parse_args(static_cast<int>(argv.size()), argv.data());
  ASSERT_TRUE(parsed.args.has_value());
  const cli::Args& w = *parsed.args;
  EXPECT_EQ(w.app, args.app);
  EXPECT_EQ(w.queues, args.queues);
  // The URL and concurrency are never passed, so the parsed worker options leave them unset.
  EXPECT_FALSE(w.redis_url.has_value());
  EXPECT_FALSE(w.concurrency.has_value());
  EXPECT_EQ(w.procs, std::optional<std::uint64_t>(1));
  EXPECT_FALSE(w.print_plan);
  EXPECT_EQ(w.python, args.python);
  EXPECT_EQ(w.log_level, args.log_level);
  EXPECT_EQ(w.eager_cpu, true);
  EXPECT_EQ(w.no_fork_server, true);
  // Each row pairs a parsed value with the original, so a failure names the row index of the
  // mismatched option.
  const std::uint64_t fields[][2] = {
      {w.visibility_timeout, args.visibility_timeout}, {w.drain_timeout, args.drain_timeout},
      {w.stats_interval, args.stats_interval},         {w.io_loops, args.io_loops},
      {w.cpu_child_threads, args.cpu_child_threads},   {w.cpu_prefetch, args.cpu_prefetch},
      {w.cpu_max_tasks_per_child, args.cpu_max_tasks_per_child}, {w.batch, args.batch},
      {w.max_envelope_bytes, args.max_envelope_bytes}, {w.redis_timeout, args.redis_timeout},
      {w.mover_interval, args.mover_interval},         {w.mover_limit, args.mover_limit},
      {w.ack_batch, args.ack_batch},                   {w.ack_flush_ms, args.ack_flush_ms}};
  for (std::size_t i = 0; i < std::size(fields); ++i)
    EXPECT_EQ(fields[i][0], fields[i][1]) << "field " << i;
  // Whatever core count the worker's machine has, the explicit thread and concurrency options fix
  // its plan to the supervisor's.
  for (std::uint64_t cores : {1u, 2u, 64u}) {
    const cli::ExecutionPlan own = cli::derive_plan(w, cores);
    EXPECT_EQ(own.procs, 1u);
    EXPECT_EQ(own.io_threads, plan.io_threads);
    EXPECT_EQ(own.io_concurrency, plan.io_concurrency);
    EXPECT_EQ(own.cpu_workers, plan.cpu_workers);
  }
}

TEST(WorkerEnvironment, RedisUrlAndRuntimeThreads) {
  struct Case {
    const char* name;
    Strings inherited;
    std::optional<std::string> redis_url;
    Strings want;
  };
  // Entries matching NESKO_REDIS_URL or NESKO_RUNTIME_THREADS exactly up to '=' are handled;
  // anything else, even without '=', passes through in place. A replaced entry is removed from its
  // place and the new one appended. A thread count is kept if positive (even "+3"), but replaced
  // if zero, empty or non-numeric, and only the first duplicate is judged while later ones are
  // dropped.
  const Case cases[] = {
      {"nothing to override: threads appended",
       {"A=1", "B=2"}, std::nullopt, {"A=1", "B=2", "NESKO_RUNTIME_THREADS=4"}},
      {"inherited url kept without --redis-url",
       {"NESKO_REDIS_URL=redis://env/1", "A=1"}, std::nullopt,
       {"NESKO_REDIS_URL=redis://env/1", "A=1", "NESKO_RUNTIME_THREADS=4"}},
      {"--redis-url replaces the inherited one",
       {"NESKO_REDIS_URL=redis://env/1", "A=1", "NESKO_REDIS_URLX=y"}, "redis://cli/2",
       {"A=1", "NESKO_REDIS_URLX=y", "NESKO_REDIS_URL=redis://cli/2", "NESKO_RUNTIME_THREADS=4"}},
      {"--redis-url empty is still given",
       {"A=1"}, "", {"A=1", "NESKO_REDIS_URL=", "NESKO_RUNTIME_THREADS=4"}},
      {"operator's thread count kept in place",
       {"NESKO_RUNTIME_THREADS=+3", "A=1"}, std::nullopt, {"NESKO_RUNTIME_THREADS=+3", "A=1"}},
      {"a count a worker would ignore is replaced",
       {"NESKO_RUNTIME_THREADS=lots", "A=1"}, std::nullopt, {"A=1", "NESKO_RUNTIME_THREADS=4"}},
      {"zero is replaced", {"NESKO_RUNTIME_THREADS=0"}, std::nullopt, {"NESKO_RUNTIME_THREADS=4"}},
      {"empty is replaced", {"NESKO_RUNTIME_THREADS="}, std::nullopt, {"NESKO_RUNTIME_THREADS=4"}},
      {"only the first of duplicates counts",
       {"NESKO_RUNTIME_THREADS=2", "NESKO_RUNTIME_THREADS=9"}, std::nullopt,
       {"NESKO_RUNTIME_THREADS=2"}},
      {"similar names are someone else's",
       {"NESKO_RUNTIME_THREADSX=2", "XNESKO_RUNTIME_THREADS=2", "NOEQUALS"}, std::nullopt,
       {"NESKO_RUNTIME_THREADSX=2", "XNESKO_RUNTIME_THREADS=2", "NOEQUALS",
        "NESKO_RUNTIME_THREADS=4"}},
  };
  for (const auto& c : cases) {
    std::vector<const char*> env;
    for (const auto& e : c.inherited) env.push_back(e.c_str());
    // A null entry ends the array, as in environ.
    env.push_back(nullptr);
    cli::Args args;
    args.redis_url = c.redis_url;
    EXPECT_EQ(worker_environment(env.data(), args, 4), c.want) << c.name;
  }
}

// A worker must never notify the service manager directly: only the
// supervisor's relay socket, when it gives one, reaches its environment.
TEST(WorkerEnvironment, ManagerNotificationVariablesReplacedByTheRelays) {
  // NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID are dropped by exact name, so NOTIFY_SOCKETX
  // stays.
  const char* env[] = {"NOTIFY_SOCKET=/run/systemd/notify", "A=1", "WATCHDOG_USEC=30000000",
                       "WATCHDOG_PID=77", "NOTIFY_SOCKETX=kept", nullptr};
  cli::Args args;
  EXPECT_EQ(worker_environment(env, args, 4),
            (Strings{"A=1", "NOTIFY_SOCKETX=kept", "NESKO_RUNTIME_THREADS=4"}));
  // The fourth argument's entries are appended after the runtime thread count.
  EXPECT_EQ(worker_environment(env, args, 4, {"NOTIFY_SOCKET=@0002a", "WATCHDOG_USEC=30000000"}),
            (Strings{"A=1", "NOTIFY_SOCKETX=kept", "NESKO_RUNTIME_THREADS=4", "NOTIFY_SOCKET=@0002a",
                     "WATCHDOG_USEC=30000000"}));
}

TEST(WaitStatusText, Table) {
  struct Case {
    int status;
    const char* want;
    bool clean;
  };
  // Statuses are built with W_EXITCODE(code, signal), and WCOREFLAG marks a core dump. Only exit
  // code 0 counts as clean; every signal, even SIGTERM, does not.
  const Case cases[] = {
      {W_EXITCODE(0, 0), "exit status: 0", true},
      {W_EXITCODE(1, 0), "exit status: 1", false},
      {W_EXITCODE(88, 0), "exit status: 88", false},
      {W_EXITCODE(255, 0), "exit status: 255", false},
      {W_EXITCODE(0, SIGKILL), "signal: 9 (SIGKILL)", false},
      {W_EXITCODE(0, SIGTERM), "signal: 15 (SIGTERM)", false},
      {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, "signal: 11 (SIGSEGV) (core dumped)", false},
      {W_EXITCODE(0, SIGABRT) | WCOREFLAG, "signal: 6 (SIGABRT) (core dumped)", false},
      {W_EXITCODE(0, SIGSYS), "signal: 31 (SIGSYS)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wait_status_text(c.status), c.want);
    EXPECT_EQ(clean_exit(c.status), c.clean) << c.want;
  }
  // Real-time signals are named as offsets from SIGRTMIN. glibc computes SIGRTMIN at run time, so
  // the expected text is built too.
  EXPECT_EQ(wait_status_text(W_EXITCODE(0, SIGRTMIN + 2)),
            "signal: " + std::to_string(SIGRTMIN + 2) + " (SIGRTMIN+2)");
  // Signal 0 and numbers past SIGRTMAX have no name.
  EXPECT_EQ(signal_name(0), "");
  EXPECT_EQ(signal_name(SIGRTMAX + 1), "");
}

// The decoding agrees with what the kernel reports for real processes.
TEST(WaitStatusText, RealProcesses) {
  struct Case {
    int code;  // -1: kill with `sig`
    int sig;
    const char* want;
  };
  const Case cases[] = {{3, 0, "exit status: 3"}, {-1, SIGKILL, "signal: 9 (SIGKILL)"},
                        {-1, SIGTERM, "signal: 15 (SIGTERM)"}};
  for (const auto& c : cases) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.code < 0) {
        kill(getpid(), c.sig);
        // The pause loop keeps the child from falling through to _exit, so it can end only by the
        // signal.
        for (;;) pause();
      }
      // _exit skips the atexit handlers and stdio buffers copied from the test process.
      _exit(c.code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(wait_status_text(status), c.want);
  }
}

// own_executable must give an absolute path that names this test binary and that the test can
// execute.
TEST(OwnExecutable, IsThisTestBinary) {
  Result<std::string> exe = own_executable();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(exe->front(), '/');
  EXPECT_NE(exe->find("supervisor_test"), std::string::npos) << *exe;
  EXPECT_EQ(access(exe->c_str(), X_OK), 0);
}

}  // namespace
}  // namespace nesko::supervisor
