// Acknowledgement batching against a real redis-server.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <regex>
#include <thread>

#include "broker/broker.h"
#include "broker/ack_batcher.h"
#include "redis/errors.h"
#include "redis/redis_server.h"
#include "support/runtime.h"

namespace nesko::broker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using redis::Command;
using redis::Reply;
using redis::testing::RedisServer;
using nesko::testing::Runtime;

// Every buffered completion's writes go, in buffer order, into one MULTI/EXEC with one XACK and
// one XDEL listing all entry ids; queue q maps to stream nesko:q:q and group nesko. Two
// completions of one write each give 1 + 2 + 2 + 1 = 6 commands.
TEST(FlushPipeline, OneTransactionOfWritesThenXackThenXdel) {
  PendingAck a{"1-0", {Command("SET", "nesko:result:x", "r", "EX", 60)}};
  PendingAck b{"2-0", {Command("ZADD", "nesko:delayed:q", 5, "env")}};
  redis::Pipeline got = flush_pipeline("q", {&a, &b});
  redis::Pipeline want;
  want.add("MULTI")
      .add("SET", "nesko:result:x", "r", "EX", 60)
      .add("ZADD", "nesko:delayed:q", 5, "env")
      .add("XACK", "nesko:q:q", "nesko", "1-0", "2-0")
      .add("XDEL", "nesko:q:q", "1-0", "2-0")
      .add("EXEC");
  EXPECT_EQ(got.size(), 6u);
  // Comparing encoded bytes also checks argument order and the integer arguments 60 and 5 against
  // the same commands built by hand.
  EXPECT_EQ(got.encoded(), want.encoded());
}

// After a refused transaction: one transaction per completion, all in one
// pipeline, each answered from its own replies.
TEST(SeparateFlushes, OneTransactionEachInOnePipelineAndOneOutcomeEach) {
  PendingAck a{"1-0", {Command("SET", "nesko:result:x", "r", "EX", 60)}};
  PendingAck b{"2-0", {Command("SET", "nesko:result:y"), Command("ZADD", "nesko:delayed:q", 5, "env")}};
  SeparateFlushes got = separate_flushes("q", {&a, &b});
  // Each transaction answers MULTI, its writes, XACK, XDEL and EXEC, that is writes + 4 replies: a
  // has one write, so 5; b has two, so 6; 5 + 6 = 11 commands.
  EXPECT_EQ(got.reply_counts, (std::vector<std::size_t>{5, 6}));
  EXPECT_EQ(got.pipeline.size(), 11u);
  EXPECT_EQ(got.pipeline.encoded(),
            std::string(flush_pipeline("q", {&a}).encoded()) + std::string(flush_pipeline("q", {&b}).encoded()));

  // The first five replies are a's transaction committing. b's first SET lacks its value, so Redis
  // refuses it as it is queued and EXEC answers EXECABORT, which b's outcome must carry.
  const std::vector<Reply> replies{
      Reply::make_status("OK"), Reply::make_status("QUEUED"), Reply::make_status("QUEUED"),
      Reply::make_status("QUEUED"), Reply::make_array({Reply::make_status("OK"), Reply::make_integer(1),
                                                        Reply::make_integer(1)}),
      Reply::make_status("OK"), Reply::make_error("ERR wrong number of arguments for 'set' command"),
      Reply::make_status("QUEUED"), Reply::make_status("QUEUED"), Reply::make_status("QUEUED"),
      Reply::make_error("EXECABORT Transaction discarded because of previous errors.")};
  // Replies are cut into slices by reply_counts and each transaction gets a Status from its own
  // slice only, so b's abort does not fail a.
  std::vector<Status> each = separate_outcomes(replies, got.reply_counts);
  ASSERT_EQ(each.size(), 2u);
  EXPECT_TRUE(each[0].ok());
  ASSERT_FALSE(each[1].ok());
  EXPECT_TRUE(redis::is_exec_abort(each[1].error())) << each[1].error().display();

  // Replies that do not line up with the transactions fail them all.
  const std::vector<Reply> short_replies(replies.begin(), replies.end() - 1);
  // Ten replies for eleven expected: every transaction is failed rather than matched to a partial
  // slice.
  for (const Status& st : separate_outcomes(short_replies, got.reply_counts)) EXPECT_FALSE(st.ok());
}

// Members are declared so that broker and connection are destroyed before the runtime and server
// they use.
class AckBatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server.error(), "");
    conn = std::make_unique<redis::Connection>(rt.executor(), *redis::parse_url(server.url()),
                                               redis::Config{});
    broker = std::make_unique<Broker>(*conn, "host:1");
    // The group must exist before deliver reads into it, since a read without a group fails with
    // NOGROUP.
    ASSERT_TRUE(rt.run(broker->create_groups({"q"})).ok());
  }

  // A failed command ends the process through Result::value().
  Reply cmd(Command c) { return rt.run(conn->command(c)).value(); }

  // Adds n entries and reads them into the group's pending list.
  std::vector<std::string> deliver(int n) {
    std::vector<std::string> ids;
    // XADD with * returns the new entry id, which the tests later match against pending and
    // acknowledged ids.
    for (int i = 0; i < n; ++i) ids.emplace_back(cmd(Command("XADD", "nesko:q:q", "*", "e", "x")).text());
    // Reading n entries as consumer host:1 puts all of them in the group's pending list, which
    // finish() then acknowledges.
    auto got = rt.run(fetch_read(*conn, "host:1", {"q"}, 10, static_cast<std::uint64_t>(n)));
    EXPECT_TRUE(got.ok());
    return ids;
  }

  // Per-command call counts from INFO commandstats since the server started; a command never
  // called has no line and counts 0, and the name must be given in the lower case Redis reports.
  std::int64_t calls(const std::string& command) {
    std::string info(cmd(Command("INFO", "commandstats")).text());
    std::smatch m;
    std::regex re("cmdstat_" + command + ":calls=(\\d+)");
    return std::regex_search(info, m, re) ? std::stoll(m[1]) : 0;
  }

  RedisServer server;
  Runtime rt;
  std::unique_ptr<redis::Connection> conn;
  std::unique_ptr<Broker> broker;
};

TEST_F(AckBatcherTest, BurstIsFlushedInFullBatchesAndARemainder) {
  auto ids = deliver(150);
  // Room for 64 and a 50 ms delay: 150 completions started together fill two batches and leave 22,
  // which the delay flushes.
  AckBatcher completions(rt.executor(), *conn, {"q"}, 64, 50);
  completions.start();
  std::vector<std::future<Status>> results;
  for (const auto& id : ids) {
    std::vector<Command> writes{Command("SET", "nesko:result:" + id, "v", "EX", 60)};
    // Each finish() is started without waiting, so all of them reach the buffer before the first
    // flush.
    results.push_back(rt.start(completions.finish("q", id, std::move(writes))));
  }
  for (auto& f : results) EXPECT_TRUE(f.get().ok());
  EXPECT_EQ(calls("xack"), 3);  // 64 + 64 + 22
  EXPECT_EQ(calls("xdel"), 3);
  // XLEN 0 shows XDEL removed every entry, and a pending count of 0 in the XPENDING summary shows
  // every one was acknowledged.
  EXPECT_EQ(cmd(Command("XLEN", "nesko:q:q")).integer(), 0);
  EXPECT_EQ(cmd(Command("XPENDING", "nesko:q:q", "nesko"))[0].integer(), 0);
  EXPECT_EQ(cmd(Command("GET", "nesko:result:" + ids[149])).text(), "v");
}

TEST_F(AckBatcherTest, ZeroDelayFlushesEachCompletionAlone) {
  auto ids = deliver(5);
  // A delay of 0 opens no window, so each awaited completion is flushed alone: five XACKs for five
  // entries.
  AckBatcher completions(rt.executor(), *conn, {"q"}, 64, 0);
  completions.start();
  for (const auto& id : ids) EXPECT_TRUE(rt.run(completions.finish("q", id, {})).ok());
  EXPECT_EQ(calls("xack"), 5);
}

TEST_F(AckBatcherTest, LowLoadWaitsForTheFlushDelay) {
  auto ids = deliver(1);
  AckBatcher completions(rt.executor(), *conn, {"q"}, 64, 300);
  completions.start();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt.run(completions.finish("q", ids[0], {})).ok());
  // One completion with room for 63 more can only be flushed by the 300 ms deadline, so finish()
  // cannot resolve earlier.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(AckBatcherTest, FlushesAfterATimedOutWaitKeepComing) {
  // A deadline that passes with the buffer part full must not stall later
  // completions.
  auto ids = deliver(4);
  // Each completion is awaited before the next starts, so every flush comes from a 20 ms deadline
  // passing with one entry held.
  AckBatcher completions(rt.executor(), *conn, {"q"}, 64, 20);
  completions.start();
  for (const auto& id : ids) {
    auto f = rt.start(completions.finish("q", id, {}));
    // The five-second bound turns a stall into a test failure instead of a hang.
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "completion " << id << " stalled";
    EXPECT_TRUE(f.get().ok());
  }
  EXPECT_EQ(calls("xack"), 4);
}

// A flush window holds the collect point until its deadline, so that sync
// results finished meanwhile need not wake the runtime; the release that
// ends each window runs the collector once. A zero delay opens no window.
TEST_F(AckBatcherTest, AnOpenWindowHoldsTheCollectPointUntilItsFlush) {
  // The same checks run with a 200 ms window and with none, each on a fresh batcher; the server
  // and its counters carry over, hence acks_before.
  for (const std::uint64_t delay_ms : {200u, 0u}) {
    SCOPED_TRACE(delay_ms);
    auto ids = deliver(2);
    AckBatcher completions(rt.executor(), *conn, {"q"}, 64, delay_ms);
    // The point is shared with the batcher, which holds it while a window is open and releases it
    // at that window's flush.
    auto point = std::make_shared<rt::CollectPoint>();
    std::atomic<int> collected{0};
    std::atomic<bool> held_at_collect{false};
    // The collector records how often it ran and whether it ever ran while the point was still
    // held.
    point->set_collector([&] {
      held_at_collect = held_at_collect || point->held();
      ++collected;
      return false;
    });
    completions.collect_through(point);
    completions.start();
    const std::int64_t acks_before = calls("xack");
    auto first = rt.start(completions.finish("q", ids[0], {}));
    // 50 ms into a 200 ms window the point must be held; with no delay the completion was flushed
    // at once and nothing is held.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(point->held(), delay_ms > 0);
    EXPECT_TRUE(first.get().ok());
    EXPECT_FALSE(point->held());
    // Each released window runs the collector exactly once; with no delay it never runs.
    EXPECT_EQ(collected.load(), delay_ms > 0 ? 1 : 0);
    EXPECT_FALSE(held_at_collect.load()) << "the hold must end before the collector runs";
    // The next window holds and releases again.
    EXPECT_TRUE(rt.run(completions.finish("q", ids[1], {})).ok());
    EXPECT_EQ(collected.load(), delay_ms > 0 ? 2 : 0);
    // Both completions were flushed in windows of their own, one XACK each, in both runs.
    EXPECT_EQ(calls("xack") - acks_before, 2);
    // close() ends this batcher before the next run builds another on the same connection.
    completions.close();
  }
}

TEST_F(AckBatcherTest, UnknownQueueFailsAtOnce) {
  AckBatcher completions(rt.executor(), *conn, {"q"}, 64, 2);
  completions.start();
  Status s = rt.run(completions.finish("other", "1-0", {}));
  ASSERT_FALSE(s.ok());
  // Only queues given to the constructor have buffers; any other queue fails before anything is
  // sent, with this exact message.
  EXPECT_EQ(s.error().display(), "no completion buffer for queue other");
}

TEST_F(AckBatcherTest, FailedFlushFailsEveryCompletionOfTheBatch) {
  auto ids = deliver(3);
  redis::Config quick;
  // A 200 ms response timeout on a second connection, shorter than the one-second pause, makes the
  // flush time out.
  quick.response_timeout = 200ms;
  redis::Connection slow(rt.executor(), *redis::parse_url(server.url()), quick);
  // Room for 3 equals the number of completions, so the third fills the batch and it flushes
  // without waiting out the 1000 ms delay.
  AckBatcher completions(rt.executor(), slow, {"q"}, 3, 1000);
  completions.start();
  // The flush connection is opened before the pause, so only the flush meets it.
  ASSERT_TRUE(rt.run(slow.connect()).ok());
  cmd(Command("CLIENT", "PAUSE", "1000", "ALL"));
  std::vector<std::future<Status>> results;
  for (const auto& id : ids) results.push_back(rt.start(completions.finish("q", id, {})));
  for (auto& f : results) {
    Status s = f.get();
    ASSERT_FALSE(s.ok());
    // Every completion of the failed batch gets the same wrapped error, prefixed with completion
    // flush failed.
    EXPECT_EQ(s.error().display().rfind("completion flush failed: ", 0), 0u) << s.error().display();
  }
}

TEST_F(AckBatcherTest, RefusedWriteFailsTheFlushAndLeavesEntriesPending) {
  auto ids = deliver(2);
  AckBatcher completions(rt.executor(), *conn, {"q"}, 2, 1000);
  completions.start();
  cmd(Command("CONFIG", "SET", "maxmemory-policy", "noeviction"));
  // With noeviction and a one-byte memory limit Redis refuses the writes, so both completions fail
  // with EXECABORT and their XACK never applies.
  cmd(Command("CONFIG", "SET", "maxmemory", "1"));
  auto a = rt.start(completions.finish("q", ids[0], {Command("SET", "nesko:result:a", "v", "EX", 60)}));
  auto b = rt.start(completions.finish("q", ids[1], {Command("ZADD", "nesko:delayed:q", 1, "env")}));
  for (auto* f : {&a, &b}) {
    Status s = f->get();
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().display().find("EXECABORT"), std::string::npos) << s.error().display();
  }
  cmd(Command("CONFIG", "SET", "maxmemory", "0"));
  // With the limit lifted, both entries are still pending and the result key was never written:
  // nothing of either completion was applied.
  EXPECT_EQ(cmd(Command("XPENDING", "nesko:q:q", "nesko"))[0].integer(), 2);
  EXPECT_EQ(cmd(Command("EXISTS", "nesko:result:a")).integer(), 0);
}

TEST_F(AckBatcherTest, AWriteRefusedWhenQueuedFailsOnlyItsOwnCompletion) {
  // A write Redis refuses as it is queued (here: wrong arity) aborts the
  // transaction; its batchmates are flushed again on their own.
  auto ids = deliver(3);
  AckBatcher completions(rt.executor(), *conn, {"q"}, 3, 1000);
  completions.start();
  auto a = rt.start(completions.finish("q", ids[0], {Command("SET", "nesko:result:a", "v")}));
  // SET with a key and no value has the wrong arity, which Redis refuses as the command is queued.
  auto b = rt.start(completions.finish("q", ids[1], {Command("SET", "nesko:result:b")}));
  auto c = rt.start(completions.finish("q", ids[2], {Command("SET", "nesko:result:c", "v")}));
  EXPECT_TRUE(a.get().ok());
  Status refused = b.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().display().find("EXECABORT"), std::string::npos) << refused.error().display();
  EXPECT_TRUE(c.get().ok());
  // The detailed XPENDING form lists each pending entry; only b's id is left.
  Reply pending = cmd(Command("XPENDING", "nesko:q:q", "nesko", "-", "+", 10));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0][0].text(), ids[1]);
  EXPECT_EQ(cmd(Command("EXISTS", "nesko:result:a", "nesko:result:c")).integer(), 2);
  EXPECT_EQ(calls("multi"), 4);  // the aborted batch of three, then one each (in one pipeline)
}

TEST_F(AckBatcherTest, ErrorRaisedWhileExecutingKeepsTheAck) {
  // EX 0 is refused only when executed: the rest of the flush still applies.
  auto ids = deliver(1);
  AckBatcher completions(rt.executor(), *conn, {"q"}, 64, 0);
  completions.start();
  // The transaction commits, so the entry is acknowledged and finish() succeeds, while the refused
  // SET leaves no result key.
  EXPECT_TRUE(rt.run(completions.finish("q", ids[0], {Command("SET", "nesko:result:a", "v", "EX", 0)})).ok());
  EXPECT_EQ(cmd(Command("XPENDING", "nesko:q:q", "nesko"))[0].integer(), 0);
  EXPECT_EQ(cmd(Command("EXISTS", "nesko:result:a")).integer(), 0);
}

TEST_F(AckBatcherTest, CloseFlushesWhatIsBuffered) {
  auto ids = deliver(2);
  // A 60 s delay and room for 64 mean neither the deadline nor the size would flush soon, so
  // close() must flush the two held completions itself.
  AckBatcher completions(rt.executor(), *conn, {"q"}, 64, 60000);
  completions.start();
  auto a = rt.start(completions.finish("q", ids[0], {}));
  auto b = rt.start(completions.finish("q", ids[1], {}));
  // The sleep lets both finish() calls reach the buffer before close().
  std::this_thread::sleep_for(100ms);
  completions.close();
  EXPECT_TRUE(a.get().ok());
  EXPECT_TRUE(b.get().ok());
  EXPECT_EQ(cmd(Command("XLEN", "nesko:q:q")).integer(), 0);
}

}  // namespace
}  // namespace nesko::broker
