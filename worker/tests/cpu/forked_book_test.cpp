// A forked slot's bookkeeping: what may be written, which requests have a
// running hard limit, recycling, and who gets which reply when the child is
// given up.
#include "cpu/forked_book.h"

#include <gtest/gtest.h>

namespace nesko::cpu {
namespace {

using namespace std::chrono_literals;
const SteadyClock::time_point t0 = SteadyClock::time_point() + 1000h;

// Writes requests "r1".."rn" (reply = its own id) while the book accepts.
int fill(ForkedBook<std::string>& book, std::uint64_t timeout_ms, SteadyClock::time_point at, int from = 1) {
  int n = 0;
  while (book.accepts()) {
    const std::string id = "r" + std::to_string(from + n);
    book.written(id, id, timeout_ms, at);
    ++n;
  }
  return n;
}

TEST(ForkedBook, PrefetchWritesCPlusPAndArmsOnlyC) {
  ForkedBook<std::string> book(2, 4, 0);
  EXPECT_EQ(fill(book, 1000, t0), 6);
  EXPECT_EQ(book.deadline_of("r1"), t0 + 1000ms);
  EXPECT_EQ(book.deadline_of("r2"), t0 + 1000ms);
  for (const char* staged : {"r3", "r4", "r5", "r6"}) EXPECT_FALSE(book.deadline_of(staged)) << staged;

  // The first answer starts the third request's limit, timed from then.
  EXPECT_EQ(book.answered("r1", t0 + 300ms), "r1");
  EXPECT_EQ(book.deadline_of("r3"), t0 + 1300ms);
  EXPECT_FALSE(book.deadline_of("r4"));
  EXPECT_EQ(book.earliest_deadline(), t0 + 1000ms);
  EXPECT_TRUE(book.accepts());
}

TEST(ForkedBook, AnswersOutOfOrderArmInSubmissionOrder) {
  ForkedBook<std::string> book(1, 2, 0);
  fill(book, 100, t0);
  // r3 (staged) answers first: r1 keeps its limit and nothing else is armed.
  EXPECT_EQ(book.answered("r3", t0 + 10ms), "r3");
  EXPECT_EQ(book.deadline_of("r1"), t0 + 100ms);
  EXPECT_FALSE(book.deadline_of("r2"));
  EXPECT_EQ(book.answered("r1", t0 + 20ms), "r1");
  EXPECT_EQ(book.deadline_of("r2"), t0 + 120ms);
}

TEST(ForkedBook, UnknownAndDuplicateIdsAreNotAnswers) {
  ForkedBook<std::string> book(2, 0, 0);
  fill(book, 100, t0);
  EXPECT_FALSE(book.answered("nope", t0));
  EXPECT_EQ(book.answered("r1", t0), "r1");
  EXPECT_FALSE(book.answered("r1", t0));
  EXPECT_EQ(book.completed(), 1u);
}

TEST(ForkedBook, RecyclingNeverWritesMoreThanTheChildMayComplete) {
  ForkedBook<std::string> book(1, 4, 3);
  EXPECT_EQ(fill(book, 100, t0), 3);
  EXPECT_FALSE(book.recycle_due());
  book.answered("r1", t0);
  EXPECT_FALSE(book.accepts());  // 1 completed + 2 outstanding = 3
  book.answered("r2", t0);
  EXPECT_FALSE(book.recycle_due());
  book.answered("r3", t0);
  EXPECT_TRUE(book.recycle_due());
}

TEST(ForkedBook, NoRecyclingWithZeroMaximum) {
  ForkedBook<std::string> book(1, 0, 0);
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(book.accepts());
    book.written("r" + std::to_string(i), "x", 100, t0);
    book.answered("r" + std::to_string(i), t0);
    EXPECT_FALSE(book.recycle_due());
  }
}

TEST(ForkedBook, HardTimeoutGoesOnlyToExpiredArmedRequests) {
  // One armed and expired, one armed with a later limit, one staged.
  ForkedBook<std::string> book(2, 1, 0);
  book.written("slow", "slow", 100, t0);
  book.written("later", "later", 500, t0);
  book.written("staged", "staged", 100, t0);
  auto out = book.give_up(true, t0 + 100ms);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], std::make_pair(std::string("slow"), Loss::hard_timeout));
  EXPECT_EQ(out[1], std::make_pair(std::string("later"), Loss::child_died));
  EXPECT_EQ(out[2], std::make_pair(std::string("staged"), Loss::child_died));
  EXPECT_EQ(book.size(), 0u);
}

TEST(ForkedBook, OtherLossesAreChildDiedForAll) {
  ForkedBook<std::string> book(1, 1, 0);
  fill(book, 10, t0);
  for (const auto& [reply, loss] : book.give_up(false, t0 + 1h)) EXPECT_EQ(loss, Loss::child_died) << reply;
}

TEST(ForkedBook, LongOlderRequestDoesNotGrowTheOrderWithoutBound) {
  ForkedBook<std::string> book(2, 0, 0);
  book.written("long", "long", 600000, t0);
  for (int i = 0; i < 10000; ++i) {
    const std::string id = "q" + std::to_string(i);
    book.written(id, id, 10, t0);
    ASSERT_TRUE(book.answered(id, t0));
    ASSERT_TRUE(book.deadline_of("long"));
  }
  // The next request still gets the second running limit.
  book.written("next", "next", 10, t0 + 1s);
  EXPECT_EQ(book.deadline_of("next"), t0 + 1s + 10ms);
}

TEST(ForkedBook, UnrepresentableDeadlineIsAYearAway) {
  ForkedBook<std::string> book(1, 0, 0);
  book.written("forever", "x", UINT64_MAX, t0);
  EXPECT_EQ(book.deadline_of("forever"), t0 + std::chrono::hours(24 * 365));
  EXPECT_EQ(deadline_after(t0, 2000), t0 + 2s);
}

TEST(ForkedBook, WriteBudgetAndBackoff) {
  EXPECT_EQ(write_budget(2000), 2000ms);
  EXPECT_EQ(write_budget(600000), 5000ms);
  std::vector<std::chrono::milliseconds> seen;
  for (auto d = kFirstBackoff; seen.size() < 8; d = next_backoff(d)) seen.push_back(d);
  EXPECT_EQ(seen, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 1600ms, 2000ms, 2000ms, 2000ms}));
}

TEST(StallClock, RunsOnlyWhileWritingWithNothingExecuting) {
  StallClock stall;
  stall.update(true, true, 2000ms, t0);
  EXPECT_FALSE(stall.expires_at());  // something executes: a slow write is fine
  stall.update(true, false, 2000ms, t0 + 1s);
  EXPECT_EQ(stall.expires_at(), t0 + 3s);
  stall.update(true, false, 2000ms, t0 + 2s);  // keeps its start
  EXPECT_EQ(stall.expires_at(), t0 + 3s);
  stall.update(true, true, 2000ms, t0 + 2500ms);  // an armed request clears it
  EXPECT_FALSE(stall.expires_at());
  stall.update(true, false, 2000ms, t0 + 4s);
  EXPECT_EQ(stall.expires_at(), t0 + 6s);
  stall.update(false, false, 2000ms, t0 + 5s);
  EXPECT_FALSE(stall.expires_at());
}

}  // namespace
}  // namespace nesko::cpu
