/*
 * Tests for the one-shot channel. make_oneshot returns a sender and a receiver that share one
 * slot. send stores a value at most once and returns false when a value was already sent or the
 * receiver has gone. wait and wait_until suspend a coroutine and yield a Received whose status is
 * value, timed_out or closed. A receiver that times out abandons the channel, and dropping the
 * sender closes it.
 */
#include "rt/oneshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace nesko::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs `aw` to completion on an io_context served by `threads` threads.
template <class T>
T run(asio::awaitable<T> aw, int threads = 1) {
  asio::io_context io;
  // use_future lets the test thread block on fut.get() for the coroutine's result, and any
  // exception thrown in the coroutine is rethrown there.
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  std::vector<std::thread> extra;
  // Threads beyond the first also call io.run. Each returns once no work remains, so the joins end
  // after the coroutine finishes.
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  return fut.get();
}

TEST(OneShot, ValueSentBeforeTheWaitIsReceived) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_TRUE(tx.send(7));
  Received<int> r = run(rx.wait());
  ASSERT_EQ(r.status, OneShotStatus::value);
  EXPECT_EQ(*r.value, 7);
}

// The deadline has already passed, yet the stored value still wins over timing out.
TEST(OneShot, ValueStoredBeforeAnExpiredDeadlineIsStillReceived) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_TRUE(tx.send(8));
  Received<int> r = run(rx.wait_until(Clock::now() - 1s));
  ASSERT_EQ(r.status, OneShotStatus::value);
  EXPECT_EQ(*r.value, 8);
}

TEST(OneShot, SendFromAnotherThreadWakesTheWaiterOnItsOwnThread) {
  auto [tx, rx] = make_oneshot<int>();
  std::thread::id sender_id;
  std::thread sender([&, tx = std::move(tx)]() mutable {
    sender_id = std::this_thread::get_id();
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(tx.send(9));
  });
  // io.run() must not return while the wait is pending: the wait counts as
  // work on its executor.
  auto waiter = [&]() -> asio::awaitable<std::pair<Received<int>, std::thread::id>> {
    Received<int> r = co_await rx.wait();
    co_return std::make_pair(std::move(r), std::this_thread::get_id());
  };
  auto [r, resumed_on] = run(waiter());
  sender.join();
  ASSERT_EQ(r.status, OneShotStatus::value);
  EXPECT_EQ(*r.value, 9);
  // The waiter resumes on the thread running io.run, not on the thread that called send.
  EXPECT_NE(resumed_on, sender_id);
}

TEST(OneShot, DroppedSenderClosesBothKindsOfWait) {
  {
    auto [tx, rx] = make_oneshot<int>();
    std::thread([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      // Moving the sender into a local drops it when this lambda ends, 20 ms after the wait has
      // started.
      auto gone = std::move(tx);
    }).detach();
    EXPECT_EQ(run(rx.wait()).status, OneShotStatus::closed);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(tx); }
    // This sender was dropped before the wait began, so a 10 s deadline still ends at once with
    // closed rather than timed_out.
    EXPECT_EQ(run(rx.wait_until(Clock::now() + 10s)).status, OneShotStatus::closed);
  }
}

TEST(OneShot, AbandonedReceiverMakesSendReturnFalse) {
  auto [tx, rx] = make_oneshot<int>();
  rx.abandon();
  EXPECT_FALSE(tx.send(1));

  auto [tx2, rx2] = make_oneshot<int>();
  { auto gone = std::move(rx2); }
  // Destroying the receiver refuses a send just as abandon() does.
  EXPECT_FALSE(tx2.send(2));
}

TEST(OneShot, TimeOutAbandonsSoALaterSendIsRefused) {
  auto [tx, rx] = make_oneshot<int>();
  const auto start = Clock::now();
  Received<int> r = run(rx.wait_until(start + 30ms));
  EXPECT_EQ(r.status, OneShotStatus::timed_out);
  EXPECT_GE(Clock::now() - start, 30ms);
  // The timed-out wait abandoned the channel, so a later send is refused.
  EXPECT_FALSE(tx.send(3));
  // Waiting again after giving up finds nothing.
  EXPECT_EQ(run(rx.wait()).status, OneShotStatus::closed);
}

TEST(OneShot, SendsOnlyOnce) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_TRUE(tx.send(1));
  // The second send is refused, and the receiver gets only the first value.
  EXPECT_FALSE(tx.send(2));
  Received<int> r = run(rx.wait());
  ASSERT_EQ(r.status, OneShotStatus::value);
  EXPECT_EQ(*r.value, 1);
}

// Sends racing deadlines on an io_context run by two threads: for every
// pair, either the receiver got the value or send() returned false; never
// both, never neither, and no wait hangs.
TEST(OneShot, RacingSendsAndDeadlinesNeverLoseAValue) {
  // Each pair waits with a deadline 0 to 300 µs after spawn. One thread sends to each pair in
  // index order, sometimes sleeping up to 49 µs first, so sends land both before and after
  // deadlines.
  constexpr int kPairs = 20000;
  std::vector<OneShotSender<int>> senders;
  std::vector<OneShotReceiver<int>> receivers;
  for (int i = 0; i < kPairs; ++i) {
    auto [tx, rx] = make_oneshot<int>();
    senders.push_back(std::move(tx));
    receivers.push_back(std::move(rx));
  }
  std::vector<std::atomic<int>> got(kPairs);  // 0 pending, 1 value, 2 timed out, 3 closed, 4 wrong value
  // sent is written only by the sender thread and read only after that thread is joined.
  std::vector<char> sent(kPairs, 0);

  asio::io_context io;
  // Fixed seeds make the jitter sequence repeatable, although thread timing still varies from run
  // to run.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> jitter_us(0, 300);
  for (int i = 0; i < kPairs; ++i) {
    const auto deadline = Clock::now() + std::chrono::microseconds(jitter_us(rng));
    // Half the waiters on strands, half straight on the io_context.
    const asio::any_io_executor ex = i % 2 ? asio::any_io_executor(asio::make_strand(io)) : io.get_executor();
    asio::co_spawn(
        ex,
        [&, i, deadline]() -> asio::awaitable<void> {
          Received<int> r = co_await receivers[i].wait_until(deadline);
          // Code 4 catches a value delivered to the wrong receiver, and code 3 a wait that ended
          // closed.
          int code = r.status == OneShotStatus::value ? (*r.value == i ? 1 : 4)
                     : r.status == OneShotStatus::timed_out ? 2
                                                            : 3;
          got[i].store(code);
        },
        asio::detached);
  }
  std::thread sender([&] {
    std::mt19937 srng(11);
    for (int i = 0; i < kPairs; ++i) {
      if (srng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(srng() % 50));
      sent[i] = senders[i].send(int{i}) ? 1 : 0;
    }
  });
  // Two threads serve the context, and io.run returns only when every spawned wait has finished,
  // which also proves none hung.
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  sender.join();

  int values = 0, timeouts = 0;
  for (int i = 0; i < kPairs; ++i) {
    const int g = got[i].load();
    // Every pair must end with a value or timed_out, and with a value exactly when send returned
    // true: never both, never neither.
    ASSERT_TRUE(g == 1 || g == 2) << "pair " << i << " ended with code " << g;
    ASSERT_EQ(g == 1, sent[i] == 1) << "pair " << i;
    (g == 1 ? values : timeouts)++;
  }
  std::printf("delivered %d, timed out %d\n", values, timeouts);
}

}  // namespace
}  // namespace nesko::rt
