#include "process/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string_view>
#include <system_error>

namespace nesko::process {

namespace {

Error os_error(const char* what, int err) {
  return Error(std::generic_category().message(err), err == ECHILD ? "ECHILD" : "").wrap(what);
}

// What the child reports through the status pipe when it cannot exec.
enum class Stage : int { setpgid = 1, pdeathsig, stdio, exec };

struct ChildReport {
  Stage stage;
  int err;
};

const char* stage_text(Stage s) {
  switch (s) {
    case Stage::setpgid: return "setpgid";
    case Stage::pdeathsig: return "prctl(PR_SET_PDEATHSIG)";
    case Stage::stdio: return "dup2";
    case Stage::exec: return "execve";
  }
  return "child setup";
}

constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// The full paths exec tries for `path`, in order (execvp's rule, computed
// before fork so the child allocates nothing).
std::vector<std::string> exec_candidates(const std::string& path, const std::vector<std::string>& env) {
  if (path.find('/') != std::string::npos || path.empty()) return {path};
  std::string_view search = kDefaultPath;
  for (const auto& e : env) {
    if (std::string_view(e).substr(0, 5) == "PATH=") search = std::string_view(e).substr(5);
  }
  std::vector<std::string> out;
  while (true) {
    const std::size_t colon = search.find(':');
    std::string_view dir = search.substr(0, colon);
    out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + path);
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return out;
}

// Fds the child's standard streams come from; -1 to inherit.
struct ChildFds {
  int stdin_read = -1;
  int stdout_write = -1;
};

}  // namespace

struct Spawner {
  // Between fork and exec: async-signal-safe calls only, no allocation.
  [[noreturn]] static void run_child(const Command& command, const SpawnOptions& options,
                                     ChildFds fds, pid_t parent, int report_fd, int max_fd) {
    // Our handlers (the signal subscriptions) must not run in the child
    // before exec; exec would reset them anyway.
    for (int s = 1; s < NSIG; ++s) {
      if (s == SIGKILL || s == SIGSTOP) continue;
      struct sigaction sa;
      if (sigaction(s, nullptr, &sa) != 0) continue;
      if (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN) continue;
      sa.sa_handler = SIG_DFL;
      sa.sa_flags = 0;
      sigemptyset(&sa.sa_mask);
      sigaction(s, &sa, nullptr);
    }
    auto fail = [report_fd](Stage stage, int err) {
      const ChildReport report{stage, err};
      ssize_t ignored = write(report_fd, &report, sizeof report);
      (void)ignored;
      _exit(127);
    };
    if (options.own_process_group && setpgid(0, 0) != 0) fail(Stage::setpgid, errno);
    if (options.parent_death_signal != 0) {
      if (prctl(PR_SET_PDEATHSIG, options.parent_death_signal, 0, 0, 0) != 0) fail(Stage::pdeathsig, errno);
      // The parent may have died before prctl took effect: then no signal comes.
      if (getppid() != parent) _exit(1);
    }
    // dup2 clears close-on-exec on the copy.
    if (fds.stdin_read >= 0 && dup2(fds.stdin_read, STDIN_FILENO) < 0) fail(Stage::stdio, errno);
    if (fds.stdout_write >= 0 && dup2(fds.stdout_write, STDOUT_FILENO) < 0) fail(Stage::stdio, errno);
    // The new program gets standard input, output and error only. Asio opens
    // its sockets without close-on-exec: a listening socket or a Redis
    // connection inherited by a long-lived child would outlive the worker.
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < max_fd; ++fd) (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // A death signal already pending (the parent died after prctl, or the
    // supervisor is fanning out) is delivered here and ends the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char* const* argv = const_cast<char* const*>(command.argv_.data());
    char* const* envp = const_cast<char* const*>(command.envp_.data());
    int err = ENOENT;
    for (const auto& candidate : command.candidates_) {
      execve(candidate.c_str(), argv, envp);
      // As execvp: a directory we may not search does not hide a later hit,
      // but "permission denied" is what is reported when nothing runs.
      if (errno == EACCES) {
        err = EACCES;
      } else if (errno != ENOENT && errno != ENOTDIR) {
        err = errno;
        break;
      }
    }
    fail(Stage::exec, err);
    _exit(127);  // not reached
  }
};

Command::Command(std::string path, std::vector<std::string> args, std::vector<std::string> env)
    : path_(std::move(path)), env_(std::move(env)) {
  candidates_ = exec_candidates(path_, env_);
  args_.reserve(args.size() + 1);
  args_.push_back(path_);
  for (auto& a : args) args_.push_back(std::move(a));
  for (auto& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

Result<Spawned> spawn(const Command& command, const SpawnOptions& options) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return os_error("pipe2", errno);
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {report[0], report[1], in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) close(fd);
    }
  };
  if ((options.pipe_stdin && pipe2(in, O_CLOEXEC) != 0) ||
      (options.pipe_stdout && pipe2(out, O_CLOEXEC) != 0)) {
    const int err = errno;
    close_all();
    return os_error("pipe2", err);
  }
  const pid_t parent = getpid();
  // Without close_range (kernels before 5.11), every descriptor up to the
  // limit is marked one by one.
  const int max_fd = static_cast<int>(std::min<long>(sysconf(_SC_OPEN_MAX), 1 << 20));

  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = fork();
  if (pid == 0) {
    Spawner::run_child(command, options, ChildFds{in[0], out[1]}, parent, report[1], max_fd);
  }
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  // The child's ends.
  for (int* fd : {&report[1], &in[0], &out[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (pid < 0) {
    close_all();
    return os_error("fork", fork_errno);
  }

  // The write end closes on exec: end of file means the child is running the
  // new program.
  ChildReport r{};
  std::size_t got = 0;
  while (got < sizeof r) {
    const ssize_t n = read(report[0], reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(report[0]);
  report[0] = -1;
  if (got == 0) return Spawned{pid, in[1], out[0]};

  close_all();
  (void)wait_exit(pid);
  if (got < sizeof r) return Error("the child ended before exec without a report");
  return os_error(stage_text(r.stage), r.err).wrap(command.path());
}

Result<std::optional<int>> poll_exit(pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return std::optional<int>(status);
    if (r == 0) return std::optional<int>();
    if (errno != EINTR) return os_error("waitpid", errno);
  }
}

bool is_not_our_child(const Error& e) { return e.code() == "ECHILD"; }

Result<int> wait_exit(pid_t pid) {
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return os_error("waitpid", errno);
  }
}

Status terminate(pid_t pid) {
  if (kill(pid, SIGTERM) != 0) return os_error("kill", errno);
  return {};
}

void kill_hard(pid_t pid) {
  if (pid >= 2) (void)kill(pid, SIGKILL);
}

ProcessHandle::ProcessHandle(pid_t pid) : pid_(pid) {
  if (pid < 2) return;
  fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // Already gone: nothing to signal, ever. No process descriptors: the pid.
  by_pid_ = fd_ < 0 && errno != ESRCH;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) close(fd_);
}

void ProcessHandle::kill_hard() const {
  if (fd_ >= 0) {
    (void)syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
  } else if (by_pid_) {
    process::kill_hard(pid_);
  }
}

}  // namespace nesko::process
