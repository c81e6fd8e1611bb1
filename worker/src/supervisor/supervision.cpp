/*
 * Keeps one slot per worker process and decides, from start-up failures, signals and periodic
 * ticks, when each slot is started, reaped, restarted or drained. Every process operation goes
 * through the Processes interface. tick reports an exit status only after a signal has set
 * draining and every slot is empty.
 */
#include "supervisor/supervision.h"

#include <csignal>

#include <fmt/format.h>

#include "logsink/log.h"
#include "process/process.h"
#include "supervisor/command.h"

namespace nesko::supervisor {

namespace {
constexpr const char* kTarget = "nesko_worker::supervisor";
}

Supervision::Supervision(Processes& processes, std::uint64_t procs)
    : processes_(processes), slots_(procs) {}

bool Supervision::start_all(Clock::time_point now) {
  const std::size_t n = slots_.size();
  for (std::size_t i = 0; i < n; ++i) {
    Result<pid_t> pid = processes_.start();
    if (!pid) {
      NESKO_ERROR(kTarget, fmt::format("cannot spawn worker proc {}: {}", i, pid.error().display()));
      // Every started worker gets SIGTERM first and is only then waited for, so they shut down
      // together rather than one after another; each slot before i holds a pid set by the loop
      // above.
      for (std::size_t j = 0; j < i; ++j) {
        const pid_t started = *slots_[j].pid;
        (void)processes_.terminate(started);
      }
      for (std::size_t j = 0; j < i; ++j) {
        (void)processes_.wait(*slots_[j].pid);
        slots_[j].pid.reset();
      }
      return false;
    }
    NESKO_INFO(kTarget, fmt::format("worker proc {}/{} started (pid {})", i, n, *pid));
    slots_[i] = Slot{*pid, now, now};
  }
  return true;
}

void Supervision::on_signal(int signo) {
  NESKO_INFO(kTarget, signo == SIGINT ? "SIGINT: forwarding to worker procs, draining"
                                      : "SIGTERM: forwarding to worker procs, draining");
  draining_ = true;
  for (const Slot& s : slots_)
    if (s.pid) (void)processes_.terminate(*s.pid);
}

void Supervision::emptied(std::size_t i, Clock::time_point now) {
  Slot& s = slots_[i];
  s.pid.reset();
  // Starts of one slot are kept at least kRestartSpacing apart: started at 10.0 s and emptied at
  // 10.3 s, the slot is due at 11.0 s; emptied at 12.0 s, it is due at once.
  s.restart_at = std::max(now, s.last_start + kRestartSpacing);
}

std::optional<int> Supervision::tick(Clock::time_point now) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (s.pid) {
      Result<std::optional<int>> polled = processes_.poll(*s.pid);
      if (!polled) {
        NESKO_WARN(kTarget, fmt::format("wait on worker proc {} failed: {}", i, polled.error().display()));
        // A process we can no longer wait for is gone for good; keeping it
        // would poll it forever and never end a drain.
        if (process::is_not_our_child(polled.error())) {
          // Its exit status can no longer be known, so while draining it counts as a failure.
          if (draining_) failed_ = true;
          emptied(i, now);
        }
        continue;
      }
      if (!polled->has_value()) continue;
      const int status = **polled;
      if (draining_) {
        NESKO_INFO(kTarget, fmt::format("worker proc {} exited ({})", i, wait_status_text(status)));
        if (!clean_exit(status)) failed_ = true;
      } else {
        NESKO_WARN(kTarget, fmt::format("worker proc {} exited unexpectedly ({}); restarting", i,
                                        wait_status_text(status)));
      }
      emptied(i, now);
      // Skipping the restart check keeps a slot emptied in this tick from being restarted before
      // the next tick.
      continue;
    }
    if (draining_ || now < s.restart_at) continue;
    Result<pid_t> pid = processes_.start();
    if (pid) {
      NESKO_INFO(kTarget, fmt::format("worker proc {} restarted (pid {})", i, *pid));
      s.pid = *pid;
      s.last_start = now;
    } else {
      NESKO_WARN(kTarget, fmt::format("respawn of worker proc {} failed: {}", i, pid.error().display()));
      // A failed start is retried no sooner than kRestartSpacing later, and last_start keeps its
      // old value.
      s.restart_at = now + kRestartSpacing;
    }
  }
  if (!draining_) return std::nullopt;
  for (const Slot& s : slots_)
    if (s.pid) return std::nullopt;
  NESKO_INFO(kTarget, "all worker procs exited");
  return failed_ ? 1 : 0;
}

bool runs_in_a_slot(pid_t pid, const std::vector<Supervision::Slot>& slots) {
  // An empty slot compares unequal to every pid.
  for (const auto& slot : slots)
    if (slot.pid == pid) return true;
  return false;
}

}  // namespace nesko::supervisor
