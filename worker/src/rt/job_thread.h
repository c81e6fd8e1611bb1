// A thread of its own for blocking work the async runtime must not do (a
// call that waits for the GIL, a fork that waits for exec). Jobs run one at
// a time, in the order they were posted; a coroutine hands one over and
// awaits its value without holding a runtime thread:
//
//   std::unique_ptr<JobThread> t = JobThread::start("nesko-heartbeat");
//   Received<int> r = co_await run_on<int>(*t, [] { return blocking_call(); });
//
// Contract:
// - post() and run_on() never block (one short lock) and may be called from
//   any thread.
// - Destroying the JobThread never waits for it: the thread finishes the job
//   it is running, drops the others (their one-shots close, so their waiters
//   see closed) and ends. A job must not throw.
// - A JobThread that is never destroyed keeps its thread for the life of the
//   process, which is what a job needs whose effect is tied to the thread
//   that made it (a forked child's parent-death signal).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/oneshot.h"

namespace nesko::rt {

class JobThread {
 public:
  // Null when the thread could not be started. `name` is cut to 15 bytes.
  static std::unique_ptr<JobThread> start(std::string name);

  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;
  ~JobThread();

  void post(std::function<void()> job);

  struct Shared;

 private:
  explicit JobThread(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// Runs `f` (returning T) on `thread`: the value, or closed when the job was
// dropped unrun.
template <class T, class F>
boost::asio::awaitable<Received<T>> run_on(JobThread& thread, F f) {
  auto channel = make_oneshot<T>();
  // Shared, because a posted job is copyable and the sender is not.
  auto tx = std::make_shared<OneShotSender<T>>(std::move(channel.first));
  thread.post([f = std::move(f), tx]() mutable { tx->send(f()); });
  co_return co_await channel.second.wait();
}

}  // namespace nesko::rt
