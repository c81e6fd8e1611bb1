// The log sink's queue: a bounded ring of lines, lock-free for any number of
// producers, drained by one consumer (the writer thread).
//
// Each cell carries a sequence number telling whose turn it is: a producer
// claims position p by advancing the enqueue counter when the cell's
// sequence equals p, fills it and publishes p + 1; the consumer takes the
// line once it sees p + 1 and hands the cell to the next lap with
// p + capacity. A claimed position is always filled, so positions are tickets:
// every line that claimed a position below n is ahead of every later line.
//
// Lines move by swapping strings, so a producer gets back the cleared buffer
// the consumer left in the cell and steady-state logging does not allocate.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace nesko::log {

class LineQueue {
 public:
  static constexpr std::uint64_t kCapacity = 8192;

  LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Any thread. On success the line is queued and `line` holds a spare
  // buffer (cleared); when the queue is full returns false and leaves `line`
  // as it was.
  bool try_push(std::string& line);

  // Writer thread only. Swaps the oldest line into `line` (whose previous
  // content should be cleared: it becomes some producer's spare buffer).
  // False when the queue is empty, or when the oldest position is claimed
  // but not yet filled.
  bool try_pop(std::string& line);

  // Positions claimed so far: every line queued before this call is among them.
  std::uint64_t claimed() const { return enqueue_pos_.load(std::memory_order_acquire); }

 private:
  static constexpr std::uint64_t kMask = kCapacity - 1;
  static_assert((kCapacity & kMask) == 0, "capacity must be a power of two");

  struct Cell {
    std::atomic<std::uint64_t> sequence;
    std::string line;
  };

  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<std::uint64_t> enqueue_pos_{0};
  alignas(64) std::uint64_t dequeue_pos_ = 0;
};

}  // namespace nesko::log
