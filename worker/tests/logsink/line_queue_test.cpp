/*
 * Tests the bounded line queue that producers push into and one consumer pops from. `try_push`
 * swaps the caller's string into a free cell and hands back whatever buffer that cell held, and
 * refuses, leaving the string untouched, when all `kCapacity` cells are taken. `try_pop` swaps the
 * oldest line out in the same way. `claimed` counts accepted pushes only. The concurrent test
 * checks that pushes that were accepted reach the consumer once each, in per-producer order.
 */
#include "logsink/line_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using nesko::log::LineQueue;

TEST(LineQueue, HoldsExactlyItsCapacityInOrder) {
  LineQueue queue;
  for (std::uint64_t i = 0; i < LineQueue::kCapacity; ++i) {
    std::string line = "line " + std::to_string(i);
    ASSERT_TRUE(queue.try_push(line)) << i;
  }
  EXPECT_EQ(queue.claimed(), LineQueue::kCapacity);

  std::string refused = "refused";
  EXPECT_FALSE(queue.try_push(refused));
  // A refused push leaves the caller's line intact, so the caller still has it.
  EXPECT_EQ(refused, "refused");  // left to the caller, untouched
  EXPECT_EQ(queue.claimed(), LineQueue::kCapacity);

  std::string out;
  ASSERT_TRUE(queue.try_pop(out));
  EXPECT_EQ(out, "line 0");
  std::string again = "wraps around";
  // Freeing one cell is enough to accept a push again; it reuses the slot at the start of the
  // ring.
  EXPECT_TRUE(queue.try_push(again));

  for (std::uint64_t i = 1; i < LineQueue::kCapacity; ++i) {
    out.clear();
    ASSERT_TRUE(queue.try_pop(out));
    ASSERT_EQ(out, "line " + std::to_string(i));
  }
  out.clear();
  ASSERT_TRUE(queue.try_pop(out));
  EXPECT_EQ(out, "wraps around");
  EXPECT_FALSE(queue.try_pop(out));
}

TEST(LineQueue, PushHandsBackTheBufferTheConsumerLeft) {
  LineQueue queue;
  std::string first = "first";
  ASSERT_TRUE(queue.try_push(first));
  // The push swapped in an empty cell buffer, so the caller's string comes back empty.
  EXPECT_TRUE(first.empty());
  std::string spare;
  spare.reserve(500);
  const char* spare_storage = spare.data();
  // The pop swaps, so the popped cell now holds `spare`'s 500-byte buffer.
  ASSERT_TRUE(queue.try_pop(spare));  // the cell now holds our cleared buffer
  EXPECT_EQ(spare, "first");
  // A lap later the same cell gives the buffer to a producer.
  for (std::uint64_t i = 0; i < LineQueue::kCapacity; ++i) {
    std::string line = "x";
    ASSERT_TRUE(queue.try_push(line));
    if (i + 1 == LineQueue::kCapacity) {
      // The first push used one cell and this loop's first kCapacity-1 pushes use the rest. The
      // last push wraps to the first cell and receives `spare`'s storage.
      EXPECT_EQ(line.data(), spare_storage);
    }
  }
}

TEST(LineQueue, ManyProducersOneConsumerLoseAndReorderNothing) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 50000;
  LineQueue queue;
  std::atomic<int> producers_done{0};
  std::vector<int> accepted(kProducers, 0);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        std::string line = std::to_string(p) + " " + std::to_string(i);
        if (queue.try_push(line)) ++accepted[p];
      }
      producers_done.fetch_add(1);
    });
  }
  std::vector<int> last(kProducers, -1);
  std::vector<int> received(kProducers, 0);
  std::string line;
  while (true) {
    // `finished` is read before the pop, so the loop breaks only after a pop that found nothing
    // once every producer was done, which leaves nothing queued.
    const bool finished = producers_done.load() == kProducers;
    line.clear();
    if (queue.try_pop(line)) {
      const auto space = line.find(' ');
      const int p = std::stoi(line.substr(0, space));
      const int i = std::stoi(line.substr(space + 1));
      ASSERT_GT(i, last[p]) << "producer " << p << " reordered";
      last[p] = i;
      ++received[p];
    } else if (finished) {
      break;
    }
  }
  for (auto& t : producers) t.join();
  // `accepted` is written by the producer threads. It is read only after `join`, which orders
  // those writes before the comparison.
  EXPECT_EQ(received, accepted);
  int total = 0;
  for (int n : accepted) total += n;
  // Refused pushes are not counted, so `claimed` equals the sum of accepted pushes.
  EXPECT_EQ(queue.claimed(), static_cast<std::uint64_t>(total));
}

}  // namespace
