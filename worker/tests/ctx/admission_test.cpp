#include "ctx/admission.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

namespace nesko::ctx {
namespace {

namespace asio = boost::asio;

// Records the order in which coroutines got their permit.
asio::awaitable<void> take(IoAdmission& gate, std::vector<std::string>& order, std::string name) {
  co_await gate.acquire();
  order.push_back(std::move(name));
}

TEST(IoAdmission, FreePermitsAreTakenAtOnceThenWaitersAreServedInArrivalOrder) {
  asio::io_context io;
  IoAdmission gate(2);
  std::vector<std::string> order;
  for (const char* name : {"a", "b", "c", "d", "e"}) asio::co_spawn(io, take(gate, order, name), asio::detached);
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

  gate.release();
  gate.release();
  io.run_for(std::chrono::milliseconds(50));
  io.restart();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  // With nobody waiting, released permits become free again, up to the capacity.
  gate.release();
  gate.release();
  EXPECT_EQ(gate.available(), 2u);
  EXPECT_DEATH(gate.release(), "more permits released than taken");
}

TEST(IoAdmission, ZeroPermitsActsAsOne) {
  IoAdmission gate(0);
  EXPECT_EQ(gate.capacity(), 1u);
  EXPECT_EQ(gate.available(), 1u);
}

}  // namespace
}  // namespace nesko::ctx
