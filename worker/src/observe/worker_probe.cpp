/*
 * Turns a worker's state into health answers and metric families. WorkerProbe holds the worker
 * context pointer once attach() publishes it. Until then, not_live reports live, not_ready reports
 * starting, and snapshot carries only the build, process, live and ready figures. refresh_queues
 * polls Redis each second into a locked vector that snapshot copies, so building a snapshot never
 * awaits Redis. worker_routes serves the snapshot and the two probes over HTTP, and
 * run_metrics_report sends the same snapshot each second as a datagram to a supervisor socket.
 */
#include "observe/worker_probe.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/saturating.h"
#include "clock/clock.h"
#include "cli/args.h"
#include "cpu/pool.h"
#include "envelope/keys.h"
#include "logsink/log.h"
#include "metrics/exposition.h"
#include "notify/notify.h"
#include "observe/process_stats.h"
#include "pyrt/runtime.h"
#include "pyrt/sync_pool.h"
#include "rt/periodic.h"

namespace nesko::observe {

namespace {

namespace asio = boost::asio;
using metrics::Family;
using metrics::Merge;
using metrics::Type;
constexpr const char* kTarget = "nesko_worker::observe";

Family family(std::string name, std::string help, Type type, Merge merge) {
  Family f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  f.merge = merge;
  return f;
}

void add(Family& f, metrics::Labels labels, double value) { f.samples.push_back({std::move(labels), value}); }

// The stats line's log2 millisecond buckets as a histogram in seconds:
// bucket i ends at 2^(i+1) ms, the last one has no end.
metrics::Histogram log2_histogram(metrics::Labels labels, const stats::Buckets& buckets, double sum_seconds) {
  // Only kBuckets - 1 bounds are written while counts takes all kBuckets values, the extra count
  // being the last bucket with no end; the bounds run 0.002, 0.004 and 0.008 seconds for i = 0, 1
  // and 2.
  metrics::Histogram h;
  h.labels = std::move(labels);
  for (std::size_t i = 0; i + 1 < stats::kBuckets; ++i) {
    h.bounds.push_back(static_cast<double>(std::uint64_t{1} << (i + 1)) / 1000.0);
  }
  h.counts.assign(buckets.begin(), buckets.end());
  h.sum = sum_seconds;
  return h;
}

double as_double(std::uint64_t v) { return static_cast<double>(v); }

// A family of one unlabelled sample.
struct Figure {
  const char* name;
  const char* help;
  Type type;
  Merge merge;
  double value;
};

// Each figure becomes its own family, holding one sample with no labels, pushed in the order
// listed.
void add_figures(metrics::Snapshot& out, std::initializer_list<Figure> figures) {
  for (const Figure& f : figures) {
    Family fam = family(f.name, f.help, f.type, f.merge);
    add(fam, {}, f.value);
    out.push_back(std::move(fam));
  }
}

// The build info family always carries the value 1, with version, commit and build type as labels;
// the process figures are read from /proc on every call.
void add_process_families(metrics::Snapshot& out) {
  const ProcessStats p = read_process_stats();
  const cli::BuildInfo build = cli::build_info();
  Family info = family("nesko_build_info", "The worker's version, commit and build type.", Type::gauge, Merge::latest);
  add(info, {{"version", build.version}, {"commit", build.commit}, {"build_type", build.build_type}}, 1);
  out.push_back(std::move(info));
  add_figures(out, {
      {"process_cpu_seconds_total", "User and system CPU time spent, in seconds.", Type::counter, Merge::per_process, p.cpu_seconds},
      {"process_resident_memory_bytes", "Resident memory size, in bytes.", Type::gauge, Merge::per_process, as_double(p.resident_bytes)},
      {"process_virtual_memory_bytes", "Virtual memory size, in bytes.", Type::gauge, Merge::per_process, as_double(p.virtual_bytes)},
      {"process_open_fds", "Open file descriptors.", Type::gauge, Merge::per_process, as_double(p.open_fds)},
      {"process_max_fds", "The limit of open file descriptors.", Type::gauge, Merge::per_process, as_double(p.max_fds)},
      {"process_start_time_seconds", "Start time of the process since the Unix epoch, in seconds.", Type::gauge,
       Merge::per_process, p.start_time_seconds},
  });
}

// Every figure starts empty, and a Redis call that fails leaves its figure empty, so the matching
// gauge omits this queue rather than showing zero.
asio::awaitable<QueueFigures> read_queue(ctx::WorkerContext& ctx, const std::string& queue) {
  QueueFigures q{queue, {}, {}, {}, {}};
  if (auto length = co_await ctx.broker.stream_length(queue)) q.length = *length;
  std::optional<std::string> last_delivered;
  if (auto groups = co_await ctx.broker.group_info(queue)) {
    for (const auto& g : *groups) {
      // Only the consumer group named envelope::kGroupName supplies pending, lag and the last
      // delivered id; other groups on the stream are skipped.
      if (g.name != envelope::kGroupName) continue;
      q.pending = g.pending;
      q.lag = g.lag;
      last_delivered = g.last_delivered_id;
    }
  }
  // The oldest waiting entry: the oldest pending one, or else the first not
  // yet delivered.
  std::optional<std::string> oldest;
  // Each answer is tested twice: the outer test for a Redis reply, the inner for an entry actually
  // existing. oldest_undelivered is asked only when no pending entry was found and the group's
  // last delivered id is known.
  if (auto pending = co_await ctx.broker.oldest_pending(queue); pending && *pending) oldest = **pending;
  if (!oldest && last_delivered) {
    if (auto next = co_await ctx.broker.oldest_undelivered(queue, *last_delivered); next && *next) oldest = **next;
  }
  if (oldest) {
    if (auto added = envelope::entry_id_ms(*oldest)) {
      const std::uint64_t now = clock::now_ms();
      // The age is the entry id's millisecond part set against the current clock, clamped to 0
      // when the id is ahead: an id of 1000 read at 4500 gives 3500 ms.
      q.oldest_waiting_ms = now > *added ? now - *added : 0;
    }
  } else if (q.length) {
    q.oldest_waiting_ms = 0;
  }
  co_return q;
}

}  // namespace

std::optional<std::string> not_live_reason(const std::optional<health::Staleness>& stale) {
  if (!stale) return std::nullopt;
  return fmt::format("not live: the {} made no progress for {}ms", health::beat_name(stale->beat), stale->silent_ms);
}

// The checks run in priority order, so a draining process reports draining even when it is also
// stale or disconnected, and only the first reason found is returned.
std::optional<std::string> not_ready_reason(const ReadinessInputs& in) {
  if (in.draining) return "draining: not fetching new tasks";
  if (!in.started) return "starting: loading the application and joining the consumer groups";
  if (auto dead = not_live_reason(in.stale)) return dead;
  if (!in.redis_connected) return "redis unreachable: reconnecting";
  return std::nullopt;
}

std::optional<std::string> WorkerProbe::not_live() const {
  const ctx::WorkerContext* ctx = ctx_.load(std::memory_order_acquire);
  if (ctx == nullptr) return std::nullopt;  // start-up has time-outs of its own
  return not_live_reason(ctx->liveness.stale(health::steady_ms(), ctx->shutdown.requested()));
}

std::optional<std::string> WorkerProbe::not_ready() const {
  const ctx::WorkerContext* ctx = ctx_.load(std::memory_order_acquire);
  // With no context, `in` keeps started false, and not_ready_reason reports the process as
  // starting.
  ReadinessInputs in;
  if (ctx != nullptr) {
    in.started = true;
    in.draining = ctx->shutdown.requested();
    // The shared connection carries the delayed-task mover's command every
    // --mover-interval whatever else happens: silence on it past a response
    // time-out means Redis stopped answering, even with sessions open.
    const auto window = std::chrono::milliseconds(std::max<std::uint64_t>(2000, sat_mul(ctx->args.redis_timeout, 1000)));
    // The window is the Redis response time-out in milliseconds, with a floor of 2000: a
    // redis_timeout of 5 gives 5000 ms, and 1 or 0 gives 2000 ms. Both connections must hold a
    // session, and the shared one must have heard from the server within the window.
    in.redis_connected = ctx->shared.connected() && ctx->fetch.connected() && ctx->shared.heard_within(window);
    in.stale = ctx->liveness.stale(health::steady_ms(), in.draining);
  }
  return not_ready_reason(in);
}

// Ticks run from the start, and each tick before attach is skipped. Queues are read one after
// another, and the list is swapped in whole only after all have answered, so the lock is never
// held across a co_await and a snapshot sees one round's figures.
asio::awaitable<void> WorkerProbe::refresh_queues() {
  rt::Periodic ticks(co_await asio::this_coro::executor, std::chrono::seconds(1));
  for (;;) {
    co_await ticks.tick();
    ctx::WorkerContext* ctx = ctx_.load(std::memory_order_acquire);
    if (ctx == nullptr) continue;
    std::vector<QueueFigures> read;
    for (const auto& queue : ctx->queues) read.push_back(co_await read_queue(*ctx, queue));
    std::lock_guard lock(queues_mu_);
    queues_ = std::move(read);
  }
}

// Live and ready are recomputed on every call. Everything after the context check needs an
// attached context, so a starting process returns only the build, process, live and ready
// families.
metrics::Snapshot WorkerProbe::snapshot() const {
  metrics::Snapshot out;
  add_process_families(out);
  add_figures(out, {
      {"nesko_live", "1 while every liveness heartbeat of the worker process is fresh.", Type::gauge,
       Merge::per_process, not_live() ? 0.0 : 1.0},
      {"nesko_ready", "1 while the worker process is ready to fetch tasks.", Type::gauge, Merge::per_process,
       not_ready() ? 0.0 : 1.0},
  });

  const ctx::WorkerContext* ctx = ctx_.load(std::memory_order_acquire);
  if (ctx == nullptr) return out;

  Family tasks = family("nesko_tasks_total", "Task attempts ended, by queue, task and outcome.", Type::counter,
                        Merge::sum);
  for (const auto& row : ctx->task_counts.rows()) {
    for (std::size_t o = 0; o < stats::kOutcomes; ++o) {
      // An outcome with a zero count adds no sample, so a task appears only under outcomes it has
      // had.
      if (row.counts[o] == 0) continue;
      add(tasks,
          {{"queue", std::string(row.queue)}, {"task", std::string(row.task)},
           {"outcome", stats::outcome_name(static_cast<stats::Outcome>(o))}},
          as_double(row.counts[o]));
    }
  }
  out.push_back(std::move(tasks));

  Family run = family("nesko_task_run_seconds", "Task run time, by lane.", Type::histogram, Merge::sum);
  for (auto [lane, name] : {std::pair{stats::Lane::sync, "sync"}, std::pair{stats::Lane::async, "async"},
                            std::pair{stats::Lane::cpu, "cpu"}}) {
    // Run time sums are kept in nanoseconds and divided by 1e9 to match the bounds in seconds; the
    // wait sums below are milliseconds divided by 1e3.
    run.histograms.push_back(log2_histogram({{"lane", name}}, ctx->stats.lifetime_histogram(lane),
                                            as_double(ctx->stats.lifetime_sum_ns(lane)) / 1e9));
  }
  out.push_back(std::move(run));

  Family wait = family("nesko_queue_wait_seconds", "Time from enqueue (the stream entry's id) to the start of a run.",
                       Type::histogram, Merge::sum);
  for (const auto& w : ctx->task_counts.waits()) {
    wait.histograms.push_back(log2_histogram({{"queue", std::string(w.queue)}}, w.buckets, as_double(w.sum_ms) / 1e3));
  }
  out.push_back(std::move(wait));

  Family inflight = family("nesko_tasks_in_flight", "Tasks running or waiting for a lane, by lane.", Type::gauge,
                           Merge::per_process);
  const auto io = ctx->stats.inflight_io.load(std::memory_order_relaxed);
  const auto cpu = ctx->stats.inflight_cpu.load(std::memory_order_relaxed);
  // The in-flight counters are read without ordering and clamped at 0, so a negative reading shows
  // as 0.
  add(inflight, {{"lane", "io"}}, static_cast<double>(io > 0 ? io : 0));
  add(inflight, {{"lane", "cpu"}}, static_cast<double>(cpu > 0 ? cpu : 0));
  out.push_back(std::move(inflight));

  // Each row names a QueueFigures member through a pointer to member, plus a scale; only the
  // oldest waiting age is scaled, from milliseconds to seconds.
  const struct {
    const char* name;
    const char* help;
    std::optional<std::uint64_t> QueueFigures::*field;
    double scale;
  } queue_gauges[] = {
      {"nesko_queue_oldest_waiting_seconds", "Age of the oldest entry waiting in the queue (pending or undelivered).",
       &QueueFigures::oldest_waiting_ms, 1e-3},
      {"nesko_queue_stream_length", "Entries in the queue's stream.", &QueueFigures::length, 1},
      {"nesko_queue_pending", "Entries delivered to a worker and not yet acknowledged.", &QueueFigures::pending, 1},
      {"nesko_queue_lag", "Entries in the stream not yet delivered to any worker.", &QueueFigures::lag, 1},
  };
  std::vector<QueueFigures> queues;
  {
    std::lock_guard lock(queues_mu_);
    queues = queues_;
  }
  for (const auto& g : queue_gauges) {
    Family fam = family(g.name, g.help, Type::gauge, Merge::latest);
    for (const auto& q : queues) {
      // A queue whose figure is empty adds no sample, but each family is pushed even when it ends
      // up with no samples.
      if (const auto& v = q.*(g.field)) add(fam, {{"queue", q.queue}}, as_double(*v) * g.scale);
    }
    out.push_back(std::move(fam));
  }

  // The cpu children's memory comes in megabytes and is multiplied by 1024 * 1024; with no cpu
  // pool it is 0.
  add_figures(out, {
      {"nesko_cpu_backlog", "Cpu attempts waiting for a cpu child.", Type::gauge, Merge::per_process,
       as_double(ctx->cpu_backlog())},
      {"nesko_cpu_children_resident_memory_bytes", "Resident memory of the cpu children together, in bytes.",
       Type::gauge, Merge::per_process,
       ctx->cpu_pool != nullptr ? as_double(ctx->cpu_pool->rss_mb()) * 1024 * 1024 : 0},
      {"nesko_sync_threads_live", "Threads of the sync lane, abandoned ones included.", Type::gauge,
       Merge::per_process, as_double(ctx->sync_pool.live_threads())},
      {"nesko_sync_threads_abandoned_total", "Sync lane threads left to a task past its hard time limit.",
       Type::counter, Merge::sum, as_double(ctx->sync_pool.abandoned())},
      {"nesko_async_rejections_total", "Coroutine tasks the asyncio loops refused.", Type::counter, Merge::sum,
       as_double(ctx->python.async_rejected())},
      {"nesko_asyncio_loop_lag_seconds", "The largest asyncio loop lag at the last probe.", Type::gauge,
       Merge::per_process, as_double(ctx->loop_lag_ms.load(std::memory_order_relaxed)) / 1e3},
  });

  Family connected = family("nesko_redis_connected", "1 while the Redis connection has a session open.", Type::gauge,
                            Merge::per_process);
  Family reconnections = family("nesko_redis_reconnections_total", "Redis sessions opened after the first.",
                                Type::counter, Merge::sum);
  for (auto [name, conn] : {std::pair<const char*, const redis::Connection*>{"shared", &ctx->shared},
                            std::pair<const char*, const redis::Connection*>{"fetch", &ctx->fetch}}) {
    add(connected, {{"connection", name}}, conn->connected() ? 1 : 0);
    add(reconnections, {{"connection", name}}, as_double(conn->reconnections()));
  }
  out.push_back(std::move(connected));
  out.push_back(std::move(reconnections));
  return out;
}

// The handler holds `probe` by reference, so the probe must outlive every request the handler
// serves.
http::Handler worker_routes(const WorkerProbe& probe) {
  return [&probe](const http::Request& request) -> asio::awaitable<http::Response> {
    if (request.path == "/metrics") {
      co_return http::Response{200, metrics::kContentType, metrics::render(probe.snapshot())};
    }
    if (request.path == "/livez" || request.path == "/readyz") {
      // A reason becomes a 503 whose body is that reason; no reason gives 200 with "live" or
      // "ready".
      const auto reason = request.path == "/livez" ? probe.not_live() : probe.not_ready();
      if (reason) co_return http::Response{503, "text/plain; charset=utf-8", *reason + "\n"};
      co_return http::Response{200, "text/plain; charset=utf-8", request.path == "/livez" ? "live\n" : "ready\n"};
    }
    co_return http::Response{404, "text/plain; charset=utf-8", "not found: try /metrics, /livez or /readyz\n"};
  };
}

asio::awaitable<void> run_metrics_report(const WorkerProbe& probe, std::string socket_name) {
  // If the socket cannot be opened, a warning is logged and the coroutine ends for good, sending
  // no reports.
  auto supervisor = notify::Notifier::open(socket_name);
  if (!supervisor) {
    NESKO_WARN(kTarget, fmt::format("cannot report metrics to the supervisor: {}", supervisor.error().display()));
    co_return;
  }
  rt::Periodic ticks(co_await asio::this_coro::executor, std::chrono::seconds(1));
  bool failing = false;
  for (;;) {
    co_await ticks.tick();
    const std::string report = std::string(notify::kMetricsReportPrefix) + metrics::encode(probe.snapshot());
    const Status sent = supervisor->send(report);
    // `failing` remembers whether the previous send failed, so a run of failures logs only its
    // first; a success resets it, and the next failure logs again.
    if (!sent.ok() && !failing) {
      NESKO_WARN(kTarget, fmt::format("metrics report of {} bytes not sent to the supervisor: {}", report.size(),
                                      sent.error().display()));
    }
    failing = !sent.ok();
  }
}

}  // namespace nesko::observe
