// The coroutine queue under real threads: nothing lost, deadlines take
// nothing, closing ends waits.
#include "rt/async_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "support/runtime.h"

namespace nesko::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Queue = AsyncQueue<int>;

// Two producers push 0..9999 and 10000..19999 into a queue of capacity 8, on a two-thread runtime,
// while two consumers pop with 1 ms deadlines. Equal total size and a 20000-element union together
// show that each item arrived exactly once.
TEST(AsyncQueue, ConsumersWithShortDeadlinesLoseNothing) {
  testing::Runtime rt(2);
  auto q = Queue::make(8);
  constexpr int kItems = 20000;
  auto produce = [](std::shared_ptr<Queue> q, int from) -> asio::awaitable<void> {
    // push suspends while 8 items are queued. Close happens only after both producers finish, so
    // every push here must report true.
    for (int i = from; i < from + kItems / 2; ++i) EXPECT_TRUE(co_await q->push(i));
  };
  // Consumers keep timing out (1 ms) while items arrive: a timed-out wait
  // must never have taken one.
  auto consume = [](std::shared_ptr<Queue> q, std::shared_ptr<std::vector<int>> got) -> asio::awaitable<void> {
    for (;;) {
      auto p = co_await q->pop(std::chrono::steady_clock::now() + 1ms);
      // A timed_out end falls through and the loop waits again; only closed ends a consumer.
      if (p.end == Queue::PopEnd::closed) co_return;
      if (p.end == Queue::PopEnd::value) got->push_back(*p.value);
    }
  };
  auto a = std::make_shared<std::vector<int>>(), b = std::make_shared<std::vector<int>>();
  auto ca = rt.start(consume(q, a));
  auto cb = rt.start(consume(q, b));
  auto p1 = rt.start(produce(q, 0));
  auto p2 = rt.start(produce(q, kItems / 2));
  p1.get();
  p2.get();
  // Closing only after both producer futures complete means no push can be refused, and the
  // consumers then see closed and finish.
  q->close();
  ca.get();
  cb.get();
  std::set<int> all(a->begin(), a->end());
  all.insert(b->begin(), b->end());
  EXPECT_EQ(a->size() + b->size(), static_cast<std::size_t>(kItems));
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kItems));
}

// Capacity 1, already filled by try_push, so the coroutine's push(2) has to stay suspended until a
// slot frees.
TEST(AsyncQueue, BoundedPushWaitsForRoomAndCloseEndsEveryWait) {
  testing::Runtime rt(2);
  auto q = Queue::make(1);
  int first = 1;
  ASSERT_TRUE(q->try_push(first));
  std::atomic<bool> pushed{false};
  auto pusher = rt.start([](std::shared_ptr<Queue> q, std::atomic<bool>& flag) -> asio::awaitable<bool> {
    bool ok = co_await q->push(2);
    flag = true;
    co_return ok;
  }(q, pushed));
  std::this_thread::sleep_for(50ms);
  // After the sleep, pushed still being false means the push is suspended on the full queue rather
  // than finished.
  EXPECT_FALSE(pushed.load());
  // Popping 1 frees the slot and resumes the pusher. pusher.get() blocks until the push completes
  // with true.
  EXPECT_EQ(q->try_pop(), 1);
  EXPECT_TRUE(pusher.get());
  EXPECT_EQ(q->try_pop(), 2);

  // A pop with no deadline on the now empty queue can end only through close, which must report
  // PopEnd::closed.
  auto waiter = rt.start([](std::shared_ptr<Queue> q) -> asio::awaitable<Queue::PopEnd> {
    auto p = co_await q->pop();
    co_return p.end;
  }(q));
  std::this_thread::sleep_for(20ms);
  q->close();
  EXPECT_EQ(waiter.get(), Queue::PopEnd::closed);
  int late = 3;
  // Once closed, the queue refuses new items.
  EXPECT_FALSE(q->try_push(late));
}

// Closing keeps already queued items. Pops return 0, 1 and 2 in order, then the first non-value
// end stops the loop.
TEST(AsyncQueue, ItemsQueuedBeforeCloseAreStillDelivered) {
  testing::Runtime rt(1);
  auto q = Queue::make(Queue::kUnbounded);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q->try_push(i));
  q->close();
  auto drained = rt.start([](std::shared_ptr<Queue> q) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto p = co_await q->pop();
      if (p.end != Queue::PopEnd::value) co_return out;
      out.push_back(*p.value);
    }
  }(q));
  EXPECT_EQ(drained.get(), (std::vector<int>{0, 1, 2}));
}

// A pop with a deadline 30 ms ahead on an empty queue reports timed_out, and only once the
// deadline has passed.
TEST(AsyncQueue, TimedOutPopReportsTimeOut) {
  testing::Runtime rt(1);
  auto q = Queue::make(4);
  const auto t = std::chrono::steady_clock::now();
  auto p = rt.start(q->pop(t + 30ms)).get();
  EXPECT_EQ(p.end, Queue::PopEnd::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - t, 30ms);
}

}  // namespace
}  // namespace nesko::rt
