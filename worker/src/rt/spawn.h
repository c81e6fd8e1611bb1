// Starting tasks on the async runtime. A task that may have two operations
// in flight at once gets a strand of its own (spawn_task); a single chain of
// co_awaits does not need one (spawn_sequential_task). An exception escaping
// a task is a broken invariant that stops the process loudly.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <string>

#include "base/result.h"

namespace nesko::rt {

[[noreturn]] void task_escaped(const char* task, std::exception_ptr e) noexcept;

template <class Executor>
void spawn_task(const Executor& ex, const char* name, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(task),
                        [name](std::exception_ptr e) {
                          if (e) task_escaped(name, e);
                        });
}

// For a task that never has two operations in flight at once (one chain of
// co_awaits, no parallel groups): its resumptions cannot overlap, so it runs
// on `ex` itself and saves a strand per task.
template <class Executor>
void spawn_sequential_task(const Executor& ex, const char* name, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(ex, std::move(task), [name](std::exception_ptr e) {
    if (e) task_escaped(name, e);
  });
}

}  // namespace nesko::rt
