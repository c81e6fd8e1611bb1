#include "pyrt/sync_pool.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/host.h"
#include "base/saturating.h"
#include "logsink/log.h"
#include "pyjson/error_text.h"
#include "pyjson/normalise.h"
#include "pyrt/core.h"
#include "rt/thread.h"

namespace nesko::pyrt {

namespace asio = boost::asio;
using pyjson::PyRef;

namespace detail {

using Clock = std::chrono::steady_clock;

// Outcomes ready to hand back to the async runtime. One post drains every
// delivery queued until it runs, so a busy runtime is woken once per batch
// rather than once per job.
// While the runtime holds the collect point (it will wake soon anyway), a
// delivery is queued without a post and the point's release collects it.
class DeliveryBatch : public std::enable_shared_from_this<DeliveryBatch> {
 public:
  void push(SyncDelivery d) {
    asio::any_io_executor ex;
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(d));
      if (drain_posted_ || (point_ && point_->held())) return;
      drain_posted_ = true;
      ex = items_.front().executor();
    }
    asio::post(ex, [self = shared_from_this(), ex] { self->drain(ex); });
  }

  // Schedules a drain of what is queued; true when anything is.
  bool collect() {
    asio::any_io_executor ex;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return false;
      if (drain_posted_) return true;
      drain_posted_ = true;
      ex = items_.front().executor();
    }
    asio::post(ex, [self = shared_from_this(), ex] { self->drain(ex); });
    return true;
  }

  void collect_through(std::shared_ptr<rt::CollectPoint> point) {
    std::lock_guard lock(mu_);
    point_ = std::move(point);
  }

 private:
  void drain(const asio::any_io_executor& here) {
    std::vector<SyncDelivery> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(items_);
      drain_posted_ = false;
    }
    for (SyncDelivery& d : batch) {
      if (d.executor() == here) {
        d.resume();
      } else {
        asio::post(d.executor(), [d]() mutable { d.resume(); });
      }
    }
  }

  std::mutex mu_;
  std::vector<SyncDelivery> items_;
  bool drain_posted_ = false;
  std::shared_ptr<rt::CollectPoint> point_;
};

// A pool thread as the monitor sees it: its CPU-time clock and kernel id.
struct PoolThreadId {
  clockid_t cpu;
  pid_t tid;
  bool has_cpu_clock;
};

// Whether the thread's state in /proc is R (running or runnable).
bool thread_runnable(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  return proc_state(path) == 'R';
}

// What a pool thread learnt from the job it finished last.
struct FinishedJob {
  bool finished = false;  // false before the thread's first job
  // Its latest measured job spent at least a quarter of its wall time on a
  // CPU (waiting for the interpreter lock counts as wall time): a thread
  // taking turns with one to three others on Python code.
  bool busy = false;
};

struct Taken {
  SyncJob job;
  bool measure;  // time this job's CPU share into FinishedJob::busy
};

// The bounded job queue and the policy deciding which threads are awake
// (see sync_pool.h).
class SyncJobQueue {
 public:
  static constexpr auto kTick = std::chrono::milliseconds(1);
  // Ticks with nothing queued before the monitor sleeps until a job is
  // queued that no thread was woken for.
  static constexpr unsigned kQuietTicks = 5;
  // CPU time, in ticks, the running threads may spend with nothing taken
  // before a thread is woken even though they are busy. Counted in CPU time,
  // not wall time: a process preempted by others makes its jobs take longer
  // without any call being long, and a woken thread would only compete for
  // the same interpreter lock.
  static constexpr unsigned kForceTicks = 10;
  static constexpr unsigned kForceBackstopTicks = 100;
  // The longest wait between looks while the one running thread is busy
  // running Python.
  static constexpr auto kMaxBusyLook = std::chrono::milliseconds(8);

  explicit SyncJobQueue(std::size_t capacity) : capacity_(capacity) {}

  // False (and `job` untouched) when the queue is full or closed.
  bool try_push(SyncJob& job) {
    bool wake_thread = false;
    bool wake_monitor = false;
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(Queued{std::move(job), Clock::now()});
      queued_.store(items_.size(), std::memory_order_relaxed);
      if (running_ == 0 && waking_ == 0 && sleeping_ > 0) {
        ++waking_;
        wake_thread = true;
      } else if (monitor_idle_) {
        monitor_idle_ = false;
        wake_monitor = true;
      }
    }
    if (wake_thread) threads_cv_.notify_one();
    if (wake_monitor) monitor_cv_.notify_one();
    return true;
  }

  // Blocks for the next job; none once the queue is closed and empty.
  // `last` is what the caller learnt from the job it finished last.
  // A thread that finished a busy job parks (sleeps although jobs wait) when
  // another running thread is busy too and took its job later: the two
  // would only take turns on the interpreter lock, a context switch each
  // turn. Threads woken to keep the queue moving behind a long call (or
  // while the process was preempted) so go back to sleep one by one,
  // and the latest one to take a job keeps going.
  std::optional<Taken> pop(const FinishedJob& last, const PoolThreadId& self) {
    std::unique_lock lock(mu_);
    if (last.finished) {
      --running_;
      const auto mine =
          std::ranges::find_if(running_threads_, [&](const Running& r) { return r.thread.tid == self.tid; });
      Clock::time_point my_start = Clock::time_point::max();
      if (mine != running_threads_.end()) {
        my_start = mine->started;
        running_threads_.erase(mine);
      }
      const bool park = last.busy && std::ranges::any_of(running_threads_, [&](const Running& r) {
                          return r.busy && r.started > my_start && !r.job.given_up();
                        });
      if (park && !closed_) {
        ++parked_;
        sleep_once(lock);
      }
    }
    while (items_.empty() && !closed_) sleep_once(lock);
    if (items_.empty()) return std::nullopt;
    SyncJob job = std::move(items_.front().job);
    items_.pop_front();
    queued_.store(items_.size(), std::memory_order_relaxed);
    // Only a job run beside others has its CPU share measured: alone, no
    // thread would park for it, and the no-op path keeps its two clock reads.
    const bool measure = running_ > 0;
    ++running_;
    ++taken_;
    running_threads_.push_back(Running{self, job.probe(), Clock::now(), last.busy});
    return Taken{std::move(job), measure};
  }

  // One wait for a wake-up among the sleeping threads; `lock` holds mu_.
  void sleep_once(std::unique_lock<std::mutex>& lock) {
    ++sleeping_;
    threads_cv_.wait(lock);
    --sleeping_;
    if (waking_ > 0) --waking_;
  }

  // Times a thread parked beside a busy one (for tests and diagnostics).
  std::uint64_t parked() const {
    std::lock_guard lock(mu_);
    return parked_;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    threads_cv_.notify_all();
    monitor_cv_.notify_all();
  }

  std::size_t queued() const { return queued_.load(std::memory_order_relaxed); }

  // The monitor thread's body; returns once the queue is closed.
  void monitor() {
    std::unique_lock lock(mu_);
    std::uint64_t seen = taken_;
    Clock::time_point last_progress = Clock::now();  // a take seen, or a thread woken
    Clock::time_point last_look = last_progress;
    Clock::duration interval = kTick;  // doubles while the one running thread stays busy
    std::chrono::nanoseconds cpu_since_progress{0};  // running threads' CPU time since last_progress
    unsigned quiet = 0;
    while (!closed_) {
      if (monitor_idle_) {
        monitor_cv_.wait(lock);
        seen = taken_;
        last_progress = last_look = Clock::now();
        interval = kTick;
        cpu_since_progress = {};
        quiet = 0;
        cpu_seen_.clear();
        continue;
      }
      monitor_cv_.wait_for(lock, interval);
      if (closed_) break;
      const Clock::time_point now = Clock::now();
      const auto elapsed = now - last_look;
      last_look = now;
      if (taken_ != seen) {
        last_progress = now;
        cpu_since_progress = {};
      }
      seen = taken_;
      const bool stalled = !items_.empty() && now - last_progress >= kTick &&
                           now - items_.front().queued_at >= kTick;
      const bool watch = !items_.empty() && sleeping_ > waking_;
      if (!watch) {
        interval = kTick;
        cpu_since_progress = {};
        cpu_seen_.clear();
      } else {
        // The running threads' CPU time since the last look, read while jobs
        // wait: a thread running Python holds the interpreter lock, and
        // waking another would only make them take turns. A thread blocked
        // in a call uses none. Threads whose job was given up are left out:
        // nobody waits for them.
        std::vector<PoolThreadId> running;
        for (const Running& r : running_threads_) {
          if (!r.job.given_up()) running.push_back(r.thread);
        }
        lock.unlock();
        const CpuUse use = cpu_since_last_look(running);
        cpu_since_progress += use.used;
        const bool blocked = stalled && use.used < elapsed / 2 && !any_runnable(running);
        lock.lock();
        if (closed_) break;
        // Busy threads still get company after a while with nothing taken:
        // a long CPU-bound call, or C code running without the interpreter
        // lock, must not keep every queued job waiting.
        // The wall-time backstop covers threads whose CPU clock cannot be
        // read and a process starved of CPU for that long.
        const bool force = stalled && (cpu_since_progress >= kForceTicks * kTick ||
                                       now - last_progress >= kForceBackstopTicks * kTick);
        if (stalled && waking_ == 0 && (blocked || force)) {
          const unsigned asleep = sleeping_ > waking_ ? sleeping_ - waking_ : 0;
          const unsigned n = blocked ? static_cast<unsigned>(std::min<std::size_t>(asleep, items_.size())) : 1;
          waking_ += n;
          for (unsigned i = 0; i < n; ++i) threads_cv_.notify_one();
          last_progress = now;
          cpu_since_progress = {};
          interval = kTick;
        } else if (running.size() == 1 && use.measured == 1 && use.used * 10 >= elapsed * 9) {
          // The one running thread ran Python for the whole look: it keeps
          // the queue moving by itself, and looking every tick would wake
          // the monitor once per job of about a tick. Look less often while
          // that holds; a thread that then blocks gets company that much
          // later (at most kMaxBusyLook).
          interval = std::min<Clock::duration>(2 * interval, kMaxBusyLook);
        } else {
          interval = kTick;
        }
      }
      quiet = items_.empty() ? quiet + 1 : 0;
      if (quiet >= kQuietTicks) monitor_idle_ = true;
    }
  }

 private:
  struct Queued {
    SyncJob job;
    Clock::time_point queued_at;
  };

  mutable std::mutex mu_;
  std::condition_variable threads_cv_;
  std::condition_variable monitor_cv_;
  std::deque<Queued> items_;
  std::atomic<std::size_t> queued_{0};  // items_.size(), for readers without the lock
  const std::size_t capacity_;
  bool closed_ = false;
  unsigned sleeping_ = 0;  // threads waiting for a job
  unsigned waking_ = 0;    // of those, notified and not yet back
  unsigned running_ = 0;   // threads holding a job they took
  std::uint64_t taken_ = 0;
  std::uint64_t parked_ = 0;
  bool monitor_idle_ = true;
  struct Running {
    PoolThreadId thread;
    SyncJobProbe job;
    Clock::time_point started;
    bool busy;  // the thread's last measured job was busy
  };
  std::vector<Running> running_threads_;  // the threads holding a job
  // The monitor's last reading of each running thread's CPU time (monitor
  // thread only).
  std::vector<std::pair<pid_t, std::chrono::nanoseconds>> cpu_seen_;

  // CPU time the given threads used since the previous reading, and how
  // many of them were read then (one not read last time adds nothing).
  // Monitor thread only, without the lock.
  struct CpuUse {
    std::chrono::nanoseconds used{0};
    std::size_t measured = 0;
  };
  CpuUse cpu_since_last_look(const std::vector<PoolThreadId>& running) {
    std::vector<std::pair<pid_t, std::chrono::nanoseconds>> now;
    now.reserve(running.size());
    CpuUse use;
    for (const PoolThreadId& thread : running) {
      timespec ts{};
      if (!thread.has_cpu_clock || clock_gettime(thread.cpu, &ts) != 0) continue;
      const std::chrono::nanoseconds t = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
      for (const auto& [tid, before] : cpu_seen_) {
        if (tid == thread.tid) {
          use.used += t - before;
          ++use.measured;
        }
      }
      now.emplace_back(thread.tid, t);
    }
    cpu_seen_ = std::move(now);
    return use;
  }

  // Whether a thread is on a CPU or waiting for one (state R): it was only
  // preempted, and another thread would compete with it.
  static bool any_runnable(const std::vector<PoolThreadId>& running) {
    for (const PoolThreadId& t : running) {
      if (thread_runnable(t.tid)) return true;
    }
    return false;
  }
};

struct PoolCore {
  PoolCore(std::shared_ptr<RuntimeCore> rt, std::size_t capacity, std::uint64_t ceiling)
      : runtime(std::move(rt)), jobs(capacity), ceiling(ceiling) {}

  std::shared_ptr<RuntimeCore> runtime;
  SyncJobQueue jobs;
  std::shared_ptr<DeliveryBatch> deliveries = std::make_shared<DeliveryBatch>();
  std::atomic<std::uint64_t> live{0};
  std::atomic<std::uint64_t> abandoned{0};
  std::atomic<std::uint64_t> next_index{0};
  const std::uint64_t ceiling;
};

}  // namespace detail

namespace {

using detail::PoolCore;
using detail::PoolThreadId;

// One job with the GIL held.
Outcome run_job(PyObject* shim, const SyncInputs& job) {
  Result<PyRef> args = detail::arguments_to_py(job.args, false);
  if (!args) return detail::arguments_not_serializable(args.error().display());
  Result<PyRef> kwargs = detail::arguments_to_py(job.kwargs, true);
  if (!kwargs) return detail::arguments_not_serializable(kwargs.error().display());

  PyRef run_sync = PyRef::steal(PyObject_GetAttrString(shim, "run_sync"));
  PyRef name = detail::py_str(job.task);
  PyRef soft = job.soft_timeout_ms ? PyRef::steal(PyLong_FromUnsignedLongLong(*job.soft_timeout_ms))
                                   : PyRef::borrow(Py_None);
  PyRef meta = detail::meta_to_py(job.meta);
  PyRef out;
  if (run_sync && name && soft && meta) {
    PyObject* argv[] = {name.get(), args->get(), kwargs->get(), soft.get(), meta.get()};
    out = PyRef::steal(PyObject_Vectorcall(run_sync.get(), argv, 5, nullptr));
  }
  if (!out) {
    return Outcome::worker_failure("WorkerShimError", "run_sync failed: " + pyjson::take_exception_text(), true);
  }
  return pyjson::outcome_from_py(out.get());
}

// This thread's CPU time; zero when the clock cannot be read.
std::chrono::nanoseconds thread_cpu_now() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void pool_thread_main(PoolCore& core) {
  // Attached for the thread's whole life; the GIL is held only per job.
  const PyGILState_STATE outer = PyGILState_Ensure();
  PyThreadState* const saved = PyEval_SaveThread();
  PoolThreadId self{clockid_t{}, static_cast<pid_t>(syscall(SYS_gettid)), false};
  self.has_cpu_clock = pthread_getcpuclockid(pthread_self(), &self.cpu) == 0;
  detail::FinishedJob last;
  while (std::optional<detail::Taken> taken = core.jobs.pop(last, self)) {
    last.finished = true;
    // The dispatcher gave up waiting for a thread: drop the job unrun.
    if (!taken->job.take()) continue;
    const bool measure = taken->measure;
    const auto wall_start = measure ? detail::Clock::now() : detail::Clock::time_point{};
    const std::chrono::nanoseconds cpu_start = measure ? thread_cpu_now() : std::chrono::nanoseconds{};
    const PyGILState_STATE gil = PyGILState_Ensure();
    Outcome outcome = run_job(core.runtime->shim, taken->job.inputs());
    PyGILState_Release(gil);
    if (measure) last.busy = 4 * (thread_cpu_now() - cpu_start) >= detail::Clock::now() - wall_start;
    if (std::optional<SyncDelivery> d = taken->job.finish(std::move(outcome))) core.deliveries->push(std::move(*d));
  }
  core.live.fetch_sub(1);
  PyEval_RestoreThread(saved);
  PyGILState_Release(outer);
}

void spawn(const std::shared_ptr<PoolCore>& core) {
  std::uint64_t live = core->live.load();
  do {
    if (live >= core->ceiling) {
      NESKO_WARN("nesko_worker::pyrt",
                 "sync pool thread ceiling reached, not spawning a replacement; check for tasks with a tiny or zero "
                 "timeout_ms and for a genuinely wedged blocking call in a sync task",
                 {log::field("max_threads", core->ceiling)});
      return;
    }
  } while (!core->live.compare_exchange_weak(live, live + 1));
  const std::uint64_t n = core->next_index.fetch_add(1);
  if (!rt::spawn_detached(fmt::format("nesko-sync-{}", n), [core] { pool_thread_main(*core); })) {
    fatal("failed to spawn sync pool thread");
  }
}

}  // namespace

SyncPool::SyncPool(std::shared_ptr<detail::PoolCore> core) : core_(std::move(core)) {}

SyncPool::~SyncPool() { core_->jobs.close(); }

bool SyncPool::submit_sync(SyncJob job) { return core_->jobs.try_push(job); }

void SyncPool::spawn_sync_thread() { spawn(core_); }

std::uint64_t SyncPool::queued() const { return core_->jobs.queued(); }

std::uint64_t SyncPool::parked() const { return core_->jobs.parked(); }

std::uint64_t SyncPool::live_threads() const { return core_->live.load(); }

std::uint64_t SyncPool::ceiling() const { return core_->ceiling; }

std::uint64_t SyncPool::abandoned() const { return core_->abandoned.load(); }

void SyncPool::note_abandoned() { core_->abandoned.fetch_add(1); }

void SyncPool::collect_through(const std::shared_ptr<rt::CollectPoint>& point) {
  std::weak_ptr<detail::DeliveryBatch> deliveries = core_->deliveries;
  point->set_collector([deliveries] {
    std::shared_ptr<detail::DeliveryBatch> d = deliveries.lock();
    return d && d->collect();
  });
  core_->deliveries->collect_through(point);
}

std::unique_ptr<SyncPool> start_sync_pool(PyRuntime& runtime, std::size_t thread_count, std::size_t queue_capacity) {
  const std::uint64_t threads = std::max<std::uint64_t>(thread_count, 1);
  auto core = std::make_shared<PoolCore>(runtime.core_, std::max<std::size_t>(queue_capacity, 1),
                                         sat_mul(threads, std::uint64_t{4}));
  std::unique_ptr<SyncPool> pool(new SyncPool(core));
  for (std::uint64_t i = 0; i < threads; ++i) pool->spawn_sync_thread();
  if (!rt::spawn_detached("nesko-sync-mon", [core] { core->jobs.monitor(); })) {
    fatal("failed to spawn sync pool monitor thread");
  }
  return pool;
}

}  // namespace nesko::pyrt
