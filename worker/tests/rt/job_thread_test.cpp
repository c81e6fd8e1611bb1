/*
 * Tests for JobThread, a separate named thread that runs posted jobs, and run_on, which hands a
 * job to that thread from a coroutine and resumes with a Received carrying the job's return value.
 * testing::Runtime drives the coroutines while the jobs run on the job thread. Dropping a
 * JobThread must not block on a stuck job, and jobs still queued are destroyed unrun.
 */
#include "rt/job_thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/runtime.h"

namespace nesko::rt {
namespace {

using namespace std::chrono_literals;

// Linux thread names hold at most 15 bytes plus the terminator, hence the 16-byte buffer.
std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(JobThread, RunsJobsInOrderOnItsOwnNamedThread) {
  testing::Runtime runtime;
  // The requested name is 25 bytes, past the 15-byte limit, so the name actually seen is the
  // truncated prefix.
  std::unique_ptr<JobThread> t = JobThread::start("nesko-test-jobs-long-name");
  ASSERT_NE(t, nullptr);
  std::vector<int> order;  // touched only by the job thread until the last wait
  auto work = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
      auto job = [&order, i] {
        order.push_back(i);
        return thread_name();
      };
      // Each job is awaited before the next is posted, so the jobs run one after another.
      Received<std::string> r = co_await run_on<std::string>(*t, std::move(job));
      EXPECT_EQ(r.status, OneShotStatus::value);
      names.push_back(r.value.value_or(""));
    }
    co_return names;
  };
  const std::vector<std::string> names = runtime.run(work());
  EXPECT_EQ(names, std::vector<std::string>(3, "nesko-test-jobs"));  // cut to 15 bytes
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// A first job blocks until the test's very end, and a second job holding the only sender is queued
// behind it. Dropping the JobThread must return within 1 s anyway, and the queued job must be
// destroyed unsent, so the receiver sees closed.
TEST(JobThread, DroppingItNeverWaitsAndClosesTheQueuedJobs) {
  testing::Runtime runtime;
  std::unique_ptr<JobThread> t = JobThread::start("nesko-test-drop");
  ASSERT_NE(t, nullptr);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  t->post([&started, released] {
    started.set_value();
    released.wait();  // a job stuck in a blocking call
  });
  // Waiting until the blocking job has started guarantees the next job is queued behind it rather
  // than running.
  started.get_future().wait();
  auto channel = make_oneshot<int>();
  auto tx = std::make_shared<OneShotSender<int>>(std::move(channel.first));
  t->post([tx] { tx->send(1); });
  // After this reset the queued job holds the only sender, so destroying that job closes the
  // channel.
  tx.reset();
  const auto before = std::chrono::steady_clock::now();
  t.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(runtime.run(channel.second.wait()).status, OneShotStatus::closed);
  // Unblocks the stuck job. It holds its own shared_future copy, so it can still wait on it after
  // the JobThread is gone.
  release.set_value();
}

}  // namespace
}  // namespace nesko::rt
