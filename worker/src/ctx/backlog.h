// The cpu backlog: cpu attempts waiting for a pool permit. The fetch loop
// fetches nothing while it is above 0 and is woken the moment it returns
// to 0, so a pool that catches up is fed again at once.
//
// Thread rule: any thread; enter() and leave() never block (one short lock
// when leave() empties it and someone waits).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "ctx/wait_list.h"

namespace nesko::ctx {

class Backlog {
 public:
  Backlog();

  void enter();
  void leave();
  std::uint64_t depth() const { return state_->depth.load(std::memory_order_acquire); }

  // Returns when the backlog is empty, or after `timeout`.
  boost::asio::awaitable<void> wait_empty(std::chrono::milliseconds timeout);

 private:
  struct State {
    std::atomic<std::uint64_t> depth{0};
    std::mutex mu;
    WaitList waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace nesko::ctx
