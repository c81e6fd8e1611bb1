#include "supervisor/spawn.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace nesko::supervisor {

namespace {

Error os_error(const char* what, int err) {
  return Error(std::generic_category().message(err), err == ECHILD ? "ECHILD" : "").wrap(what);
}

// What the child reports through the status pipe when it cannot exec.
enum class Stage : int { setpgid = 1, pdeathsig, exec };

struct ChildReport {
  Stage stage;
  int err;
};

const char* stage_text(Stage s) {
  switch (s) {
    case Stage::setpgid: return "setpgid";
    case Stage::pdeathsig: return "prctl(PR_SET_PDEATHSIG)";
    case Stage::exec: return "execve";
  }
  return "child setup";
}

// Between fork and exec: async-signal-safe calls only, no allocation.
[[noreturn]] void run_child(char* const* argv, char* const* envp, pid_t parent, int report_fd) {
  // Our handlers (the signal subscriptions) must not run in the child before
  // exec; exec would reset them anyway.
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
  auto fail = [report_fd](Stage stage) {
    const ChildReport report{stage, errno};
    ssize_t ignored = write(report_fd, &report, sizeof report);
    (void)ignored;
    _exit(127);
  };
  if (setpgid(0, 0) != 0) fail(Stage::setpgid);
  if (prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) fail(Stage::pdeathsig);
  // The parent may have died before prctl took effect: then no signal comes.
  if (getppid() != parent) _exit(1);
  // A SIGTERM already pending (the parent died after prctl, or the supervisor
  // is fanning out) is delivered here and ends the child.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(argv[0], argv, envp);
  fail(Stage::exec);
  _exit(127);  // not reached
}

}  // namespace

Command::Command(std::string path, std::vector<std::string> args, std::vector<std::string> env)
    : path_(std::move(path)), env_(std::move(env)) {
  args_.reserve(args.size() + 1);
  args_.push_back(path_);
  for (auto& a : args) args_.push_back(std::move(a));
  for (auto& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

Result<pid_t> spawn(const Command& command) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return os_error("pipe2", errno);
  const pid_t parent = getpid();

  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    run_child(const_cast<char* const*>(command.argv_.data()),
              const_cast<char* const*>(command.envp_.data()), parent, fds[1]);
  }
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return os_error("fork", fork_errno);
  }

  // The write end closes on exec: end of file means the child is running the
  // new program.
  ChildReport report{};
  std::size_t got = 0;
  while (got < sizeof report) {
    const ssize_t n = read(fds[0], reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  if (got == 0) return pid;

  (void)wait_exit(pid);
  if (got < sizeof report) return Error("the child ended before exec without a report");
  return os_error(stage_text(report.stage), report.err).wrap(command.path());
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

}  // namespace nesko::supervisor
