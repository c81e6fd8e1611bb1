// A gate: counts what is inside (entry tasks from spawn to the end of their
// frame; cpu attempts waiting for a pool permit) and lets a coroutine wait,
// without polling, until nothing is.
//
// Thread rule: any thread; enter() and leave() never block (one short lock
// when leave() empties the gate and someone waits).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "rt/wait_list.h"

namespace nesko::rt {

class Gate {
 public:
  Gate();

  void enter();
  void leave();
  std::uint64_t count() const { return state_->count.load(std::memory_order_acquire); }

  // True once the gate is empty; false when `deadline` passes first.
  boost::asio::awaitable<bool> wait_empty(std::chrono::steady_clock::time_point deadline);

 private:
  struct State {
    std::atomic<std::uint64_t> count{0};
    std::mutex mu;
    WaitList waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace nesko::rt
