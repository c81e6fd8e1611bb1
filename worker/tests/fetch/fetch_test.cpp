#include <gtest/gtest.h>

#include "loops/fetch.h"

namespace nesko::loops {
namespace {

TEST(FetchLoop, BlockWindowStaysClearOfTheRedisTimeout) {
  EXPECT_EQ(block_window_ms(1), 500u);
  EXPECT_EQ(block_window_ms(2), 1000u);
  EXPECT_EQ(block_window_ms(5), 1000u);
  EXPECT_EQ(block_window_ms(0), 50u);
  EXPECT_EQ(block_window_ms(~0ull), 1000u);  // saturating, never wraps
}

TEST(FetchLoop, AdmissionThresholdAndCount) {
  struct Case {
    std::uint64_t io_concurrency, queues, free, batch, queued, threshold, count;
  };
  const Case cases[] = {
      {256, 3, 10, 16, 0, 3, 3},    // min(10, 16) / 3
      {256, 5, 3, 16, 0, 5, 1},     // the loop waits: 3 free is below 5
      {2, 5, 2, 16, 0, 2, 1},       // threshold capped by io concurrency
      {256, 1, 256, 16, 0, 1, 16},  // one queue: the whole batch
      {0, 1, 1, 16, 0, 1, 1},
      {256, 2, 1, 16, 0, 2, 1},     // never 0: COUNT 0 would mean unlimited
      // A batch of sync jobs already waits for a thread: wait for a batch.
      {256, 1, 5, 16, 16, 16, 5},
      {256, 1, 5, 16, 15, 1, 5},    // fewer waiting: fetch at once
      {8, 1, 5, 16, 200, 8, 5},     // capped by io concurrency
      {256, 20, 5, 16, 16, 20, 1},  // never below one per queue
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admission_threshold(c.io_concurrency, c.queues, c.batch, c.queued), c.threshold);
    EXPECT_EQ(fetch_count(c.free, c.batch, c.queues), c.count);
  }
}

TEST(FetchLoop, QueueOfKey) {
  EXPECT_EQ(queue_of_key("nesko:q:default"), "default");
  EXPECT_EQ(queue_of_key("nesko:q:"), "");
  EXPECT_EQ(queue_of_key("other"), "other");
}

}  // namespace
}  // namespace nesko::loops
