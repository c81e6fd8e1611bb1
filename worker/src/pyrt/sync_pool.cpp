#include "pyrt/sync_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/saturating.h"
#include "logsink/log.h"
#include "pyjson/error_text.h"
#include "pyjson/normalise.h"
#include "pyrt/core.h"
#include "pyrt/queues.h"
#include "pyrt/thread.h"

namespace nesko::pyrt {

using pyjson::PyRef;

namespace detail {

struct PoolCore {
  PoolCore(std::shared_ptr<RuntimeCore> rt, std::size_t capacity, std::uint64_t ceiling)
      : runtime(std::move(rt)), jobs(capacity), ceiling(ceiling) {}

  std::shared_ptr<RuntimeCore> runtime;
  BoundedQueue<SyncJob> jobs;
  std::atomic<std::uint64_t> live{0};
  std::atomic<std::uint64_t> abandoned{0};
  std::atomic<std::uint64_t> next_index{0};
  const std::uint64_t ceiling;
};

}  // namespace detail

namespace {

using detail::PoolCore;

// One job with the GIL held.
Outcome run_job(PyObject* shim, const SyncJob& job) {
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
  while (std::optional<SyncJob> job = core.jobs.pop()) {
    // The dispatcher gave up waiting for a thread: drop the job unrun.
    if (!job->start.send(Fired{})) continue;
    const PyGILState_STATE gil = PyGILState_Ensure();
    Outcome outcome = run_job(core.runtime->shim, *job);
    PyGILState_Release(gil);
    job->result.send(std::move(outcome));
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
  return pool;
}

}  // namespace nesko::pyrt
