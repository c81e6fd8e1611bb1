/*
 * Counts buffered completions and keeps the deadline the first one set.
 */
#include "broker/batch_window.h"

namespace nesko::broker {

BatchWindow::BatchWindow(std::size_t batch, std::chrono::milliseconds delay)
    : batch_(batch < 1 ? 1 : batch), delay_(delay < std::chrono::milliseconds(0) ? std::chrono::milliseconds(0) : delay) {}

void BatchWindow::add(Clock::time_point now) {
  // Later arrivals leave the deadline alone, so they never extend the wait.
  if (size_ == 0) deadline_ = now + delay_;
  ++size_;
}

BatchWindow::Step BatchWindow::next(Clock::time_point now, bool input_open) const {
  if (size_ == 0) return {Next::receive, {}};
  // With batch 4 and delay 50 ms, the flush comes at the fourth add or 50 ms after the first.
  if (size_ >= batch_ || !input_open || now >= deadline_) return {Next::flush, {}};
  return {Next::collect, deadline_};
}

void BatchWindow::flushed() { size_ = 0; }

}  // namespace nesko::broker
