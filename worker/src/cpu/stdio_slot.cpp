// A stdio slot: spawns its own child, one request in flight, the request's
// hard limit timed from the end of its write.
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "cpu/forked_book.h"
#include "cpu/line_reader.h"
#include "cpu/state.h"
#include "logsink/log.h"

namespace nesko::cpu {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;
using std::chrono::milliseconds;

namespace {

// How long a freshly spawned child has to print its ready line; the "timed out after 30s" text in
// no_ready_reason states this same value.
constexpr auto kReadyTimeout = std::chrono::seconds(30);
// A fixed pause after a failed spawn or a failed handshake; unlike the back-off delay, it never
// grows.
constexpr auto kSetupRetry = std::chrono::seconds(1);

// How a child whose stdout closed has ended: " (exit code 3)",
// " (signal 11)", or "" when it has not ended within about 200 ms. `reaped`
// tells whether it was reaped here (its pid may then belong to another
// process already, and must not be signalled).
struct ExitStatus {
  std::string text;
  bool reaped = false;
};

// Polls up to 100 times with 2 ms sleeps between polls, so about 200 ms in all. A poll error ends
// at once with empty text and reaped false, so the caller still kills and reaps the pid itself.
asio::awaitable<ExitStatus> collect_exit_status(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    Result<std::optional<int>> st = process::poll_exit(pid);
    if (!st) co_return ExitStatus{};
    if (st->has_value()) {
      const int status = **st;
      if (WIFEXITED(status)) co_return ExitStatus{fmt::format(" (exit code {})", WEXITSTATUS(status)), true};
      if (WIFSIGNALED(status)) co_return ExitStatus{fmt::format(" (signal {})", WTERMSIG(status)), true};
      // The child has ended but its status is neither an exit nor a signal: no text, yet it counts
      // as reaped.
      co_return ExitStatus{"", true};
    }
    co_await rt::sleep_for(milliseconds(2));
  }
  co_return ExitStatus{};
}

// Called only when the kind is not a line, so the default branch covers read errors.
std::string no_ready_reason(const LineRead& r) {
  switch (r.kind) {
    case LineRead::Kind::timed_out: return "timed out after 30s";
    case LineRead::Kind::closed: return "stdout closed";
    default: return "read error: " + r.error;
  }
}

// Why a served child is left, and whether the next spawn waits.
struct Leave {
  bool backoff = false;
  bool reaped = false;
};

}  // namespace

// Each turn of the outer loop spawns one child, checks its ready line, serves requests until a
// Leave is set, then disposes of the child and waits if needed. A max_tasks of 0 means a child is
// never recycled.
asio::awaitable<void> run_stdio_slot(std::shared_ptr<PoolState> pool, std::uint64_t slot) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const std::unique_ptr<process::Command> command = child_command(pool->config, std::nullopt);
  const std::uint64_t max_tasks = pool->config.max_tasks_per_child;
  milliseconds delay = kFirstBackoff;
  for (;;) {
    Result<process::Spawned> spawned = co_await spawn_child(*command);
    if (!spawned) {
      NESKO_WARN(kTarget, fmt::format("cpu[{}]: failed to spawn {}: {}; retrying in 1s", slot,
                                      pool->config.python, spawned.error().display()));
      co_await rt::sleep_for(kSetupRetry);
      continue;
    }
    const pid_t pid = spawned->pid;
    // Registered before the first await, so a shutdown that kills every registered pid also
    // reaches a child that is still in its handshake.
    pool->pids.add(pid);
    Descriptor in(ex, spawned->stdin_fd);
    Descriptor out(ex, spawned->stdout_fd);
    LineReader<Descriptor> reader(out);

    LineRead ready = co_await reader.read_line(std::chrono::steady_clock::now() + kReadyTimeout);
    if (ready.kind != LineRead::Kind::line || !stdio_ready(ready.line)) {
      if (ready.kind != LineRead::Kind::line) {
        NESKO_WARN(kTarget, fmt::format("cpu[{}] pid={}: no ready line ({})", slot, pid, no_ready_reason(ready)));
      } else {
        NESKO_WARN(kTarget, fmt::format("cpu[{}] pid={}: bad ready line: {}", slot, pid, ready.line));
      }
      co_await kill_and_reap(*pool, pid);
      co_await rt::sleep_for(kSetupRetry);
      continue;
    }
    NESKO_INFO(kTarget, fmt::format("cpu[{}]: child ready pid={}", slot, pid));

    std::uint64_t completed = 0;
    std::optional<Leave> leave;
    while (!leave) {
      rt::AsyncQueue<CpuRequest>::Popped next = co_await pool->requests->pop();
      // Any end other than a value (the request channel closed) ends the slot for good, after the
      // child is killed and reaped.
      if (next.end != rt::AsyncQueue<CpuRequest>::PopEnd::value) {
        co_await kill_and_reap(*pool, pid);
        co_return;
      }
      CpuRequest& req = *next.value;
      // Raised once for each popped request and lowered once: at the bottom of the loop, or just
      // before the early co_return on shutdown, which skips the bottom.
      pool->stats.inflight_cpu.fetch_add(1);
      // The child reads one request per line and answers with one line, so the request needs its
      // terminating newline.
      req.line.push_back('\n');
      auto [wec, written] = co_await asio::async_write(in, asio::buffer(req.line), asio::as_tuple(asio::use_awaitable));
      if (wec) {
        NESKO_WARN(kTarget, fmt::format("cpu[{}] pid={}: write failed: {}", slot, pid, wec.message()));
        deliver(req.reply, CpuReply::Kind::child_died);
        leave = Leave{true};
      } else {
        // The deadline starts when the write finishes. For example, with timeout_ms 5000 the reply
        // must arrive within 5 s of the write, however long the write itself took.
        LineRead r = co_await reader.read_line(deadline_after(std::chrono::steady_clock::now(), req.timeout_ms));
        switch (r.kind) {
          case LineRead::Kind::line:
            deliver(req.reply, CpuReply::Kind::response, std::move(r.line));
            ++completed;
            // For example, with max_tasks 3 the third response sets a Leave without back-off, so
            // the replacement child spawns at once and the delay resets.
            if (max_tasks != 0 && completed >= max_tasks) {
              NESKO_INFO(kTarget, fmt::format("cpu[{}] pid={}: recycled after {} tasks (--cpu-max-tasks-per-child {})",
                                              slot, pid, completed, max_tasks));
              leave = Leave{false};
            }
            break;
          case LineRead::Kind::timed_out:
            NESKO_WARN(kTarget, fmt::format("cpu[{}] pid={}: hard timeout after {}ms; SIGKILL + respawn", slot, pid,
                                            req.timeout_ms));
            deliver(req.reply, CpuReply::Kind::hard_timeout);
            leave = Leave{true};
            break;
          case LineRead::Kind::closed:
          case LineRead::Kind::read_error: {
            // While stopping, the child's death is the worker's own doing: nothing is logged, no
            // replacement is spawned, and the in-flight count is lowered here because the
            // co_return skips the bottom of the loop.
            if (pool->stopping.load()) {
              deliver(req.reply, CpuReply::Kind::child_died);
              pool->stats.inflight_cpu.fetch_sub(1);
              co_return;
            }
            const ExitStatus status = co_await collect_exit_status(pid);
            NESKO_WARN(kTarget,
                       fmt::format("cpu[{}] pid={}: child died mid-task{} (WorkerLost)", slot, pid, status.text));
            deliver(req.reply, CpuReply::Kind::child_died);
            // A reaped pid may already belong to another process, so the slot must not signal it
            // later; this flag carries that fact out of the loop.
            leave = Leave{true, status.reaped};
            break;
          }
        }
      }
      pool->stats.inflight_cpu.fetch_sub(1);
    }

    // A child reaped by collect_exit_status is only unregistered; any other child is still ours
    // and is killed and reaped.
    if (leave->reaped) {
      pool->pids.remove(pid);
    } else {
      co_await kill_and_reap(*pool, pid);
    }
    // Each failed child sleeps for the current delay and then replaces it with
    // next_backoff(delay); a recycle after max_tasks resets it to kFirstBackoff.
    if (leave->backoff) {
      co_await rt::sleep_for(delay);
      delay = next_backoff(delay);
    } else {
      delay = kFirstBackoff;
    }
  }
}

}  // namespace nesko::cpu
