// A worker context built complete, as worker startup builds it: the
// process's one embedded runtime (tests/dispatch/apps/lanes_app.py loaded),
// a sync pool, a shared and a fetch connection, a broker and acknowledgement
// flushers, over a 2-thread runtime. The connections dial lazily: tests that
// never touch Redis leave them pointed at a port nothing listens on.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/ack_batcher.h"
#include "broker/broker.h"
#include "cli/args.h"
#include "cli/plan.h"
#include "cpu/pool.h"
#include "ctx/context.h"
#include "pyrt/runtime.h"
#include "pyrt/sync_pool.h"
#include "redis/connection.h"
#include "support/runtime.h"

namespace nesko::testing {

// The process's runtime, started on first use and never torn down.
inline pyrt::PyRuntime& python() {
  static pyrt::PyRuntime* rt = [] {
    Result<std::unique_ptr<pyrt::PyRuntime>> r = pyrt::PyRuntime::init("lanes_app:app", 1);
    if (!r.ok()) {
      std::fprintf(stderr, "PyRuntime::init: %s\n", r.error().display().c_str());
      fatal("the test runtime did not start");
    }
    return r.value().release();
  }();
  return *rt;
}

struct FixtureOptions {
  std::uint64_t io_threads = 1;
  std::uint64_t io_concurrency = 4;
  std::size_t queue_capacity = 0;  // 0: io_concurrency
  std::vector<std::string> queues{"q"};
  std::string redis_url = "redis://127.0.0.1:1";
  // The queues with a completion buffer (default: every queue).
  std::optional<std::vector<std::string>> ack_queues;
  std::uint64_t ack_batch = 64;
  std::uint64_t ack_flush_ms = 0;
  std::string consumer = "test:1";
  std::optional<cpu::PoolConfig> cpu;
};

struct WorkerFixture {
  explicit WorkerFixture(FixtureOptions o) {
    plan.io_threads = o.io_threads;
    plan.io_concurrency = o.io_concurrency;
    Result<redis::Endpoint> endpoint = redis::parse_url(o.redis_url);
    if (!endpoint) fatal("the fixture's redis url does not parse");
    conn = std::make_unique<redis::Connection>(rt.executor(), *endpoint, redis::Config{});
    fetch = std::make_unique<redis::Connection>(rt.executor(), *endpoint, redis::Config{});
    broker = std::make_unique<broker::Broker>(*conn, o.consumer);
    acks = std::make_unique<broker::AckBatcher>(rt.executor(), *conn, o.ack_queues.value_or(o.queues),
                                                o.ack_batch, o.ack_flush_ms);
    acks->start();
    pool = pyrt::start_sync_pool(python(), o.io_threads,
                                 o.queue_capacity == 0 ? o.io_concurrency : o.queue_capacity);
    ctx = std::make_unique<ctx::WorkerContext>(
        args, plan, rt.executor(), std::move(o.queues),
        ctx::Services{*conn, *fetch, *broker, *acks, python(), *pool}, std::move(o.cpu));
  }
  WorkerFixture(std::uint64_t io_threads, std::uint64_t io_concurrency, std::size_t queue_capacity = 0,
                std::vector<std::string> queues = {"q"})
      : WorkerFixture(options(io_threads, io_concurrency, queue_capacity, std::move(queues))) {}
  static FixtureOptions options(std::uint64_t io_threads, std::uint64_t io_concurrency,
                                std::size_t queue_capacity, std::vector<std::string> queues) {
    FixtureOptions o;
    o.io_threads = io_threads;
    o.io_concurrency = io_concurrency;
    o.queue_capacity = queue_capacity;
    o.queues = std::move(queues);
    return o;
  }
  ~WorkerFixture() {
    if (acks) acks->close();
  }

  cli::Args args;
  cli::ExecutionPlan plan;
  Runtime rt;
  std::unique_ptr<redis::Connection> conn;
  std::unique_ptr<redis::Connection> fetch;
  std::unique_ptr<broker::Broker> broker;
  std::unique_ptr<broker::AckBatcher> acks;
  std::unique_ptr<pyrt::SyncPool> pool;
  std::unique_ptr<ctx::WorkerContext> ctx;
};

}  // namespace nesko::testing
