// The cpu pool: child Python processes that run kind "cpu" tasks, one pool
// per worker process. Each attempt is a CpuRequest and gets exactly one
// CpuReply (or its reply slot is dropped).
//
// Fork-server mode (the default): one fork-server parent imports the
// application once and forks children on request; they connect back over a
// private Unix socket and run several requests at once. When anything about
// starting the fork server fails, or with --no-fork-server, stdio mode runs:
// each slot spawns its own child and speaks to it over pipes, one request
// at a time. N slots each keep one child in service.
//
// Thread rule: everything runs as tasks on the async runtime; submit() and
// start() are awaited from runtime coroutines; backlog(), rss_mb() and
// kill_all_children() may be called from any thread and never block
// (kill_all_children holds the pid registry's lock for one copy). Children
// are spawned on one spawner thread that lives as long as the process (a
// child's parent-death signal, SIGKILL, follows the thread that forked it),
// so no runtime thread waits for a fork and an exec.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rt/admission.h"
#include "rt/gate.h"
#include "rt/oneshot.h"
#include "stats/stats.h"

namespace nesko::cpu {

struct CpuReply {
  enum class Kind : std::uint8_t {
    response,      // the child's response line, in `line`
    hard_timeout,  // the attempt ran past its limit and its child was killed
    child_died,    // the child was lost while the attempt was written, staged or running
  };
  Kind kind = Kind::child_died;
  std::string line;
};

using ReplySender = rt::OneShotSender<CpuReply>;

struct CpuRequest {
  std::string id;    // "{envelope id}.{n}"
  std::string line;  // the request line, without "\n"
  std::uint64_t timeout_ms = 0;
  ReplySender reply;
};

struct PoolConfig {
  std::string python;  // the interpreter every cpu process runs
  std::string app;     // the -A value, passed as --app
  std::uint64_t workers = 1;        // slots, N
  std::uint64_t child_threads = 1;  // requests one forked child runs at once, M
  std::uint64_t prefetch = 0;       // requests staged per forked child beyond M, P
  std::uint64_t max_tasks_per_child = 0;  // 0: never recycle
  bool no_fork_server = false;
};

struct PoolState;

class CpuPool {
 public:
  // Records the configuration and makes the request channel, the permits and
  // the pid registry; starts nothing. `stats` and `backlog` (which the
  // fetch loop reads) outlive the pool.
  CpuPool(PoolConfig config, stats::Stats& stats, rt::Gate& backlog);
  ~CpuPool();
  CpuPool(const CpuPool&) = delete;
  CpuPool& operator=(const CpuPool&) = delete;

  // True for exactly one caller: the one that must now run start(); false
  // for every caller once the pool is closed.
  bool claim_start();
  bool started() const;
  // Starts the children's machinery on `ex` and returns once it runs. Never
  // fails: fork-server problems fall back to stdio mode.
  boost::asio::awaitable<void> start(boost::asio::any_io_executor ex);

  // Hands `request` to the pool: waits for a pool permit (counted in the
  // backlog meanwhile), then for room in the request channel. The permit is
  // for the caller to hold until the reply came. Nothing when the channel
  // is closed.
  boost::asio::awaitable<std::optional<rt::Permit>> submit(CpuRequest request);

  // Attempts waiting for a permit.
  std::uint64_t backlog() const;
  // The summed resident memory of every registered cpu process, in MB.
  std::uint64_t rss_mb() const;
  // SIGKILL to every registered process, then the socket directory removed.
  void kill_all_children();
  // Closes the request channel: slots kill their children and end.
  void close();

  // The fork-server socket, when the pool runs in fork-server mode.
  std::optional<std::string> socket_path() const;

 private:
  std::shared_ptr<PoolState> state_;
};

}  // namespace nesko::cpu
