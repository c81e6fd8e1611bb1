// The supervisor's decisions: which slot to start, restart, signal or count
// as failed, driven by signals and by a 200 ms ticker. Process operations go
// through `Processes`, so the decisions can be run against a fake.
// Thread rule: pure decisions, driven by the supervisor's one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"

namespace nesko::supervisor {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kTickPeriod{200};
// The shortest time between two starts of the same slot.
inline constexpr std::chrono::seconds kRestartSpacing{1};

class Processes {
 public:
  virtual ~Processes() = default;
  // Starts one worker process.
  virtual Result<pid_t> start() = 0;
  // Its wait status once it has ended (reaped), no value while it runs. An
  // error coded "ECHILD" means it can no longer be waited for.
  virtual Result<std::optional<int>> poll(pid_t pid) = 0;
  // Blocks until it has ended and reaps it.
  virtual Result<int> wait(pid_t pid) = 0;
  // Sends SIGTERM.
  virtual Status terminate(pid_t pid) = 0;
};

class Supervision {
 public:
  struct Slot {
    std::optional<pid_t> pid;
    Clock::time_point last_start;
    Clock::time_point restart_at;
  };

  Supervision(Processes& processes, std::uint64_t procs);

  // Starts slots 0 to procs - 1 in order. On the first failure sends SIGTERM
  // to the ones started, waits for them and returns false.
  bool start_all(Clock::time_point now);

  // SIGTERM or SIGINT: from now on draining; every running worker gets
  // SIGTERM, again on every further signal.
  void on_signal(int signo);

  // Reaps ended workers and restarts empty slots that are due (never while
  // draining, never in the tick that emptied them). Once draining and every
  // slot is empty: the exit status, 1 if a worker ended badly while draining.
  std::optional<int> tick(Clock::time_point now);

  const std::vector<Slot>& slots() const { return slots_; }
  bool draining() const { return draining_; }
  bool failed() const { return failed_; }

 private:
  void emptied(std::size_t i, Clock::time_point now);

  Processes& processes_;
  std::vector<Slot> slots_;
  bool draining_ = false;
  bool failed_ = false;
};

// Whether `pid` is the process of one of `slots`.
bool runs_in_a_slot(pid_t pid, const std::vector<Supervision::Slot>& slots);

}  // namespace nesko::supervisor
