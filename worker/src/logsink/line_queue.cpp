/*
 * Implements the ring's turn-taking through per-cell sequence numbers. The constructor seeds cell
 * i with i, which opens the first lap to producers. try_push claims a position by compare-exchange
 * on the shared counter. try_pop, run only by the single consumer, reads and advances a plain
 * counter with no atomic read-modify-write.
 */
#include "logsink/line_queue.h"

namespace nesko::log {

LineQueue::LineQueue() : cells_(new Cell[kCapacity]) {
  for (std::uint64_t i = 0; i < kCapacity; ++i) {
    cells_[i].sequence.store(i, std::memory_order_relaxed);
  }
}

bool LineQueue::try_push(std::string& line) {
  std::uint64_t pos = enqueue_pos_.load(std::memory_order_relaxed);
  Cell* cell;
  while (true) {
    cell = &cells_[pos & kMask];
    const std::uint64_t sequence = cell->sequence.load(std::memory_order_acquire);
    // The unsigned difference cast to signed gives the cell's standing relative to pos, even where
    // the raw values would compare the wrong way.
    const auto lag = static_cast<std::int64_t>(sequence - pos);
    if (lag == 0) {
      if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (lag < 0) {
      return false;  // the cell still holds the line from one lap ago: full
    } else {
      // A positive lag means another producer already took pos, so reload the counter and retry.
      pos = enqueue_pos_.load(std::memory_order_relaxed);
    }
  }
  cell->line.swap(line);
  cell->sequence.store(pos + 1, std::memory_order_release);
  return true;
}

bool LineQueue::try_pop(std::string& line) {
  Cell& cell = cells_[dequeue_pos_ & kMask];
  if (cell.sequence.load(std::memory_order_acquire) != dequeue_pos_ + 1) return false;
  line.swap(cell.line);
  cell.sequence.store(dequeue_pos_ + kCapacity, std::memory_order_release);
  ++dequeue_pos_;
  return true;
}

}  // namespace nesko::log
