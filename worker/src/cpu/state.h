// What the pool's tasks share: configuration, queues, the pid registry and
// the statistics they update. Internal to the cpu module. Created once with
// the pool and kept alive by every task that uses it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "rt/async_queue.h"
#include "cpu/pool.h"
#include "rt/admission.h"
#include "rt/sleep.h"
#include "process/process.h"

namespace nesko::cpu {

inline constexpr const char* kTarget = "nesko_worker::cpu";

using rt::sleep_for;

// Process ids the pool believes alive; every one gets SIGKILL at shutdown.
class PidRegistry {
 public:
  void add(pid_t pid) {
    std::lock_guard lock(mu_);
    pids_.push_back(pid);
  }
  void remove(pid_t pid) {
    std::lock_guard lock(mu_);
    std::erase(pids_, pid);
  }
  std::vector<pid_t> copy() const {
    std::lock_guard lock(mu_);
    return pids_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<pid_t> pids_;
};

// A forked child that passed its handshake, waiting for a slot.
struct ConnectedChild {
  boost::asio::local::stream_protocol::socket socket;
  pid_t pid;
  std::uint64_t concurrency;
  // Taken at the handshake, while the child is alive: its parent (the fork
  // server) reaps it the moment it dies, and its pid may be reused.
  process::ProcessHandle handle;
};

struct PoolState {
  PoolState(PoolConfig c, stats::Stats& s, rt::Gate& b);

  const PoolConfig config;
  stats::Stats& stats;
  rt::Gate& backlog;
  rt::IoAdmission permits;
  std::shared_ptr<rt::AsyncQueue<CpuRequest>> requests;
  PidRegistry pids;

  std::atomic<bool> start_claimed{false};
  // Set by kill_all_children: the children's deaths that follow are the
  // worker's own doing, not losses to log or repair.
  std::atomic<bool> stopping{false};
  std::atomic<bool> started{false};

  // Fork-server mode only; set before the fork-server tasks start.
  std::mutex socket_mu;
  std::optional<std::string> socket_dir;
  std::optional<std::string> socket_path;
  std::shared_ptr<rt::AsyncQueue<char>> fork_requests;
  // Forked slots still running; the last to end closes fork_requests.
  std::atomic<std::uint64_t> live_forked_slots{0};
  std::shared_ptr<rt::AsyncQueue<std::unique_ptr<ConnectedChild>>> connected;
};

// The command line of a cpu process: "-m nesko._exec --app {app}", plus the
// fork-server arguments when `socket_path` is given; the worker's
// environment with PYTHONUNBUFFERED=1.
std::unique_ptr<process::Command> child_command(const PoolConfig& config,
                                                const std::optional<std::string>& socket_path);

// Starts a cpu process with piped stdin and stdout and SIGKILL as its
// parent-death signal. The fork and the wait for exec run on a spawner
// thread that lives as long as the process (the parent-death signal
// follows the thread that forked), never on the awaiting runtime thread.
// `command` must outlive the wait.
boost::asio::awaitable<Result<process::Spawned>> spawn_child(const process::Command& command);

// Reaps a child that was sent SIGKILL (or ended), waiting without blocking
// the thread.
boost::asio::awaitable<void> reap(pid_t pid);

// Kills (SIGKILL), reaps and unregisters one of our own child processes.
boost::asio::awaitable<void> kill_and_reap(PoolState& pool, pid_t pid);

// Delivers `reply` unless its receiver is gone (then it is dropped).
void deliver(ReplySender& sender, CpuReply::Kind kind, std::string line = {});

// The slots' tasks: each ends when the request channel is closed.
boost::asio::awaitable<void> run_stdio_slot(std::shared_ptr<PoolState> pool, std::uint64_t slot);
boost::asio::awaitable<void> run_forked_slot(std::shared_ptr<PoolState> pool, std::uint64_t slot);

// "100ms", "1.6s", "2s": how a back-off delay is written in logs.
std::string delay_text(std::chrono::milliseconds d);

}  // namespace nesko::cpu
