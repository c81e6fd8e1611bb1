// The sync hand-over's state machine, driven by hand in place of a pool
// thread: each race between the pool's take/finish and the dispatcher's
// time-outs resolves one way, whatever the order.
#include "pyrt/sync_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

namespace nesko::pyrt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

SyncHandoff job() { return make_sync_job("t", json::Value(), json::Value(), std::nullopt, std::nullopt); }

Outcome ok() { return Outcome::success(json::Value::from_i64(1)); }

// Runs the wait on a fresh io_context; `during` runs on another thread once
// the wait has started.
template <class During>
SyncReceived wait_with(SyncWaiter& w, std::uint64_t limit_ms, During during) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, w.wait(limit_ms), asio::use_future);
  std::thread t([&] { during(); });
  io.run();
  t.join();
  return fut.get();
}

TEST(SyncCall, NullArgumentsBecomeEmptyContainers) {
  SyncHandoff h = job();
  EXPECT_TRUE(h.job.inputs().args.if_array() != nullptr);
  EXPECT_TRUE(h.job.inputs().kwargs.if_object() != nullptr);
}

TEST(SyncCall, OutcomeFinishedBeforeTheWaitStartsIsReceived) {
  SyncHandoff h = job();
  ASSERT_TRUE(h.job.take());
  EXPECT_TRUE(h.waiter.started());
  // No wait yet: nothing to deliver, the wait finds it.
  EXPECT_FALSE(h.job.finish(ok()).has_value());
  SyncReceived r = wait_with(h.waiter, 10'000, [] {});
  ASSERT_EQ(r.status, SyncWaitStatus::value);
  EXPECT_TRUE(r.value->if_success());
  EXPECT_TRUE(r.started_at.has_value());
  // Waiting again after the end is closed.
  EXPECT_EQ(wait_with(h.waiter, 10, [] {}).status, SyncWaitStatus::closed);
}

TEST(SyncCall, OutcomeDuringTheWaitIsDeliveredThroughTheReturnedDelivery) {
  SyncHandoff h = job();
  asio::io_context io;
  auto fut = asio::co_spawn(io, h.waiter.wait(10'000), asio::use_future);
  io.poll();  // the wait is now parked
  ASSERT_TRUE(h.job.take());
  std::optional<SyncDelivery> d = h.job.finish(ok());
  ASSERT_TRUE(d.has_value());
  asio::post(io, [&] { d->resume(); });
  io.run();
  EXPECT_EQ(fut.get().status, SyncWaitStatus::value);
}

TEST(SyncCall, QueueTimeOutDropsTheJobUnrun) {
  SyncHandoff h = job();
  SyncReceived r = wait_with(h.waiter, 20, [] {});
  EXPECT_EQ(r.status, SyncWaitStatus::queue_timeout);
  EXPECT_FALSE(r.started_at.has_value());
  EXPECT_FALSE(h.job.take());  // a thread reaching it now must not run it
}

TEST(SyncCall, HardLimitCountsFromTheTakeNotFromTheQueueing) {
  SyncHandoff h = job();
  // Taken 60 ms into a 100 ms limit: the queue deadline passes while it
  // runs, and the hard limit ends 100 ms after the take.
  const auto begin = std::chrono::steady_clock::now();
  SyncReceived r = wait_with(h.waiter, 100, [&] {
    std::this_thread::sleep_for(60ms);
    EXPECT_TRUE(h.job.take());
  });
  EXPECT_EQ(r.status, SyncWaitStatus::hard_timeout);
  ASSERT_TRUE(r.started_at.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 150ms);
  EXPECT_GE(*r.started_at, begin);
  // The late outcome is discarded.
  EXPECT_FALSE(h.job.finish(ok()).has_value());
}

// The runtime was too busy to fire the deadline timer in time: a job that
// ran past its limit is over it, whatever reached the waiter first.
TEST(SyncCall, AnOutcomeThatCameAfterTheLimitIsOverItEvenWhenTheTimerWasLate) {
  // Finished before the wait started, after running longer than the limit.
  {
    SyncHandoff h = job();
    ASSERT_TRUE(h.job.take());
    std::this_thread::sleep_for(80ms);
    EXPECT_FALSE(h.job.finish(ok()).has_value());
    SyncReceived r = wait_with(h.waiter, 30, [] {});
    EXPECT_EQ(r.status, SyncWaitStatus::over_limit);
    EXPECT_FALSE(r.value.has_value());
    EXPECT_TRUE(r.started_at.has_value());
  }
  // Finished during the wait while the waiter's only thread was blocked past
  // the deadline: the delivery resumes the wait, the timer never ran first.
  {
    SyncHandoff h = job();
    asio::io_context io;
    auto fut = asio::co_spawn(io, h.waiter.wait(30), asio::use_future);
    io.poll();  // the wait has started, its timer is armed
    ASSERT_TRUE(h.job.take());
    std::this_thread::sleep_for(80ms);
    std::optional<SyncDelivery> d = h.job.finish(ok());
    ASSERT_TRUE(d.has_value());
    asio::post(io, [&] { d->resume(); });
    io.run();
    SyncReceived r = fut.get();
    EXPECT_EQ(r.status, SyncWaitStatus::over_limit);
    EXPECT_FALSE(r.value.has_value());
  }
  // Within the limit it is a value.
  {
    SyncHandoff h = job();
    ASSERT_TRUE(h.job.take());
    EXPECT_FALSE(h.job.finish(ok()).has_value());
    EXPECT_EQ(wait_with(h.waiter, 10'000, [] {}).status, SyncWaitStatus::value);
  }
}

TEST(SyncCall, JobDroppedWithoutAnOutcomeClosesTheWait) {
  // Dropped in the queue, no run time; dropped by the thread that took it,
  // the run time up to then still counts.
  for (bool taken : {false, true}) {
    SyncHandoff h = job();
    SyncReceived r = wait_with(h.waiter, 10'000, [&] {
      std::this_thread::sleep_for(20ms);
      if (taken) {
        EXPECT_TRUE(h.job.take());
      }
      SyncJob gone = std::move(h.job);  // destroyed unfinished
    });
    EXPECT_EQ(r.status, SyncWaitStatus::closed) << taken;
    EXPECT_EQ(r.started_at.has_value(), taken);
  }
}

TEST(SyncCall, DestroyedWaiterAbandonsTheJob) {
  SyncHandoff h = job();
  { SyncWaiter gone = std::move(h.waiter); }
  EXPECT_FALSE(h.job.take());
}

}  // namespace
}  // namespace nesko::pyrt
