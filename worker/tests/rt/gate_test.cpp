// The gate the drain and the fetch loop wait on: woken by the leave that
// empties it, never by polling; a deadline ends the wait.
#include "rt/gate.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/runtime.h"

namespace nesko::rt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Gate, TheLeaveThatEmptiesItEndsTheWait) {
  testing::Runtime rt(2);
  Gate gate;
  gate.enter();
  gate.enter();
  const auto t0 = Clock::now();
  auto waited = rt.start(gate.wait_empty(t0 + 30s));
  std::this_thread::sleep_for(20ms);
  gate.leave();
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);  // one is still inside
  gate.leave();
  EXPECT_TRUE(waited.get());
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(gate.count(), 0u);
}

TEST(Gate, DeadlineEndsTheWaitWhileSomethingIsInside) {
  testing::Runtime rt(1);
  Gate gate;
  gate.enter();
  const auto t0 = Clock::now();
  EXPECT_FALSE(rt.run(gate.wait_empty(t0 + 40ms)));
  EXPECT_GE(Clock::now() - t0, 40ms);
  // A deadline already passed looks once.
  EXPECT_FALSE(rt.run(gate.wait_empty(Clock::now())));
  gate.leave();
  EXPECT_TRUE(rt.run(gate.wait_empty(Clock::now())));
}

TEST(Gate, ManyThreadsEnteringAndLeavingEndWithOneWake) {
  testing::Runtime rt(2);
  Gate gate;
  gate.enter();  // held until every thread is done
  auto waited = rt.start(gate.wait_empty(Clock::now() + 30s));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&gate] {
      for (int i = 0; i < 10000; ++i) {
        gate.enter();
        gate.leave();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout);
  gate.leave();
  EXPECT_TRUE(waited.get());
}

}  // namespace
}  // namespace nesko::rt
