#include <sys/wait.h>

#include <csignal>
#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "supervisor/supervision.h"

namespace nesko::supervisor {
namespace {

using std::chrono::milliseconds;

constexpr int kClean = W_EXITCODE(0, 0);

// Processes that exist only as pids; the test decides when they end.
class FakeProcesses final : public Processes {
 public:
  Result<pid_t> start() override {
    ++start_calls;
    if (!fail_starts.empty()) {
      const bool fail = fail_starts.front();
      fail_starts.pop_front();
      if (fail) return Error("fork: Resource temporarily unavailable");
    }
    const pid_t pid = next_pid++;
    started.push_back(pid);
    return pid;
  }
  Result<std::optional<int>> poll(pid_t pid) override {
    polled.push_back(pid);
    if (auto e = poll_errors.find(pid); e != poll_errors.end()) return e->second;
    if (auto x = exits.find(pid); x != exits.end()) {
      const int status = x->second;
      exits.erase(x);
      reaped.push_back(pid);
      return std::optional<int>(status);
    }
    return std::optional<int>();
  }
  Result<int> wait(pid_t pid) override {
    waited.push_back(pid);
    return kClean;
  }
  Status terminate(pid_t pid) override {
    terminated.push_back(pid);
    return {};
  }

  pid_t next_pid = 100;
  int start_calls = 0;
  std::deque<bool> fail_starts;  // front: whether the next start fails
  std::map<pid_t, int> exits;    // pid -> wait status it will report
  std::map<pid_t, Error> poll_errors;
  std::vector<pid_t> started, polled, reaped, waited, terminated;
};

const Clock::time_point T0{};

Clock::time_point at(int ms) { return T0 + milliseconds(ms); }

TEST(Supervision, StartsEverySlotInOrder) {
  FakeProcesses p;
  Supervision s(p, 3);
  ASSERT_TRUE(s.start_all(T0));
  EXPECT_EQ(p.started, (std::vector<pid_t>{100, 101, 102}));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.slots()[i].pid, std::optional<pid_t>(100 + static_cast<pid_t>(i)));
    EXPECT_EQ(s.slots()[i].last_start, T0);
  }
  EXPECT_EQ(s.tick(T0), std::nullopt);
  EXPECT_EQ(p.polled, (std::vector<pid_t>{100, 101, 102}));
}

TEST(Supervision, FailedInitialStartStopsTheStartedOnes) {
  FakeProcesses p;
  p.fail_starts = {false, false, true};
  Supervision s(p, 4);
  EXPECT_FALSE(s.start_all(T0));
  EXPECT_EQ(p.start_calls, 3);  // nothing after the failure
  EXPECT_EQ(p.terminated, (std::vector<pid_t>{100, 101}));
  EXPECT_EQ(p.waited, (std::vector<pid_t>{100, 101}));
}

// A slot is restarted at the first tick that is at or after both the tick
// after the one that saw the exit and its last start + 1 s.
TEST(Supervision, RestartTiming) {
  struct Case {
    int dies_at_ms;     // the exit is seen by the first tick after this
    int restart_at_ms;  // tick of the new start
  };
  const Case cases[] = {
      {0, 1000},     // seen at 200, held until a second after the start
      {300, 1000},   // seen at 400
      {850, 1200},   // seen at 1000: not restarted in the tick that emptied it
      {1000, 1400},  // seen at 1200: restarted on the next tick
      {2100, 2400},  // seen at 2200
  };
  for (const auto& c : cases) {
    FakeProcesses p;
    Supervision s(p, 2);
    ASSERT_TRUE(s.start_all(T0));
    std::optional<int> restarted_at;
    for (int t = 0; t <= 4000 && !restarted_at; t += 200) {
      if (t > c.dies_at_ms && p.reaped.empty()) p.exits[101] = W_EXITCODE(1, 0);
      const std::size_t before = p.started.size();
      EXPECT_EQ(s.tick(at(t)), std::nullopt);
      if (p.started.size() > before) restarted_at = t;
    }
    ASSERT_TRUE(restarted_at.has_value()) << c.dies_at_ms;
    EXPECT_EQ(*restarted_at, c.restart_at_ms) << "died at " << c.dies_at_ms;
    EXPECT_EQ(s.slots()[1].pid, std::optional<pid_t>(102));
    EXPECT_EQ(s.slots()[1].last_start, at(*restarted_at));
    EXPECT_EQ(s.slots()[0].pid, std::optional<pid_t>(100));  // the other slot untouched
  }
}

TEST(Supervision, CrashLoopRestartsAtMostOncePerSecondWithoutLimit) {
  FakeProcesses p;
  Supervision s(p, 1);
  ASSERT_TRUE(s.start_all(T0));
  std::vector<int> starts;
  for (int t = 0; t <= 10000; t += 200) {
    // Every process dies at once.
    for (pid_t pid : p.started)
      if (std::find(p.reaped.begin(), p.reaped.end(), pid) == p.reaped.end())
        p.exits[pid] = W_EXITCODE(0, SIGSEGV);
    const std::size_t before = p.started.size();
    EXPECT_EQ(s.tick(at(t)), std::nullopt);
    if (p.started.size() > before) starts.push_back(t);
  }
  EXPECT_EQ(starts, (std::vector<int>{1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000}));
}

TEST(Supervision, FailedRespawnIsRetriedASecondLater) {
  FakeProcesses p;
  Supervision s(p, 1);
  ASSERT_TRUE(s.start_all(T0));
  p.exits[100] = kClean;  // a clean exit outside a drain is restarted too
  EXPECT_EQ(s.tick(at(2000)), std::nullopt);
  p.fail_starts = {true, true, false};
  std::vector<int> attempts;
  for (int t = 2200; t <= 5000; t += 200) {
    const int before = p.start_calls;
    EXPECT_EQ(s.tick(at(t)), std::nullopt);
    if (p.start_calls > before) attempts.push_back(t);
  }
  EXPECT_EQ(attempts, (std::vector<int>{2200, 3200, 4200}));
  EXPECT_EQ(s.slots()[0].pid, std::optional<pid_t>(101));
}

TEST(Supervision, SignalsFanOutSigtermEveryTime) {
  FakeProcesses p;
  Supervision s(p, 3);
  ASSERT_TRUE(s.start_all(T0));
  p.exits[101] = W_EXITCODE(0, SIGKILL);
  EXPECT_EQ(s.tick(at(200)), std::nullopt);  // slot 1 empty, restart pending
  s.on_signal(SIGINT);
  EXPECT_TRUE(s.draining());
  EXPECT_EQ(p.terminated, (std::vector<pid_t>{100, 102}));
  s.on_signal(SIGTERM);
  EXPECT_EQ(p.terminated, (std::vector<pid_t>{100, 102, 100, 102}));
  // No restart while draining, however long it takes.
  for (int t = 400; t <= 3000; t += 200) EXPECT_EQ(s.tick(at(t)), std::nullopt);
  EXPECT_EQ(p.start_calls, 3);
  EXPECT_FALSE(s.failed());  // the crash came before the signal
}

TEST(Supervision, DrainStatus) {
  struct Case {
    const char* name;
    int statuses[3];
    int want;
  };
  const Case cases[] = {
      {"all clean", {kClean, kClean, kClean}, 0},
      {"drain timeout", {kClean, W_EXITCODE(88, 0), kClean}, 1},
      {"second signal", {W_EXITCODE(130, 0), kClean, kClean}, 1},
      {"killed", {kClean, kClean, W_EXITCODE(0, SIGKILL)}, 1},
      {"terminated before its handler", {kClean, W_EXITCODE(0, SIGTERM), kClean}, 1},
  };
  for (const auto& c : cases) {
    FakeProcesses p;
    Supervision s(p, 3);
    ASSERT_TRUE(s.start_all(T0));
    s.on_signal(SIGTERM);
    // They end one per tick; the status comes only once all have.
    for (int i = 0; i < 3; ++i) {
      p.exits[100 + i] = c.statuses[i];
      const std::optional<int> got = s.tick(at(200 * (i + 1)));
      if (i < 2) {
        EXPECT_EQ(got, std::nullopt) << c.name;
      } else {
        EXPECT_EQ(got, std::optional<int>(c.want)) << c.name;
      }
    }
  }
}

TEST(Supervision, CrashBeforeTheSignalDoesNotFailTheDrain) {
  FakeProcesses p;
  Supervision s(p, 2);
  ASSERT_TRUE(s.start_all(T0));
  p.exits[100] = W_EXITCODE(1, 0);
  EXPECT_EQ(s.tick(at(2000)), std::nullopt);
  EXPECT_EQ(s.tick(at(2200)), std::nullopt);  // restarted as 102
  s.on_signal(SIGTERM);
  EXPECT_EQ(p.terminated, (std::vector<pid_t>{102, 101}));
  p.exits[101] = kClean;
  p.exits[102] = kClean;
  EXPECT_EQ(s.tick(at(2400)), std::optional<int>(0));
}

TEST(Supervision, PollErrors) {
  FakeProcesses p;
  Supervision s(p, 2);
  ASSERT_TRUE(s.start_all(T0));
  // A passing failure keeps the process and polls it again.
  p.poll_errors.emplace(100, Error("Interrupted system call").wrap("waitpid"));
  EXPECT_EQ(s.tick(at(200)), std::nullopt);
  EXPECT_EQ(s.slots()[0].pid, std::optional<pid_t>(100));
  p.poll_errors.clear();
  // One that can no longer be waited for is gone: restarted when running...
  p.poll_errors.emplace(101, Error("No child processes", "ECHILD").wrap("waitpid"));
  EXPECT_EQ(s.tick(at(2000)), std::nullopt);
  EXPECT_EQ(s.slots()[1].pid, std::nullopt);
  EXPECT_EQ(s.tick(at(2200)), std::nullopt);
  EXPECT_EQ(s.slots()[1].pid, std::optional<pid_t>(102));
  // ...and a failure while draining, which still ends.
  s.on_signal(SIGTERM);
  p.exits[102] = kClean;
  p.poll_errors.emplace(100, Error("No child processes", "ECHILD").wrap("waitpid"));
  EXPECT_EQ(s.tick(at(2400)), std::optional<int>(1));
}

TEST(Supervision, SignalBeforeTheFirstTickEndsWithoutRestarts) {
  FakeProcesses p;
  Supervision s(p, 2);
  ASSERT_TRUE(s.start_all(T0));
  s.on_signal(SIGTERM);
  EXPECT_EQ(s.tick(T0), std::nullopt);
  p.exits[100] = kClean;
  p.exits[101] = kClean;
  EXPECT_EQ(s.tick(at(200)), std::optional<int>(0));
  EXPECT_EQ(p.start_calls, 2);
}

}  // namespace
}  // namespace nesko::supervisor
