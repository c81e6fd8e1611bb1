#include "pyrt/sync_pool.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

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

#include "base/saturating.h"
#include "logsink/log.h"
#include "pyjson/error_text.h"
#include "pyjson/normalise.h"
#include "pyrt/core.h"
#include "pyrt/thread.h"

namespace nesko::pyrt {

namespace asio = boost::asio;
using pyjson::PyRef;

namespace detail {

using Clock = std::chrono::steady_clock;

// Outcomes ready to hand back to the async runtime. One post drains every
// delivery queued until it runs, so a busy runtime is woken once per batch
// rather than once per job.
class DeliveryBatch : public std::enable_shared_from_this<DeliveryBatch> {
 public:
  void push(SyncDelivery d) {
    asio::any_io_executor ex;
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(d));
      if (drain_posted_) return;
      drain_posted_ = true;
      ex = items_.front().executor();
    }
    asio::post(ex, [self = shared_from_this(), ex] { self->drain(ex); });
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
};

// A pool thread as the monitor sees it: its CPU-time clock and kernel id.
struct PoolThreadId {
  clockid_t cpu;
  pid_t tid;
};

// Whether the thread's state in /proc is R (running or runnable).
bool thread_runnable(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "tid (comm) S ...": the state follows the last ')'.
  const char* close_paren = std::strrchr(buf, ')');
  return close_paren != nullptr && close_paren[1] == ' ' && close_paren[2] == 'R';
}

// The bounded job queue and the policy deciding which threads are awake
// (see sync_pool.h).
class SyncJobQueue {
 public:
  static constexpr auto kTick = std::chrono::milliseconds(1);
  // Ticks with nothing queued and nothing running before the monitor sleeps
  // until the next job.
  static constexpr unsigned kQuietTicks = 5;

  explicit SyncJobQueue(std::size_t capacity) : capacity_(capacity) {}

  // False (and `job` untouched) when the queue is full or closed.
  bool try_push(SyncJob& job) {
    bool wake_thread = false;
    bool wake_monitor = false;
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(Queued{std::move(job), Clock::now()});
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
  // `finished_one`: the caller is done with the job it took last.
  std::optional<SyncJob> pop(bool finished_one, const PoolThreadId& self) {
    std::unique_lock lock(mu_);
    if (finished_one) {
      --running_;
      std::erase_if(running_threads_, [&](const PoolThreadId& t) { return t.tid == self.tid; });
    }
    while (items_.empty() && !closed_) {
      ++sleeping_;
      threads_cv_.wait(lock);
      --sleeping_;
      if (waking_ > 0) --waking_;
    }
    if (items_.empty()) return std::nullopt;
    SyncJob job = std::move(items_.front().job);
    items_.pop_front();
    ++running_;
    ++taken_;
    running_threads_.push_back(self);
    return job;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    threads_cv_.notify_all();
    monitor_cv_.notify_all();
  }

  // The monitor thread's body; returns once the queue is closed.
  void monitor() {
    std::unique_lock lock(mu_);
    std::uint64_t seen = taken_;
    unsigned streak = 0;
    unsigned quiet = 0;
    while (!closed_) {
      if (monitor_idle_) {
        monitor_cv_.wait(lock);
        seen = taken_;
        streak = 0;
        quiet = 0;
        continue;
      }
      monitor_cv_.wait_for(lock, kTick);
      if (closed_) break;
      const unsigned asleep = sleeping_ > waking_ ? sleeping_ - waking_ : 0;
      const bool stalled =
          !items_.empty() && taken_ == seen && Clock::now() - items_.front().queued_at >= kTick;
      // The running threads' CPU time over the last tick, read every tick
      // while jobs wait: a thread running Python holds the interpreter lock,
      // and waking another would only make them take turns. A thread
      // blocked in a call uses none.
      const bool watch = !items_.empty() && asleep > 0;
      const std::optional<std::chrono::nanoseconds> busy =
          watch ? cpu_since_last_tick() : std::optional<std::chrono::nanoseconds>();
      // No decision while a woken thread is still on its way, or before
      // every running thread has been read over a whole tick.
      if (stalled && waking_ == 0 && busy && *busy < std::chrono::nanoseconds(kTick) / 2 &&
          !any_running_runnable()) {
        // The awake threads are stuck in long calls: wake more.
        const unsigned n = std::min(asleep, 1u << streak);
        streak = std::min(streak + 1, 6u);
        waking_ += n;
        for (unsigned i = 0; i < n; ++i) threads_cv_.notify_one();
      } else if (taken_ != seen || !stalled) {
        streak = 0;
      }
      if (!watch) cpu_seen_.clear();
      seen = taken_;
      quiet = items_.empty() && running_ == 0 ? quiet + 1 : 0;
      if (quiet >= kQuietTicks) monitor_idle_ = true;
    }
  }

 private:
  struct Queued {
    SyncJob job;
    Clock::time_point queued_at;
  };

  std::mutex mu_;
  std::condition_variable threads_cv_;
  std::condition_variable monitor_cv_;
  std::deque<Queued> items_;
  const std::size_t capacity_;
  bool closed_ = false;
  unsigned sleeping_ = 0;  // threads waiting for a job
  unsigned waking_ = 0;    // of those, notified and not yet back
  unsigned running_ = 0;   // threads holding a job they took
  std::uint64_t taken_ = 0;
  bool monitor_idle_ = true;
  std::vector<PoolThreadId> running_threads_;  // the threads holding a job
  // The monitor's last reading of each running thread's CPU time.
  std::vector<std::pair<clockid_t, std::chrono::nanoseconds>> cpu_seen_;

  // CPU time the running threads used since the previous call; none when a
  // thread was not read last time. Called by the monitor, lock held.
  std::optional<std::chrono::nanoseconds> cpu_since_last_tick() {
    std::vector<std::pair<clockid_t, std::chrono::nanoseconds>> now;
    now.reserve(running_threads_.size());
    std::chrono::nanoseconds used{0};
    bool complete = true;
    for (const PoolThreadId& thread : running_threads_) {
      timespec ts{};
      if (clock_gettime(thread.cpu, &ts) != 0) continue;
      const std::chrono::nanoseconds t = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
      bool seen = false;
      for (const auto& [clock, before] : cpu_seen_) {
        if (clock == thread.cpu) {
          used += t - before;
          seen = true;
        }
      }
      complete = complete && seen;
      now.emplace_back(thread.cpu, t);
    }
    cpu_seen_ = std::move(now);
    if (!complete) return std::nullopt;
    return used;
  }

  // Whether a running thread is on a CPU or waiting for one (state R): it
  // was only preempted, and another thread would compete with it.
  bool any_running_runnable() const {
    for (const PoolThreadId& t : running_threads_) {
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

void pool_thread_main(PoolCore& core) {
  // Attached for the thread's whole life; the GIL is held only per job.
  const PyGILState_STATE outer = PyGILState_Ensure();
  PyThreadState* const saved = PyEval_SaveThread();
  PoolThreadId self{CLOCK_THREAD_CPUTIME_ID, static_cast<pid_t>(syscall(SYS_gettid))};
  if (pthread_getcpuclockid(pthread_self(), &self.cpu) != 0) self.cpu = CLOCK_THREAD_CPUTIME_ID;
  bool finished_one = false;
  while (std::optional<SyncJob> job = core.jobs.pop(finished_one, self)) {
    finished_one = true;
    // The dispatcher gave up waiting for a thread: drop the job unrun.
    if (!job->take()) continue;
    const PyGILState_STATE gil = PyGILState_Ensure();
    Outcome outcome = run_job(core.runtime->shim, job->inputs());
    PyGILState_Release(gil);
    if (std::optional<SyncDelivery> d = job->finish(std::move(outcome))) core.deliveries->push(std::move(*d));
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
  if (!spawn_detached(fmt::format("nesko-sync-{}", n), [core] { pool_thread_main(*core); })) {
    fatal("failed to spawn sync pool thread");
  }
}

}  // namespace

SyncPool::SyncPool(std::shared_ptr<detail::PoolCore> core) : core_(std::move(core)) {}

SyncPool::~SyncPool() { core_->jobs.close(); }

bool SyncPool::submit_sync(SyncJob job) { return core_->jobs.try_push(job); }

void SyncPool::spawn_sync_thread() { spawn(core_); }

std::uint64_t SyncPool::live_threads() const { return core_->live.load(); }

std::uint64_t SyncPool::ceiling() const { return core_->ceiling; }

std::uint64_t SyncPool::abandoned() const { return core_->abandoned.load(); }

void SyncPool::note_abandoned() { core_->abandoned.fetch_add(1); }

std::unique_ptr<SyncPool> start_sync_pool(PyRuntime& runtime, std::size_t thread_count, std::size_t queue_capacity) {
  const std::uint64_t threads = std::max<std::uint64_t>(thread_count, 1);
  auto core = std::make_shared<PoolCore>(runtime.core_, std::max<std::size_t>(queue_capacity, 1),
                                         sat_mul(threads, std::uint64_t{4}));
  std::unique_ptr<SyncPool> pool(new SyncPool(core));
  for (std::uint64_t i = 0; i < threads; ++i) pool->spawn_sync_thread();
  if (!spawn_detached("nesko-sync-mon", [core] { core->jobs.monitor(); })) {
    fatal("failed to spawn sync pool monitor thread");
  }
  return pool;
}

}  // namespace nesko::pyrt
