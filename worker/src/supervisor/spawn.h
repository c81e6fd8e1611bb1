// Starting and reaping worker processes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace nesko::supervisor {

// An executable with its arguments and complete environment, turned into the
// argv/envp arrays once, up front: the child between fork and exec touches
// nothing but them. Neither copied nor moved (the arrays point into it).
class Command {
 public:
  // `args` are the arguments after argv[0], which is `path`; `env` is the
  // whole environment as "NAME=value" entries.
  Command(std::string path, std::vector<std::string> args, std::vector<std::string> env);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& path() const { return path_; }

 private:
  friend Result<pid_t> spawn(const Command& command);
  std::string path_;
  std::vector<std::string> args_;  // argv[0] first
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// Starts `command` with standard input, output and error inherited, in a
// process group of its own, with SIGTERM as its parent-death signal, every
// signal at its default disposition (ignored ones stay ignored) and nothing
// blocked. Returns once the child has exec'd; a failure before or in exec is
// returned as an error and that child is reaped.
//
// The kernel sends the parent-death signal when the *thread* that forked
// ends, so call this from a thread that lives as long as the process.
Result<pid_t> spawn(const Command& command);

// Reaps `pid` if it has ended: its wait status, or no value while it runs.
// An error with code "ECHILD" means the process is not (or no longer) ours
// to wait for.
Result<std::optional<int>> poll_exit(pid_t pid);

// Waits for `pid` to end and reaps it: its wait status.
Result<int> wait_exit(pid_t pid);

// Sends SIGTERM to `pid`.
Status terminate(pid_t pid);

}  // namespace nesko::supervisor
