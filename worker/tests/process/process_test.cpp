/*
 * Tests spawn and the helpers around child processes: the exact argv and environment a child gets,
 * its process group, signal mask and ignored signals, piped streams, PATH lookup, descriptor
 * inheritance, exec failure, hard kills, and the parent-death signal. spawn_worker_like repeats
 * the supervisor's options, while other tests use the cpu pool's piped options. Children are
 * inspected through /proc and reaped with wait_exit or waitpid. The last two tests make this
 * process a subreaper, so grandchildren orphaned by a dying middle process come back here to be
 * reaped.
 */
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process/process.h"

namespace nesko::process {
namespace {

using Strings = std::vector<std::string>;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// /proc cmdline and environ end every entry with a NUL, the last included, so the expected strings
// are joined the same way.
std::string nul_joined(const Strings& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += p;
    out += '\0';
  }
  return out;
}

// The line of /proc/{pid}/status that starts with `key`.
std::string status_field(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // Returns the text after the key, or an empty string if no line starts with it.
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  return {};
}

// The supervisor's way of starting a worker process.
Result<pid_t> spawn_worker_like(const Command& command) {
  Result<Spawned> child =
      spawn(command, SpawnOptions{.parent_death_signal = SIGTERM, .own_process_group = true});
  if (!child) return child.error();
  return child->pid;
}

std::string temp_path(const char* stem) {
  // The pid in the name keeps concurrent runs from sharing files.
  return ::testing::TempDir() + stem + std::to_string(getpid());
}

TEST(Process, ExactArgumentsAndEnvironment) {
  const std::string cmdline = temp_path("cmdline"), environ_out = temp_path("environ");
  // $$ is the shell's pid; with -c, the word after the script becomes $0 and the next two become
  // $1 and $2.
  const std::string script = "cat /proc/$$/cmdline > \"$1\"; cat /proc/$$/environ > \"$2\"";
  const Strings args = {"-c", script, "sh", cmdline, environ_out};
  // Values that are empty or hold spaces and URL characters must arrive as given, and nothing from
  // this process's environment may be added.
  const Strings env = {"A=1", "EMPTY=", "SPACED=a b", "NESKO_REDIS_URL=redis://h/0"};
  Command command("/bin/sh", args, env);
  Result<pid_t> pid = spawn_worker_like(command);
  ASSERT_TRUE(pid.ok()) << pid.error().display();
  Result<int> status = wait_exit(*pid);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // The child's argv[0] is the program path itself, followed by args.
  Strings argv = {"/bin/sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_EQ(slurp(cmdline), nul_joined(argv));
  EXPECT_EQ(slurp(environ_out), nul_joined(env));
  std::remove(cmdline.c_str());
  std::remove(environ_out.c_str());
}

TEST(Process, OwnProcessGroupNothingBlockedIgnoredStayIgnored) {
  // What the caller has blocked or ignored: the child starts with nothing
  // blocked (so a forwarded SIGTERM reaches it) and SIGUSR1 still ignored.
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  // The signals are blocked here and restored right after spawn, so only the child can show
  // whether its mask was cleared.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &saved), 0);
  struct sigaction ign {}, old_usr1{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR1, &ign, &old_usr1), 0);

  Command command("/bin/sleep", {"30"}, {"PATH=/usr/bin:/bin"});
  Result<pid_t> pid = spawn_worker_like(command);

  sigaction(SIGUSR1, &old_usr1, nullptr);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_TRUE(pid.ok()) << pid.error().display();

  EXPECT_EQ(getpgid(*pid), *pid);
  EXPECT_NE(getpgid(*pid), getpgid(0));
  // SigBlk is a hex mask; all zeros means no signal is blocked.
  EXPECT_EQ(status_field(*pid, "SigBlk:\t"), "0000000000000000");
  const unsigned long ignored = std::stoul(status_field(*pid, "SigIgn:\t"), nullptr, 16);
  // Bit SIGUSR1 - 1 of SigIgn is set when SIGUSR1 is ignored.
  EXPECT_TRUE(ignored & (1ul << (SIGUSR1 - 1))) << std::hex << ignored;

  // poll_exit gives an empty optional while the child runs.
  Result<std::optional<int>> running = poll_exit(*pid);
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(terminate(*pid).ok());
  Result<int> status = wait_exit(*pid);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);

  Result<std::optional<int>> gone = poll_exit(*pid);
  ASSERT_FALSE(gone.ok());
  // Once the child is reaped, its pid no longer names a child, so polling fails with ECHILD.
  EXPECT_EQ(gone.error().code(), "ECHILD");
}

// The cpu pool's way: piped standard streams, the caller's process group,
// SIGKILL when the spawning thread's process dies, the program found on PATH.
TEST(Process, PipedStreamsAndPathLookup) {
  // The first PATH entry does not exist; lookup must skip it and find sh further on.
  Command command("sh", {"-c", "read line; echo \"got $line\""},
                  {"PATH=/nonexistent:/usr/bin:/bin"});
  Result<Spawned> child =
      spawn(command, SpawnOptions{.parent_death_signal = SIGKILL, .pipe_stdin = true, .pipe_stdout = true});
  ASSERT_TRUE(child.ok()) << child.error().display();
  EXPECT_EQ(getpgid(child->pid), getpgid(0));
  // Both pipe ends we keep are close-on-exec: no later child inherits them.
  EXPECT_TRUE(fcntl(child->stdin_fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(child->stdout_fd, F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(write(child->stdin_fd, "ping\n", 5), 5);
  // Closing our end gives the shell end of file after its one line and lets it exit.
  close(child->stdin_fd);
  std::string out;
  char buf[256];
  // Reads until end of file, which comes once the child has exited and closed its stdout.
  for (ssize_t n; (n = read(child->stdout_fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(child->stdout_fd);
  EXPECT_EQ(out, "got ping\n");
  Result<int> status = wait_exit(child->pid);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(Process, OnlyTheStandardStreamsReachTheNewProgram) {
  // A descriptor opened without close-on-exec, as Asio opens its sockets.
  int leaked[2];
  ASSERT_EQ(pipe(leaked), 0);
  // The child checks whether the leaked descriptor's number is open in itself.
  const std::string probe = "if [ -e /proc/self/fd/" + std::to_string(leaked[1]) + " ]; then echo open; else echo closed; fi";
  Command command("/bin/sh", {"-c", probe}, {});
  Result<Spawned> child = spawn(command, SpawnOptions{.pipe_stdout = true});
  // Closing the pipe here, after spawn, does not affect any copies the child holds.
  close(leaked[0]);
  close(leaked[1]);
  ASSERT_TRUE(child.ok()) << child.error().display();
  std::string out;
  char buf[64];
  for (ssize_t n; (n = read(child->stdout_fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(child->stdout_fd);
  EXPECT_EQ(out, "closed\n");
  ASSERT_TRUE(wait_exit(child->pid).ok());
}

TEST(Process, ProgramMissingFromPathIsAnError) {
  Command command("nesko-no-such-program", {}, {"PATH=/nonexistent:/usr/bin"});
  Result<Spawned> child = spawn(command, SpawnOptions{.pipe_stdin = true, .pipe_stdout = true});
  ASSERT_FALSE(child.ok());
  // The error reads as the program, the failing call, then the system's message.
  EXPECT_EQ(child.error().display(), "nesko-no-such-program: execve: No such file or directory");
}

TEST(Process, KillHardLeavesIdsBelowTwoAlone) {
  // kill(0) and kill(-1) would reach this test's own group or every process.
  kill_hard(0);
  kill_hard(1);
  kill_hard(-1);
  Command command("/bin/sleep", {"30"}, {});
  Result<Spawned> child = spawn(command, SpawnOptions{});
  ASSERT_TRUE(child.ok());
  kill_hard(child->pid);
  Result<int> status = wait_exit(child->pid);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST(Process, ExecFailureIsAnErrorAndLeavesNoChild) {
  Command command("/nonexistent/nesko-worker", {"--app", "x:y"}, {});
  Result<pid_t> pid = spawn_worker_like(command);
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error().display(), "/nonexistent/nesko-worker: execve: No such file or directory");
  int status = 0;
  // No child is left to reap, not even a zombie, so a failed spawn leaves no process behind.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Orphans of the processes forked below come back to this process, so the
// test can reap them and see how they ended.
void become_subreaper() { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0); }

TEST(Process, ParentDeathSendsSigterm) {
  become_subreaper();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The middle process spawns the sleeper, passes its pid back through the pipe and exits at once.
  const pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    Command command("/bin/sleep", {"30"}, {});
    Result<pid_t> pid = spawn_worker_like(command);
    const pid_t value = pid.ok() ? *pid : -1;
    // _exit skips the test framework's exit handlers in the forked copy.
    if (write(fds[1], &value, sizeof value) != sizeof value) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  pid_t grandchild = -1;
  // A -1 written by a failed spawn fails the assertion that follows.
  ASSERT_EQ(read(fds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  close(fds[0]);
  ASSERT_GT(grandchild, 0);
  int status = 0;
  ASSERT_EQ(waitpid(middle, &status, 0), middle);
  // The subreaper setting reparented the sleeper here; it must have ended by SIGTERM, long before
  // its 30 seconds.
  ASSERT_EQ(waitpid(grandchild, &status, 0), grandchild);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// The spawning process is killed at random points while it spawns: whatever
// stage the child had reached, it must not outlive its parent.
TEST(Process, ChildNeverOutlivesAParentKilledMidSpawn) {
  become_subreaper();
  // Kill points spread over about twice the time one spawn takes here.
  const auto t0 = std::chrono::steady_clock::now();
  // Three warm-up spawns of /bin/true time one spawn on this machine.
  for (int i = 0; i < 3; ++i) {
    Command command("/bin/true", {}, {});
    Result<pid_t> pid = spawn_worker_like(command);
    ASSERT_TRUE(pid.ok());
    ASSERT_TRUE(wait_exit(*pid).ok());
  }
  const auto one = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - t0) / 3;
  // A fixed seed makes the kill points repeat from run to run.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<long> delay_us(0, 2 * one.count() + 100);
  const int rounds = 40;
  for (int r = 0; r < rounds; ++r) {
    const long delay = delay_us(rng);
    const pid_t middle = fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
      // The killer thread SIGKILLs the whole middle process after the delay while the main thread
      // spawns sleepers without pause, so the kill lands at an arbitrary stage of some spawn.
      std::thread killer([delay] {
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        kill(getpid(), SIGKILL);
      });
      for (;;) {
        Command command("/bin/sleep", {"30"}, {});
        Result<pid_t> pid = spawn_worker_like(command);
        (void)pid;
      }
    }
    int status = 0;
    ASSERT_EQ(waitpid(middle, &status, 0), middle);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  // Every orphan ends on its own, long before sleep 30 would.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Reaps until no child remains; a pid of 0 means children still run.
  int orphans = 0;
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      ++orphans;
      // An exit status of 0 would mean a sleeper was not stopped by its parent's death.
      EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ran to completion";
      continue;
    }
    if (pid < 0) {
      ASSERT_EQ(errno, ECHILD);
      break;
    }
    // Ten seconds is well under the sleepers' 30, so passing the deadline means one was not
    // stopped.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "an orphan outlived its parent";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // At least one spawn got far enough to leave an orphan.
  EXPECT_GT(orphans, 0);
}

}  // namespace
}  // namespace nesko::process
