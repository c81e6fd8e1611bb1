// When a queue's acknowledgement flusher sends its batch: at once when the
// batch is full or its input has closed, else when the oldest completion has
// waited the flush delay. Sans-io: the flusher reports arrivals and the time,
// the window answers what to do next. Owned by one flusher (not thread-safe).
#pragma once

#include <chrono>
#include <cstddef>

namespace nesko::broker {

class BatchWindow {
 public:
  using Clock = std::chrono::steady_clock;

  // `batch` below 1 acts as 1.
  BatchWindow(std::size_t batch, std::chrono::milliseconds delay);

  enum class Next {
    receive,  // empty: wait for the first completion, without a deadline
    collect,  // take what is waiting, then sleep until `until` or a wake
    flush,    // send the buffered completions now
  };
  struct Step {
    Next next = Next::receive;
    Clock::time_point until{};  // for collect: the oldest completion's deadline
  };

  // A completion joined the buffer at `now`; the first one opens the window.
  void add(Clock::time_point now);
  // What to do at `now`, given whether more completions can still arrive.
  Step next(Clock::time_point now, bool input_open) const;
  // The buffered completions went to a flush: the window is empty again.
  void flushed();

  std::size_t size() const { return size_; }
  // How many more completions fit in this batch.
  std::size_t room() const { return batch_ - size_; }

 private:
  std::size_t batch_;
  std::chrono::milliseconds delay_;
  std::size_t size_ = 0;
  Clock::time_point deadline_{};
};

}  // namespace nesko::broker
