// One sync job's hand-over between its dispatcher (a coroutine on the async
// runtime) and the pool thread that runs it: a single shared state, one
// deadline timer and one resumption of the waiting coroutine per job.
//
//   SyncHandoff h = make_sync_job(task, args, kwargs, soft_ms, meta);
//   pool.submit_sync(std::move(h.job));
//   SyncReceived r = co_await h.waiter.wait(timeout_ms);
//
// Contract:
// - wait(limit_ms) ends with:
//   value          the job ran and its Outcome arrived;
//   closed         the job went away without an outcome (refused by the
//                  queue, or its pool thread vanished), or it was waited on
//                  after an earlier wait ended;
//   queue_timeout  no thread took the job within limit_ms of the wait's
//                  start; the job is dropped unrun when a thread reaches it;
//   hard_timeout   a thread took it but no outcome came within limit_ms of
//                  that moment; the outcome, should it come, is discarded.
//   over_limit     the outcome came, but the job ran longer than limit_ms
//                  (the deadline timer was late): the outcome is discarded,
//                  the thread that ran it is free again.
//   A time-out and the pool's take or delivery resolve under one lock:
//   exactly one of them wins, and a job reported as queue_timeout never runs.
// - started_at is the moment a thread took the job (value, hard_timeout,
//   over_limit).
// - The pool side (SyncJob) never blocks: take() and finish() hold the
//   state's lock for one step. finish() returns the state to resume on the
//   waiter's executor, or nothing when the waiter already gave up.
// - Destroying the waiter abandons the job (as a time-out would); destroying
//   an unfinished SyncJob closes it.
// - One wait at a time, from a coroutine whose executor is an I/O executor;
//   the wait resumes there. The io_context must outlive every wait on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "json/value.h"
#include "pyjson/outcome.h"

namespace nesko::pyrt {

// The envelope fields a task can read through its context; passed to the
// shim as the tuple (id, retries, max_retries, queue).
struct TaskMeta {
  std::string id;
  std::uint32_t retries = 0;
  std::uint32_t max_retries = 0;
  std::string queue;
};

// What a pool thread needs to run the job.
struct SyncInputs {
  std::string task;
  json::Value args;    // an array
  json::Value kwargs;  // an object
  std::optional<std::uint64_t> soft_timeout_ms;  // passed as is, 0 included
  std::optional<TaskMeta> meta;
};

enum class SyncWaitStatus : unsigned char { value, closed, queue_timeout, hard_timeout, over_limit };

struct SyncReceived {
  SyncWaitStatus status = SyncWaitStatus::closed;
  std::optional<Outcome> value;  // set exactly when status is value
  std::optional<std::chrono::steady_clock::time_point> started_at;
};

namespace detail {
class SyncCallState;
}

// A finished job whose waiting coroutine is to be resumed.
class SyncDelivery {
 public:
  explicit SyncDelivery(std::shared_ptr<detail::SyncCallState> s) : state_(std::move(s)) {}
  const boost::asio::any_io_executor& executor() const;
  // Resumes the waiter. Must run on executor().
  void resume();

 private:
  std::shared_ptr<detail::SyncCallState> state_;
};

// A look at a job's state from the pool's monitor, without owning the job.
class SyncJobProbe {
 public:
  explicit SyncJobProbe(std::shared_ptr<detail::SyncCallState> s) : state_(std::move(s)) {}
  // Whether the dispatcher stopped waiting (a time-out): the thread running
  // it is no longer doing work anybody waits for.
  bool given_up() const;

 private:
  std::shared_ptr<detail::SyncCallState> state_;
};

// The pool's end.
class SyncJob {
 public:
  explicit SyncJob(std::shared_ptr<detail::SyncCallState> s) : state_(std::move(s)) {}
  SyncJob(SyncJob&&) noexcept = default;
  SyncJob& operator=(SyncJob&& o) noexcept;
  ~SyncJob();

  const SyncInputs& inputs() const;
  // Marks the job running; false when its dispatcher stopped waiting, in
  // which case the job must be dropped unrun.
  bool take();
  // Stores the outcome of a taken job; the delivery to run, unless nobody
  // waits for it any more.
  std::optional<SyncDelivery> finish(Outcome outcome);
  SyncJobProbe probe() const { return SyncJobProbe(state_); }

 private:
  void close();
  std::shared_ptr<detail::SyncCallState> state_;
};

// The dispatcher's end.
class SyncWaiter {
 public:
  explicit SyncWaiter(std::shared_ptr<detail::SyncCallState> s) : state_(std::move(s)) {}
  SyncWaiter(SyncWaiter&&) noexcept = default;
  SyncWaiter& operator=(SyncWaiter&& o) noexcept;
  ~SyncWaiter();

  boost::asio::awaitable<SyncReceived> wait(std::uint64_t limit_ms);
  // Whether a thread has taken the job (for tests and diagnostics).
  bool started() const;

 private:
  std::shared_ptr<detail::SyncCallState> state_;
};

struct SyncHandoff {
  SyncJob job;
  SyncWaiter waiter;
};

// A null `args` becomes an empty array and a null `kwargs` an empty object.
SyncHandoff make_sync_job(std::string task, json::Value args, json::Value kwargs,
                          std::optional<std::uint64_t> soft_timeout_ms, std::optional<TaskMeta> meta);

}  // namespace nesko::pyrt
