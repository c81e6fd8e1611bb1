// The sync pool: `nesko-sync-{n}` threads, each attached to the interpreter
// for life, taking jobs from a bounded queue and running them through the
// shim's run_sync.
//
// A thread takes a job and runs it only when the dispatcher still waits for
// it; otherwise the job is dropped unrun. A thread whose result nobody waits
// for any more (its task passed its hard limit) keeps serving jobs once the
// task returns; spawn_sync_thread adds a replacement meanwhile, up to a
// ceiling of 4 x the initial thread count.
//
// Python runs one thread at a time, so the pool keeps as few threads awake
// as keep the queue moving: a queued job wakes a sleeping thread only when
// no thread is running a job or already on its way to one, and a thread that
// finishes a job takes the next without sleeping. A monitor thread
// (`nesko-sync-mon`) looks every tick (1 ms) while jobs are queued: when a
// whole tick passed with none taken and the running threads are blocked in
// long calls (I/O, sleep: under half the time since the last look in CPU
// between them, none runnable), it wakes a thread per queued job. Threads
// busy running Python are left alone, since a woken thread would only take
// turns with them, until they have spent 10 ticks of CPU time with nothing
// taken (a long CPU-bound call, or C code running without the interpreter
// lock; CPU time, so that a process preempted by others does not count as
// one), or 100 ticks of wall time passed; then one more thread is woken.
// While the one running thread spends the whole time between looks on a
// CPU, the monitor looks less often (2, 4, then every 8 ticks), so that it
// does not wake once per job of about a tick. A thread woken that way may
// end up taking turns with another on Python code; when one of them
// finishes a job that kept it on a CPU for at least a quarter of its time,
// and the other (also busy) took its job later, the first parks, so the
// pool gets back to one busy thread instead of a convoy that switches
// context at every turn of the interpreter lock.
// Threads whose job was given up at its hard limit do not count. Finished
// jobs are handed back to the async runtime in batches: one post wakes it
// for every outcome that is ready, and none while the runtime has said it
// will collect them soon anyway (collect_through).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pyrt/sync_call.h"
#include "rt/collect_point.h"
#include "pyrt/runtime.h"

namespace nesko::pyrt {

namespace detail {
struct PoolCore;
}

class SyncPool {
 public:
  SyncPool(const SyncPool&) = delete;
  SyncPool& operator=(const SyncPool&) = delete;
  // Closes the job queue: the threads end once it is empty.
  ~SyncPool();

  // Queues the job without blocking; false (the job dropped, so its
  // dispatcher's waits end as closed) when the queue is full or closed.
  bool submit_sync(SyncJob job);

  // Starts one more thread unless the ceiling is reached, in which case it
  // logs a warning instead. Stops the process when the thread cannot start.
  void spawn_sync_thread();

  // Jobs waiting for a thread (a reading: it may change at once). Any thread.
  std::uint64_t queued() const;

  std::uint64_t live_threads() const;
  // Times a thread parked beside a busier one (see above).
  std::uint64_t parked() const;
  std::uint64_t ceiling() const;
  // Threads given up on after a hard time limit (counted by the sync lane).
  std::uint64_t abandoned() const;
  void note_abandoned();

  // Finished jobs are handed back without waking the runtime while `point`
  // is held; its release collects them. Before the first job is submitted.
  void collect_through(const std::shared_ptr<rt::CollectPoint>& point);

 private:
  friend std::unique_ptr<SyncPool> start_sync_pool(PyRuntime&, std::size_t, std::size_t);
  explicit SyncPool(std::shared_ptr<detail::PoolCore> core);
  std::shared_ptr<detail::PoolCore> core_;
};

// Starts max(thread_count, 1) threads with a job queue of capacity
// max(queue_capacity, 1).
std::unique_ptr<SyncPool> start_sync_pool(PyRuntime& runtime, std::size_t thread_count, std::size_t queue_capacity);

}  // namespace nesko::pyrt
