// Starting, signalling and reaping child processes: the supervisor's worker
// processes and the cpu pool's children.
//
// Thread rule: spawn() blocks the calling thread until the child has exec'd
// (a fork and one pipe read, about a millisecond); the other calls are single
// system calls. The kernel sends the parent-death signal when the *thread*
// that forked ends, so spawn only from threads that live as long as the
// process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace nesko::process {

// An executable with its arguments and complete environment, turned into the
// argv/envp arrays once, up front: the child between fork and exec touches
// nothing but them. Neither copied nor moved (the arrays point into it).
class Command {
 public:
  // `args` are the arguments after argv[0], which is `path`; `env` is the
  // whole environment as "NAME=value" entries. A `path` without "/" is
  // looked up on the PATH of `env` (or "/usr/local/bin:/usr/bin:/bin").
  Command(std::string path, std::vector<std::string> args, std::vector<std::string> env);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& path() const { return path_; }

 private:
  friend struct Spawner;
  std::string path_;
  std::vector<std::string> args_;  // argv[0] first
  std::vector<std::string> env_;
  std::vector<std::string> candidates_;  // where exec looks, in order
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

struct SpawnOptions {
  // Signal the child gets when the spawning thread ends.
  int parent_death_signal = 0;
  // A process group of its own (so a terminal's signals do not reach it).
  bool own_process_group = false;
  // Pipes for standard input and output instead of inheriting them.
  bool pipe_stdin = false;
  bool pipe_stdout = false;
};

// A started child. The pipe ends are close-on-exec and blocking; -1 when not
// asked for. The caller owns them.
struct Spawned {
  pid_t pid = -1;
  int stdin_fd = -1;   // write end of the child's standard input
  int stdout_fd = -1;  // read end of the child's standard output
};

// Starts `command`: every signal at its default disposition (ignored ones
// stay ignored), nothing blocked, standard error inherited, and no other
// descriptor of this process (all are closed on exec). Returns once the
// child has exec'd; a failure before or in exec is returned as an error
// ("{path}: {stage}: {system error}") and that child is reaped.
Result<Spawned> spawn(const Command& command, const SpawnOptions& options);

// Reaps `pid` if it has ended: its wait status, or no value while it runs.
// An error for which is_not_our_child() holds means the process is not (or
// no longer) ours to wait for.
Result<std::optional<int>> poll_exit(pid_t pid);
bool is_not_our_child(const Error& e);

// Waits for `pid` to end and reaps it: its wait status.
Result<int> wait_exit(pid_t pid);

// Sends SIGTERM to `pid`.
Status terminate(pid_t pid);

// Sends SIGKILL to `pid` when it is at least 2 (0, 1 and negative ids would
// reach other processes); errors are ignored.
void kill_hard(pid_t pid);

// A process that is not our child, held by a descriptor so that a signal
// can never reach another process that got its pid after it ended (its
// parent may reap it at once). Falls back to the pid where the kernel has
// no process descriptors. Owns the descriptor; move-only.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  // Opens a descriptor for `pid`; pass it while the process is known alive.
  explicit ProcessHandle(pid_t pid);
  ProcessHandle(ProcessHandle&& o) noexcept : pid_(o.pid_), fd_(o.fd_), by_pid_(o.by_pid_) {
    o.fd_ = -1;
    o.by_pid_ = false;
  }
  ProcessHandle& operator=(ProcessHandle&&) = delete;
  ProcessHandle(const ProcessHandle&) = delete;
  ~ProcessHandle();

  pid_t pid() const { return pid_; }
  // SIGKILL, through the descriptor when there is one; errors are ignored.
  void kill_hard() const;

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool by_pid_ = false;
};

}  // namespace nesko::process
