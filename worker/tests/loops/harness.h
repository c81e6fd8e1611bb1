// A worker context against a throwaway redis-server, for the loop tests: the
// shared and fetch connections, the broker, the completion flushers, the
// embedded runtime with a one-thread sync pool, and the context itself, on a
// two-thread runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "broker/ack_batcher.h"
#include "cli/args.h"
#include "ctx/context.h"
#include "redis/connection.h"
#include "redis/redis_server.h"
#include "support/runtime.h"
#include "support/worker_fixture.h"

namespace nesko::testing {

struct HarnessOptions {
  std::vector<std::string> queues{"q"};
  std::uint64_t io_concurrency = 16;
  std::vector<std::string> server_args;
  std::string consumer = "self:1";
  bool create_groups = true;
};

inline HarnessOptions with_queues(std::vector<std::string> queues) {
  HarnessOptions o;
  o.queues = std::move(queues);
  return o;
}

class Harness {
 public:
  explicit Harness(HarnessOptions options = {});
  ~Harness();

  // Empty when everything came up.
  std::string error() const { return error_; }

  redis::Reply cmd(const redis::Command& c);
  // Calls and rejected calls of a command since the server started, from
  // INFO commandstats (lower-case name, e.g. "xtrim").
  std::int64_t calls(const std::string& command);
  std::int64_t rejected_calls(const std::string& command);

  // Adds entries with these "e" values and delivers them to `consumer`;
  // their ids.
  std::vector<std::string> deliver(const std::string& queue, const std::string& consumer,
                                   const std::vector<std::string>& payloads);
  // Sets an entry's idle time and delivery count, owner `consumer`.
  void make_pending(const std::string& queue, const std::string& consumer, const std::string& id,
                    std::uint64_t idle_ms, std::uint64_t deliveries);

  redis::testing::RedisServer server;
  Runtime rt;
  cli::Args args;
  std::unique_ptr<redis::Connection> conn;
  std::unique_ptr<redis::Connection> fetch;
  std::unique_ptr<broker::Broker> broker;
  std::unique_ptr<broker::AckBatcher> completions;
  std::unique_ptr<pyrt::SyncPool> sync_pool;
  std::unique_ptr<ctx::WorkerContext> ctx;

 private:
  std::string error_;
};

// A never-ending loop run on a strand of its own until stop() (or the
// destructor) cancels it and waits for it to end.
class Background {
 public:
  Background(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task);
  ~Background();
  // True when the task ended within the wait.
  bool stop(std::chrono::seconds wait = std::chrono::seconds(10));

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
  std::future<void> done_;
  bool stopped_ = false;
};

// Polls `condition` every 10 ms until it holds or `limit` passes; whether it
// held.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace nesko::testing
