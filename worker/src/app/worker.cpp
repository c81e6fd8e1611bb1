#include "app/worker.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/host.h"
#include "base/saturating.h"
#include "broker/broker.h"
#include "broker/read_limits.h"
#include "broker/ack_batcher.h"
#include "clock/refresh.h"
#include "cpu/pool.h"
#include "ctx/context.h"
#include "dispatch/rules.h"
#include "rt/spawn.h"
#include "envelope/keys.h"
#include "exit/exit.h"
#include "redis/redact.h"
#include "app/startup_choices.h"
#include "cli/plan.h"
#include "logsink/log.h"
#include "loops/fetch.h"
#include "loops/mover.h"
#include "loops/primary_watch.h"
#include "loops/recovery.h"
#include "loops/renewal.h"
#include "loops/runtime_lag.h"
#include "loops/service_notify.h"
#include "loops/trimmer.h"
#include "loops/stats_loop.h"
#include "loops/watchdog.h"
#include "pyrt/runtime.h"
#include "pyrt/sync_pool.h"
#include "notify/notify.h"
#include "observe/worker_probe.h"
#include "redis/connection.h"

namespace nesko {

namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "nesko_worker";
constexpr const char* kClusterVariable = "NESKO_ALLOW_REDIS_CLUSTER";

// Everything the asynchronous part of startup needs from the main thread.
struct Startup {
  const cli::Args& args;
  cli::ExecutionPlan plan;
  pyrt::PyRuntime& python;
  std::string redis_url;
  std::vector<std::string> queues;
  // The runtime's own executor: tasks get strands of it (a strand of a
  // strand is not safe in this Asio).
  asio::any_io_executor executor;
  // Lives until the process ends.
  const notify::Notifier& notifier;
  // The supervisor's socket for metrics reports; empty for a lone worker.
  std::string metrics_socket;
};

// The metrics and health endpoint of a lone worker, or the reports to the
// supervisor; up before start-up so that probes see "starting". False when
// the address cannot be bound (already logged).
bool start_observing(const Startup& s, const observe::WorkerProbe& probe) {
  if (!s.metrics_socket.empty()) {
    rt::spawn_sequential_task(s.executor, "metrics report", observe::run_metrics_report(probe, s.metrics_socket));
    return true;
  }
  if (!s.args.metrics_addr) return true;
  auto at = http::parse_listen_address(*s.args.metrics_addr);
  auto server = at ? http::Server::bind(s.executor, *at, observe::worker_routes(probe))
                   : Result<std::shared_ptr<http::Server>>(at.error());
  if (!server) {
    NESKO_ERROR(kTarget, fmt::format("cannot serve metrics on {}: {}", *s.args.metrics_addr, server.error().display()));
    return false;
  }
  NESKO_INFO(kTarget, fmt::format("metrics and health endpoint on http://{}:{}/metrics (/livez, /readyz)",
                                  at->host.empty() ? "0.0.0.0" : at->host, (*server)->port()),
             {log::field("port", static_cast<std::uint64_t>((*server)->port()))});
  rt::spawn_task(s.executor, "metrics endpoint", (*server)->run());
  return true;
}

std::string ttl_map_text(const std::map<std::string, std::uint64_t>& ttls) {
  std::string out = "{";
  bool first = true;
  for (const auto& [queue, ms] : ttls) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: {}", cli::debug_quoted(queue), ms);
  }
  return out + "}";
}

// The cpu children's interpreter: --python, else the embedded interpreter's
// sys.executable, else "python3" off PATH.
std::string choose_cpu_python(const cli::Args& args, pyrt::PyRuntime& python) {
  if (args.python) return *args.python;
  if (auto exe = python.sys_executable(); exe && !exe->empty()) {
    NESKO_INFO(kTarget, fmt::format("--python not set: cpu children use the embedded interpreter {}", *exe));
    return *exe;
  }
  NESKO_WARN(kTarget,
             "--python not set and the embedded interpreter reports no sys.executable: falling "
             "back to \"python3\" off PATH, which will not see a venv that was never activated");
  return "python3";
}

// Read at process start: whether a supervisor gave this process a
// parent-death signal, and who the parent was.
int s_parent_death_signal = 0;
pid_t s_parent_at_start = 0;

// Whether the supervisor that started this process is dying or gone: this
// process was handed to another parent, or the supervisor's main thread has
// exited (its thread-group leader shows as a zombie while other threads
// still run). Reads /proc only when a signal arrives.
bool supervisor_dying_or_gone() {
  if (getppid() != s_parent_at_start) return true;
  const std::optional<char> state = proc_state(fmt::format("/proc/{}/stat", s_parent_at_start).c_str());
  return !state || *state == 'Z' || *state == 'X';
}

// The kernel repeats the parent-death signal at each step of reparenting
// while the supervisor dies (once per exiting thread, then once more to
// init); the repeats come within milliseconds of each other.
constexpr std::chrono::seconds kParentDeathEchoWindow{2};

asio::awaitable<void> watch_signals(ctx::WorkerContext& ctx) {
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set signals(ex);
  boost::system::error_code ec;
  signals.add(SIGTERM, ec);
  if (!ec) signals.add(SIGINT, ec);
  if (ec) {
    std::string text = fmt::format("failed to subscribe to SIGTERM and SIGINT: {}", ec.message());
    fatal(text.c_str());
  }
  // When the supervisor was first seen dying or gone. Signals soon after
  // that are the kernel's repeats of the parent-death signal, not an
  // operator asking for a forced exit: the worker keeps draining. A signal
  // later than that is an operator's again.
  std::optional<std::chrono::steady_clock::time_point> supervisor_gone_since;
  auto parent_death_echo = [&] {
    // A parent pid of 0 or 1 (outside this pid namespace, or init) is no
    // supervisor of ours.
    if (s_parent_death_signal == 0 || s_parent_at_start <= 1 || !supervisor_dying_or_gone()) {
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!supervisor_gone_since) supervisor_gone_since = now;
    return now - *supervisor_gone_since < kParentDeathEchoWindow;
  };
  int first = co_await signals.async_wait(asio::use_awaitable);
  parent_death_echo();  // notes when the supervisor went, if it has
  NESKO_INFO(kTarget, first == SIGINT ? "SIGINT: stop fetching, draining"
                                      : "SIGTERM: stop fetching, draining");
  ctx.shutdown.request();
  while (true) {
    co_await signals.async_wait(asio::use_awaitable);
    if (parent_death_echo()) {
      NESKO_WARN(kTarget,
                 "repeated signal after the supervisor exited: ignored, still draining");
      continue;
    }
    break;
  }
  NESKO_WARN(kTarget, "second signal: forced exit 130");
  if (ctx.cpu_pool != nullptr) ctx.cpu_pool->kill_all_children();
  exit_process(kExitSecondSignal);
}

// The sentinels every connection of the process asks, reporting a failover
// once: the addresses come from a sentinel, so they are logged as foreign text.
std::shared_ptr<redis::SentinelRoster> sentinel_roster(const redis::Sentinels& sentinels) {
  auto roster = std::make_shared<redis::SentinelRoster>(sentinels.nodes);
  roster->set_listener([](redis::SentinelRoster::Event event, std::string_view before, std::string_view now) {
    if (event == redis::SentinelRoster::Event::primary_changed) {
      NESKO_WARN(kTarget, "redis primary changed", {log::foreign("from", before), log::foreign("to", now)});
    } else {
      NESKO_INFO(kTarget, "connected to the new redis primary", {log::foreign("primary", now)});
    }
  });
  return roster;
}

asio::awaitable<int> run_async(Startup& s) {
  const asio::any_io_executor ex = s.executor;
  const std::string redacted = redis::redact_url(s.redis_url);
  // Lives until the process ends, as the endpoint that reads it.
  auto* probe = new observe::WorkerProbe();
  if (!start_observing(s, *probe)) co_return kExitFailure;

  // 1-2: the client and its two connections.
  auto endpoint = redis::parse_url(s.redis_url);
  if (!endpoint) {
    NESKO_ERROR(kTarget, fmt::format("bad redis url {}: {}", redacted, endpoint.error().display()));
    co_return kExitFailure;
  }
  redis::Config config;
  config.connect_timeout = bounded_seconds(s.args.redis_timeout);
  config.response_timeout = bounded_seconds(s.args.redis_timeout);
  if (endpoint->sentinel) config.sentinel_roster = sentinel_roster(*endpoint->sentinel);
  redis::Config shared_config = config;
  shared_config.read_limits = broker::shared_read_limits(s.args.max_envelope_bytes, s.args.ack_batch);
  redis::Config fetch_config = config;
  fetch_config.read_limits = broker::fetch_read_limits(s.args.max_envelope_bytes, s.args.batch);
  // Both live until the process ends: entry tasks may still use them while
  // the process exits.
  auto* shared = new redis::Connection(ex, *endpoint, shared_config);
  if (Status st = co_await shared->connect(); !st.ok()) {
    NESKO_ERROR(kTarget, fmt::format("cannot connect to redis at {}: {}", redacted, st.error().display()));
    co_return kExitFailure;
  }
  auto* fetch = new redis::Connection(ex, *endpoint, fetch_config);
  if (Status st = co_await fetch->connect(); !st.ok()) {
    NESKO_ERROR(kTarget, fmt::format("cannot open fetch connection: {}", st.error().display()));
    co_return kExitFailure;
  }

  if (endpoint->sentinel) {
    rt::spawn_task(ex, "primary watch",
                   loops::run_primary_watch(config.sentinel_roster, *endpoint, config, {shared, fetch}));
  }

  auto* broker = new broker::Broker(*shared, envelope::consumer_name());

  // 3: refuse a Redis Cluster unless told otherwise.
  auto info = co_await broker->cluster_probe();
  if (!info) {
    NESKO_DEBUG(kTarget, fmt::format("INFO cluster probe failed ({}); assuming a standalone server",
                                     info.error().display()));
  } else if (broker::cluster_enabled(*info)) {
    if (startup::cluster_override(std::getenv(kClusterVariable))) {
      NESKO_WARN(kTarget,
                 fmt::format("redis at {} runs in cluster mode and {} is set: starting anyway. "
                             "Delayed tasks, retries and nesko-beat lose work silently on this "
                             "topology, and fetching two or more queues fails with CROSSSLOT.",
                             redacted, kClusterVariable));
    } else {
      NESKO_ERROR(
          kTarget,
          fmt::format(
              "redis at {} runs in cluster mode (INFO cluster reports cluster_enabled:1), which "
              "nesko does not support: standalone and Sentinel only. nesko:q:{{queue}} and "
              "nesko:delayed:{{queue}} never share a hash slot, so a delayed or retried task "
              "leaves the stream without ever reaching the delayed set -- silent loss, not a "
              "visible error -- and fetching two or more queues fails with CROSSSLOT. Point the "
              "worker at a standalone or Sentinel fronted redis, or set {}=1 to start anyway and "
              "accept that loss (docs/decisions/redis-cluster.md).",
              redacted, kClusterVariable));
      co_return kExitFailure;
    }
  }

  // The largest value the server takes, so an oversized result is refused
  // before it is written.
  std::optional<std::uint64_t> max_bulk;
  if (auto bulk = co_await broker->proto_max_bulk_len(); bulk.ok()) {
    max_bulk = *bulk;
  } else {
    NESKO_DEBUG(kTarget, fmt::format("CONFIG GET proto-max-bulk-len failed ({}); assuming Redis's default",
                                     bulk.error().display()));
  }

  // 4: one consumer group per queue.
  if (Status st = co_await broker->create_groups(s.queues); !st.ok()) {
    NESKO_ERROR(kTarget, fmt::format("XGROUP CREATE failed: {}", st.error().text()));
    co_return kExitFailure;
  }

  // 5: the clock.
  co_await clock::anchor_at_startup(*broker);
  rt::spawn_task(ex, "clock refresh", clock::run_clock_refresh(*broker));

  // 6-7: queue TTLs, the consumer name, cpu tasks.
  const AppConfig& app = s.python.config();
  std::map<std::string, std::uint64_t> queue_ttl_ms = startup::queue_ttls_ms(app);
  if (!queue_ttl_ms.empty()) {
    NESKO_INFO(kTarget, fmt::format("queue TTLs active (§9.2, ms): {}", ttl_map_text(queue_ttl_ms)));
  }
  bool has_cpu_tasks = false;
  bool has_sync_io = false;
  for (const auto& [name, task] : app.tasks) {
    if (task.kind == "cpu") has_cpu_tasks = true;
    if (task.kind != "cpu" && !task.is_async) has_sync_io = true;
  }

  // 8-9: the cpu children's interpreter and pool.
  const std::string cpu_python = choose_cpu_python(s.args, s.python);
  std::optional<cpu::PoolConfig> cpu_config;
  if (!has_cpu_tasks) {
    NESKO_INFO(kTarget, "no kind=\"cpu\" tasks registered: cpu pool disabled");
  } else {
    cpu::PoolConfig& pool = cpu_config.emplace();
    pool.python = cpu_python;
    pool.app = *s.args.app;
    pool.workers = s.plan.cpu_workers;
    pool.child_threads = s.args.cpu_child_threads;
    pool.prefetch = s.args.cpu_prefetch;
    pool.max_tasks_per_child = s.args.cpu_max_tasks_per_child;
    pool.no_fork_server = s.args.no_fork_server;
    if (!s.args.eager_cpu) {
      NESKO_INFO(kTarget, fmt::format("cpu tasks registered: pool of {} children starts on the first cpu task "
                                      "(--eager-cpu warms it at boot instead)",
                                      s.plan.cpu_workers));
    }
  }

  // 10-11: the sync pool, io admission and the completion flushers.
  std::uint64_t sync_size = has_sync_io ? s.plan.io_threads : 1;
  if (!has_sync_io && s.plan.io_threads >= 2) {
    NESKO_INFO(kTarget, fmt::format("no sync (non-async) io tasks registered: sync pool started "
                                    "with {} thread instead of {}",
                                    sync_size, s.plan.io_threads));
  }
  // The services and the context live until the process ends: entry tasks
  // may still use them while the process exits.
  pyrt::SyncPool* sync_pool = pyrt::start_sync_pool(s.python, sync_size, s.plan.io_concurrency).release();
  auto* acks = new broker::AckBatcher(ex, *shared, s.queues, s.args.ack_batch, s.args.ack_flush_ms);
  // An open flush window wakes the runtime at its deadline anyway: sync
  // results finished meanwhile wait for it instead of waking it one by one.
  auto hand_back = std::make_shared<rt::CollectPoint>();
  sync_pool->collect_through(hand_back);
  acks->collect_through(hand_back);
  acks->start();
  auto* context = new ctx::WorkerContext(s.args, s.plan, ex, s.queues,
                                         ctx::Services{*shared, *fetch, *broker, *acks, s.python, *sync_pool},
                                         std::move(cpu_config));
  ctx::WorkerContext& ctx = *context;
  ctx.queue_ttl_ms = std::move(queue_ttl_ms);
  ctx.cpu_python = cpu_python;
  ctx.max_result_record_bytes = dispatch::result_record_limit(max_bulk);

  // 12: a warm cpu pool before the first task.
  if (ctx.cpu_pool != nullptr && s.args.eager_cpu && ctx.cpu_pool->claim_start()) {
    co_await ctx.cpu_pool->start(ex);
  }

  // 13: the long-lived tasks.
  rt::spawn_task(ex, "signal watcher", watch_signals(ctx));
  rt::spawn_task(ex, "delayed mover", loops::run_delayed_mover(ctx));
  rt::spawn_task(ex, "stream trimmer", loops::run_trimmer(ctx));
  rt::spawn_task(ex, "crash recovery", loops::run_recovery(ctx));
  rt::spawn_task(ex, "in-flight renewal", loops::run_renewal(ctx));
  rt::spawn_task(ex, "runtime lag watch", loops::run_runtime_lag_watch(ctx));
  rt::spawn_task(ex, "stats loop", loops::run_stats_loop(ctx));
  rt::spawn_task(ex, "asyncio loop watchdog", loops::wedge_loop(ctx));

  // 14: the fetch loop runs until the shutdown broadcast.
  probe->attach(ctx);
  if (s.args.metrics_addr || !s.metrics_socket.empty()) {
    rt::spawn_sequential_task(ex, "queue figures", probe->refresh_queues());
  }
  loops::start_service_notify(ctx, s.notifier);
  co_await loops::run_fetch_loop(ctx);

  // 15-16: drain: woken by the last entry task to end, or at the deadline.
  const auto deadline = std::chrono::steady_clock::now() + bounded_seconds(s.args.drain_timeout);
  (void)co_await ctx.entries.wait_empty(deadline);
  int status = kExitClean;
  const std::uint64_t left = ctx.entries.count();
  if (left == 0) {
    NESKO_INFO(kTarget, "drained cleanly");
  } else {
    NESKO_WARN(kTarget, fmt::format("drain timeout: leaving {} tasks pending for recovery (§4.4)", left));
    status = kExitDrainTimeout;
  }
  // 17-18: the final stats line; no cpu process outlives the worker.
  loops::log_final_stats_line(ctx);
  if (ctx.cpu_pool != nullptr) ctx.cpu_pool->kill_all_children();
  co_return status;
}

}  // namespace

int run_worker(const cli::Args& args, const cli::ExecutionPlan& plan, std::uint64_t cores) {
  s_parent_at_start = getppid();
  // Cpu children must stay ours to reap (their exit status is logged): an
  // ignored SIGCHLD inherited from whoever started us would have the kernel
  // reap them, and free their pids while we may still signal them.
  std::signal(SIGCHLD, SIG_DFL);
  if (prctl(PR_GET_PDEATHSIG, &s_parent_death_signal) != 0) s_parent_death_signal = 0;
  // Before the interpreter copies the environment: task code and cpu
  // children never see the notification socket.
  const auto* notifier = new notify::Notifier(notify::Notifier::from_environment());
  std::string metrics_socket;
  if (const char* v = std::getenv(notify::kMetricsSocketVar)) metrics_socket = v;
  ::unsetenv(notify::kMetricsSocketVar);
  // 2: the embedded runtime and the application.
  auto runtime = pyrt::PyRuntime::init(*args.app, args.io_loops);
  if (!runtime) {
    NESKO_ERROR(kTarget, fmt::format("startup failed: {}", runtime.error().display()));
    return kExitFailure;
  }
  pyrt::PyRuntime& python = **runtime;
  const AppConfig& app = python.config();

  // 3-4.
  if (app.tasks.empty()) NESKO_WARN(kTarget, "app has no registered tasks");
  Startup s{args, plan, python,
            startup::choose_redis_url(args, std::getenv("NESKO_REDIS_URL"), app),
            startup::choose_queues(args, app), {}, *notifier, metrics_socket};
  for (const auto& q : s.queues) {
    if (!cli::valid_queue_name(q)) {
      NESKO_ERROR(kTarget, fmt::format("invalid queue name {} (must match [a-zA-Z0-9_.-]+)",
                                       cli::debug_quoted(q)));
      return kExitFailure;
    }
  }

  // 5-6.
  NESKO_INFO(kTarget,
             fmt::format("nesko-worker starting: app={} queues={} redis={} tasks={} io_threads={} "
                         "io_concurrency={} cpu_workers={}",
                         *args.app, startup::queue_list_text(s.queues), redis::redact_url(s.redis_url),
                         app.tasks.size(), plan.io_threads, plan.io_concurrency, plan.cpu_workers));
  for (const auto& w : startup::timeout_warnings(app, args.visibility_timeout, args.drain_timeout)) {
    NESKO_WARN(kTarget, w.message,
               {log::field("task", w.task), log::field("timeout_ms", w.timeout_ms),
                log::field(w.limit_field, w.limit)});
  }

  // 7: the async runtime.
  const std::uint64_t threads =
      startup::runtime_thread_count(std::getenv("NESKO_RUNTIME_THREADS"),
                                    cli::runtime_threads(cores, plan));
  auto* io = new asio::io_context(static_cast<int>(threads));
  auto guard = asio::make_work_guard(*io);
  // Work a runtime thread starts (a resumed coroutine, a channel or strand
  // hand-off) stays queued on that thread unless another one is awake to
  // take it: waking an idle thread for every hand-off costs more than the
  // hand-off itself. Work arriving from sockets and from other threads still
  // wakes an idle runtime thread.
  s.executor = asio::prefer(io->get_executor(), asio::execution::relationship.continuation);
  for (std::uint64_t i = 0; i < threads; ++i) {
    try {
      std::thread t([io, i] {
        std::string name = fmt::format("nesko-rt-{}", i).substr(0, 15);
        pthread_setname_np(pthread_self(), name.c_str());
        // Timers fire when due, not up to 50 us later (the default slack):
        // the acknowledgement flush deadline is on every task's latency.
        (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        io->run();
      });
      t.detach();
    } catch (const std::system_error&) {
      fatal("failed to build the async runtime: cannot start its threads");
    }
  }

  // 8: the asynchronous part, with the main thread blocked on its result.
  std::promise<int> done;
  auto result = done.get_future();
  asio::co_spawn(asio::make_strand(*io), run_async(s), [&done](std::exception_ptr e, int status) {
    if (e) rt::task_escaped("worker", e);
    done.set_value(status);
  });
  int status = result.get();
  // The process ends here (exit_process in main): nothing is torn down, so
  // tasks still running on the runtime cannot touch freed state.
  (void)runtime->release();
  return status;
}

}  // namespace nesko
