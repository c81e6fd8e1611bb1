// The embedded Python interpreter of one worker process and the bridge to it.
//
// PyRuntime::init starts the interpreter (GIL released, no Python signal
// handlers, the usual PYTHONPATH and friends honoured), loads the shim and
// the application, registers the completion callback `nesko_complete` and
// starts the asyncio loop threads and the `nesko-async-submit` thread.
// There is one PyRuntime per process, alive until the process ends.
//
// Async lane, from any thread, never blocking and never taking the GIL:
//   PendingCompletion p = rt.expect_completion();      // token + slot
//   if (!rt.queue_submit({p.token, ...})) rt.complete(p.token, failure);
//   rt::Received<Outcome> r = co_await p.slot.wait_until(deadline);
//   if (r.status == rt::OneShotStatus::timed_out) rt.forget(p.token);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pyjson/outcome.h"
#include "pyrt/app_config.h"
#include "pyrt/jobs.h"
#include "rt/oneshot.h"

namespace nesko::pyrt {

namespace detail {
struct RuntimeCore;
}
class SyncPool;

struct PendingCompletion {
  std::uint64_t token = 0;
  rt::OneShotReceiver<Outcome> slot;
};

class PyRuntime {
 public:
  // Once per process; a second call fails with the "called twice" error and
  // leaves the first runtime as it was. Errors carry the failing step's text
  // with the Python exception's text as the cause ("failed to load app
  // {app_spec}: ModuleNotFoundError: ..."). Stops the process when the
  // submit thread cannot be started.
  static Result<std::unique_ptr<PyRuntime>> init(std::string_view app_spec, std::uint64_t loop_count);

  PyRuntime(const PyRuntime&) = delete;
  PyRuntime& operator=(const PyRuntime&) = delete;
  // Closes the submission queue: `nesko-async-submit` ends once it is empty.
  ~PyRuntime();

  const AppConfig& config() const { return config_; }

  // Takes the next token and files a fresh completion slot under it.
  PendingCompletion expect_completion();
  // Queues one submission for `nesko-async-submit`; false when that thread
  // has exited (the submission is dropped, its slot stays filed).
  bool queue_submit(AsyncSubmission submission);
  // Removes the token's slot and delivers `outcome` into it; dropped when
  // the token is not filed or its waiter has gone.
  void complete(std::uint64_t token, Outcome outcome);
  // Removes the token's slot without delivering anything.
  void forget(std::uint64_t token);
  // Slots currently filed.
  std::size_t pending_outcomes() const;
  // Submissions the shim refused with AsyncQueueFull.
  std::uint64_t async_rejected() const;

  // The interpreter's sys.executable as init left it, when that is a
  // non-empty str: the Python that cpu children run. Needs no GIL.
  const std::optional<std::string>& sys_executable() const;

 private:
  friend std::unique_ptr<SyncPool> start_sync_pool(PyRuntime&, std::size_t, std::size_t);
  PyRuntime(std::shared_ptr<detail::RuntimeCore> core, AppConfig config);

  std::shared_ptr<detail::RuntimeCore> core_;
  AppConfig config_;
};

// One loop's heartbeat sample.
struct LoopSample {
  std::uint64_t lag_ms = 0;
  std::uint64_t outstanding = 0;
  std::uint64_t completed = 0;
};

// Calls the shim's heartbeat() with the GIL (blocking: run it on a thread
// that may block) and reads one sample per loop, in loop order. An exception
// or a value of the wrong shape is an error with the exception's text.
Result<std::vector<LoopSample>> heartbeat_probe();

}  // namespace nesko::pyrt
