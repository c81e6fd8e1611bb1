/*
 * Brings up a throwaway redis-server and builds, in dependency order, a worker context on top of
 * it, plus helpers that tests use to drive and inspect that server. Each startup failure is stored
 * in error_ and the constructor returns early, so later members stay null and tests must check
 * error() first. cmd() runs one command on the shared connection. The other helpers build on it:
 * they read INFO counters and set up stream entries as delivered or pending. Background runs an
 * awaitable on its own strand and, on stop, cancels it through a shared signal and waits on a
 * future that the completion handler fulfils.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <regex>

#include "support/log_capture.h"

namespace nesko::testing {

namespace asio = boost::asio;
using redis::Command;
using redis::Reply;

Harness::Harness(HarnessOptions options)
    : server(redis::testing::RedisServer::Options{options.server_args, false, false}) {
  install_test_logging("nesko_worker::loops=debug,warn");
  // A server that failed to start leaves every pointer member null.
  if (!server.error().empty()) {
    error_ = server.error();
    return;
  }
  auto ep = redis::parse_url(server.url());
  if (!ep) {
    error_ = ep.error().display();
    return;
  }
  conn = std::make_unique<redis::Connection>(rt.executor(), *ep, redis::Config{});
  // A second connection to the same endpoint, passed to the context as its fetch connection apart
  // from the one the broker and batcher share.
  fetch = std::make_unique<redis::Connection>(rt.executor(), *ep, redis::Config{});
  broker = std::make_unique<broker::Broker>(*conn, options.consumer);
  // Batch size and flush interval come from the default-constructed args member, which is
  // initialised before the constructor body runs.
  completions = std::make_unique<broker::AckBatcher>(rt.executor(), *conn, options.queues,
                                                      args.ack_batch, args.ack_flush_ms);
  completions->start();
  sync_pool = pyrt::start_sync_pool(python(), 1, 1);
  cli::ExecutionPlan plan;
  plan.io_concurrency = options.io_concurrency;
  ctx = std::make_unique<ctx::WorkerContext>(
      args, plan, rt.executor(), options.queues,
      ctx::Services{*conn, *fetch, *broker, *completions, python(), *sync_pool});
  if (options.create_groups) {
    // Group creation runs to completion on the runtime before the constructor returns.
    if (Status st = rt.run(broker->create_groups(options.queues)); !st.ok()) {
      error_ = st.error().display();
    }
  }
}

Harness::~Harness() {
  // The null check covers constructors that returned early.
  if (completions) completions->close();
}

Reply Harness::cmd(const Command& c) {
  auto r = rt.run(conn->command(c));
  if (!r) {
    // Non-fatal: the test goes on with an empty Reply rather than stopping here.
    ADD_FAILURE() << r.error().display();
    return Reply();
  }
  return *r;
}

namespace {
// Matches lines such as "cmdstat_xtrim:calls=3,usec=9,rejected_calls=0". The \b keeps field
// "calls" from matching the tail of "rejected_calls", because "_c" has no word boundary. It
// returns 0 when the command has never run and so has no line.
std::int64_t commandstat(Harness& h, const std::string& command, const std::string& field) {
  std::string info(h.cmd(Command("INFO", "commandstats")).text());
  std::smatch m;
  const std::regex re("cmdstat_" + command + ":[^\\r\\n]*\\b" + field + "=(\\d+)");
  return std::regex_search(info, m, re) ? std::stoll(m[1]) : 0;
}
}  // namespace

std::int64_t Harness::calls(const std::string& command) {
  return commandstat(*this, command, "calls");
}

std::int64_t Harness::rejected_calls(const std::string& command) {
  return commandstat(*this, command, "rejected_calls");
}

std::vector<std::string> Harness::deliver(const std::string& queue, const std::string& consumer,
                                          const std::vector<std::string>& payloads) {
  const std::string key = "nesko:q:" + queue;
  std::vector<std::string> ids;
  // "*" lets the server assign each id; the payload goes in field "e".
  for (const auto& p : payloads) ids.emplace_back(cmd(Command("XADD", key, "*", "e", p)).text());
  // ">" reads only never-delivered entries of group "nesko", so undelivered entries added earlier
  // would be read ahead of these.
  Reply got = cmd(Command("XREADGROUP", "GROUP", "nesko", consumer, "COUNT", payloads.size(),
                          "STREAMS", key, ">"));
  EXPECT_EQ(got[0][1].size(), payloads.size());
  return ids;
}

void Harness::make_pending(const std::string& queue, const std::string& consumer,
                           const std::string& id, std::uint64_t idle_ms, std::uint64_t deliveries) {
  // A min-idle of 0 claims regardless of idle time. XCLAIM only returns entries already in the
  // pending list, so a size of 1 shows the id was pending.
  Reply r = cmd(Command("XCLAIM", "nesko:q:" + queue, "nesko", consumer, 0, id, "IDLE", idle_ms,
                        "RETRYCOUNT", deliveries, "JUSTID"));
  EXPECT_EQ(r.size(), 1u) << r.describe();
}

Background::Background(asio::any_io_executor ex, asio::awaitable<void> task)
    : strand_(asio::make_strand(ex)), signal_(std::make_shared<asio::cancellation_signal>()) {
  // Shared because the completion handler is copied. The handler fulfils the promise whether or
  // not the task threw.
  auto promise = std::make_shared<std::promise<void>>();
  done_ = promise->get_future();
  asio::co_spawn(strand_, std::move(task),
                 asio::bind_cancellation_slot(
                     signal_->slot(), [promise](std::exception_ptr) { promise->set_value(); }));
}

Background::~Background() { stop(); }

bool Background::stop(std::chrono::seconds wait) {
  if (stopped_) return true;
  stopped_ = true;
  // The cancellation signal is emitted on the strand the coroutine runs on. Capturing the
  // shared_ptr keeps the signal alive if the posted emit runs after this object is gone.
  asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
  // False means the task had not finished when the wait ran out.
  return done_.wait_for(wait) == std::future_status::ready;
}

}  // namespace nesko::testing
