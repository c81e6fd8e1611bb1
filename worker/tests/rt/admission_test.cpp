/*
 * Tests for IoAdmission, a permit gate for coroutines built with a fixed capacity. acquire() takes
 * a free permit or suspends. release() hands the permit to the longest waiter, or returns it to
 * the free count when nobody waits. wait_available(n, timeout) waits until n permits are free
 * without taking any. Each test spawns detached coroutines on one io_context and runs it in short
 * run_for bursts, calling restart after each so the context can run again, then checks the order
 * in which permits were granted and the free count.
 */
#include "rt/admission.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

namespace nesko::rt {
namespace {

namespace asio = boost::asio;

// Records the order in which coroutines got their permit.
asio::awaitable<void> take(IoAdmission& gate, std::vector<std::string>& order, std::string name) {
  co_await gate.acquire();
  order.push_back(std::move(name));
}

// Capacity 2 with five takers spawned a to e. a and b take the free permits at once, while c, d
// and e suspend inside acquire in spawn order.
TEST(IoAdmission, FreePermitsAreTakenAtOnceThenWaitersAreServedInArrivalOrder) {
  asio::io_context io;
  IoAdmission gate(2);
  std::vector<std::string> order;
  for (const char* name : {"a", "b", "c", "d", "e"}) asio::co_spawn(io, take(gate, order, name), asio::detached);
  // run_for bounds each burst to 50 ms. Once the context has stopped, restart is required before
  // the next run_for will process anything.
  io.run_for(std::chrono::milliseconds(50));
  io.restart();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(gate.available(), 0u);

  // A released permit goes to the longest waiter and is not counted free.
  gate.release();
  io.run_for(std::chrono::milliseconds(50));
  io.restart();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(gate.available(), 0u);

  // With d and e both waiting, each release goes straight to one of them, so after this burst all
  // five names are recorded.
  gate.release();
  gate.release();
  io.run_for(std::chrono::milliseconds(50));
  io.restart();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  // With nobody waiting, released permits become free again, up to the capacity.
  gate.release();
  gate.release();
  EXPECT_EQ(gate.available(), 2u);
  // After two releases with no waiter, both permits are free, which equals the capacity of 2. A
  // third release exceeds what was taken and must abort the process with this message.
  EXPECT_DEATH(gate.release(), "more permits released than taken");
}

// Capacity 3, all held by a, b and c, while the watcher wants 2 free. After the first release only
// 1 is free, so it keeps waiting. The second release makes 2 free and wakes it, and available()
// still reading 2 shows the wait took nothing.
TEST(IoAdmission, WaitAvailableWakesOnTheReleaseThatFreesEnoughAndTakesNothing) {
  using namespace std::chrono_literals;
  asio::io_context io;
  IoAdmission gate(3);
  std::vector<std::string> order;
  for (const char* name : {"a", "b", "c"}) asio::co_spawn(io, take(gate, order, name), asio::detached);
  bool woke = false;
  auto watch = [&]() -> asio::awaitable<void> {
    co_await gate.wait_available(2, 10s);
    woke = true;
  };
  asio::co_spawn(io, watch(), asio::detached);
  auto settle = [&] {
    io.run_for(30ms);
    io.restart();
  };
  settle();
  EXPECT_FALSE(woke);
  gate.release();  // one free, two wanted
  settle();
  EXPECT_FALSE(woke);
  gate.release();
  settle();
  EXPECT_TRUE(woke);
  EXPECT_EQ(gate.available(), 2u);
}

// Capacity 2 with a holding one permit. A want of 1 is met immediately. A want of 2 can never be
// met, so that wait ends only when its 1 s timeout fires.
TEST(IoAdmission, WaitAvailableEndsAtItsTimeoutOrAtOnceWhenEnoughAreFree) {
  using namespace std::chrono_literals;
  asio::io_context io;
  IoAdmission gate(2);
  std::vector<std::string> order;
  asio::co_spawn(io, take(gate, order, "a"), asio::detached);
  int woke = 0;
  auto watch = [&](std::uint64_t want, std::chrono::milliseconds limit) -> asio::awaitable<void> {
    co_await gate.wait_available(want, limit);
    ++woke;
  };
  asio::co_spawn(io, watch(1, 10s), asio::detached);  // one is free: no wait
  io.run_for(30ms);
  io.restart();
  EXPECT_EQ(woke, 1);
  asio::co_spawn(io, watch(2, 1s), asio::detached);  // never two free
  io.run_for(30ms);
  io.restart();
  EXPECT_EQ(woke, 1);
  io.run_for(5s);  // returns once the timer has ended the wait
  EXPECT_EQ(woke, 2);
  // One permit still free after the timed-out wait shows that ending by timeout took nothing.
  EXPECT_EQ(gate.available(), 1u);
}

// A requested capacity of 0 is raised to 1, and that single permit starts free.
TEST(IoAdmission, ZeroPermitsActsAsOne) {
  IoAdmission gate(0);
  EXPECT_EQ(gate.capacity(), 1u);
  EXPECT_EQ(gate.available(), 1u);
}

}  // namespace
}  // namespace nesko::rt
