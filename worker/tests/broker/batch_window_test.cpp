// The flush decision of the acknowledgement batcher, against a fake clock.
#include "broker/batch_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace nesko::broker {
namespace {

using namespace std::chrono_literals;
using Next = BatchWindow::Next;
using T = BatchWindow::Clock::time_point;

// Every arrival and now in the cases is an offset from this fixed point, so no real clock is read.
const T t0 = T{} + 1h;

// Each case builds a fresh window, adds completions at its offsets and asks next() once. until is
// checked only for collect, where it is the oldest arrival plus the delay: arrivals at 0 and 30 ms
// with a 50 ms delay give 50 ms.
TEST(BatchWindow, DecidesFromSizeAgeAndInput) {
  struct Case {
    const char* name;
    std::size_t batch;
    std::chrono::milliseconds delay;
    std::vector<std::chrono::milliseconds> arrivals;  // after t0
    std::chrono::milliseconds now;                    // after t0
    bool open;
    Next want;
    std::chrono::milliseconds until;  // after t0, for collect
  };
  const Case cases[] = {
      {"empty waits for a first completion", 4, 50ms, {}, 0ms, true, Next::receive, 0ms},
      {"empty and closed still only receives", 4, 50ms, {}, 100ms, false, Next::receive, 0ms},
      {"one early completion collects until its deadline", 4, 50ms, {0ms}, 10ms, true, Next::collect, 50ms},
      {"the deadline is the oldest's, not the newest's", 4, 50ms, {0ms, 30ms}, 31ms, true, Next::collect, 50ms},
      {"at the deadline it flushes", 4, 50ms, {0ms}, 50ms, true, Next::flush, 0ms},
      {"past the deadline it flushes", 4, 50ms, {0ms, 40ms}, 70ms, true, Next::flush, 0ms},
      {"a full batch flushes before its deadline", 3, 50ms, {0ms, 1ms, 2ms}, 2ms, true, Next::flush, 0ms},
      {"a closed input flushes what is held", 4, 50ms, {0ms}, 1ms, false, Next::flush, 0ms},
      {"zero delay flushes at once", 4, 0ms, {0ms}, 0ms, true, Next::flush, 0ms},
      {"batch 0 acts as 1", 0, 50ms, {0ms}, 0ms, true, Next::flush, 0ms},
      {"negative delay acts as 0", 4, -5ms, {0ms}, 0ms, true, Next::flush, 0ms},
  };
  for (const Case& c : cases) {
    BatchWindow w(c.batch, c.delay);
    for (auto a : c.arrivals) w.add(t0 + a);
    BatchWindow::Step step = w.next(t0 + c.now, c.open);
    EXPECT_EQ(step.next, c.want) << c.name;
    if (c.want == Next::collect) {
      EXPECT_EQ(step.until, t0 + c.until) << c.name;
    }
  }
}

// room() is the batch size minus the completions held, 3 - 2 = 1 after two adds; at 0 the batch is
// full and next() flushes although the 50 ms deadline is still ahead.
TEST(BatchWindow, RoomShrinksToZeroAndAFlushOpensANewWindow) {
  BatchWindow w(3, 50ms);
  EXPECT_EQ(w.room(), 3u);
  w.add(t0);
  w.add(t0 + 10ms);
  EXPECT_EQ(w.room(), 1u);
  w.add(t0 + 20ms);
  EXPECT_EQ(w.room(), 0u);
  EXPECT_EQ(w.next(t0 + 20ms, true).next, Next::flush);

  // flushed() empties the window, so next() receives again even at 200 ms, far past the old
  // deadline.
  w.flushed();
  EXPECT_EQ(w.size(), 0u);
  EXPECT_EQ(w.next(t0 + 200ms, true).next, Next::receive);
  // The next batch's deadline counts from its own first completion, not the
  // previous batch's.
  w.add(t0 + 200ms);
  // 210 ms lies within 200 + 50, so the step collects until 250 ms.
  BatchWindow::Step step = w.next(t0 + 210ms, true);
  EXPECT_EQ(step.next, Next::collect);
  EXPECT_EQ(step.until, t0 + 250ms);
}

}  // namespace
}  // namespace nesko::broker
