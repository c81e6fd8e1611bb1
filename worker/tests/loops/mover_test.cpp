// The delayed mover against a real redis-server.
#include "loops/mover.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "broker/scripts.h"
#include "harness.h"
#include "support/log_capture.h"

namespace nesko::loops {
namespace {

using redis::Command;
using namespace std::chrono_literals;
using testing::Background;
using testing::Harness;
using testing::HarnessOptions;
using testing::LogCapture;
using testing::LogTap;

// An interval of 0 becomes a 1 ms tick and a limit of 0 becomes 1; nonzero values pass through.
// The largest interval must still yield a positive tick rather than wrapping.
TEST(MoverSettings, ZerosActAsOne) {
  struct Case {
    std::uint64_t interval, limit;
    std::int64_t tick_ms;
    std::uint64_t want_limit;
  };
  for (const Case& c : {Case{0, 0, 1, 1}, Case{50, 128, 50, 128}, Case{1, 7, 1, 7}}) {
    cli::Args a;
    a.mover_interval = c.interval;
    a.mover_limit = c.limit;
    MoverSettings s = mover_settings(a);
    EXPECT_EQ(s.tick.count(), c.tick_ms) << c.interval;
    EXPECT_EQ(s.limit, c.want_limit) << c.limit;
  }
  cli::Args huge;
  huge.mover_interval = ~std::uint64_t{0};
  EXPECT_GT(mover_settings(huge).tick.count(), 0);
}

TEST(MoverSettings, RepeatsOnlyAfterAFullCallBelowTheCap) {
  struct Case {
    std::int64_t moved;
    std::uint64_t limit, calls;
    bool repeat;
  };
  // Repeat only when a call moved exactly the limit and fewer than 32 calls were made: 128/128
  // repeats and 127/128 stops; with a limit of 1, a 31st call repeats and a 32nd stops. A negative
  // count never repeats.
  for (const Case& c : {Case{128, 128, 1, true}, Case{127, 128, 1, false}, Case{0, 1, 1, false},
                        Case{1, 1, 31, true}, Case{1, 1, 32, false}, Case{-1, 1, 1, false}}) {
    EXPECT_EQ(mover_should_repeat(c.moved, c.limit, c.calls), c.repeat)
        << c.moved << " " << c.limit << " " << c.calls;
  }
}

class MoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed harness aborts the test here, before any member pointer is used.
    ASSERT_EQ(h.error(), "");
    // Loaded up front, so every script call below is one EVALSHA.
    h.cmd(Command("SCRIPT", "LOAD", broker::move_due_script().text()));
  }

  // Members are named "<queue>-m<i>", all with the same score, and are sent at most 500 per ZADD;
  // for example n=1200 takes three ZADDs of 500, 500 and 200.
  void add_due(const std::string& queue, int n, std::int64_t score) {
    for (int done = 0; done < n;) {
      Command zadd("ZADD", "nesko:delayed:" + queue);
      for (int i = 0; i < 500 && done < n; ++i, ++done) {
        zadd.arg(score).arg(queue + "-m" + std::to_string(done));
      }
      h.cmd(zadd);
    }
  }
  std::int64_t stream_len(const std::string& queue) {
    return h.cmd(Command("XLEN", "nesko:q:" + queue)).integer();
  }
  std::int64_t delayed_len(const std::string& queue) {
    return h.cmd(Command("ZCARD", "nesko:delayed:" + queue)).integer();
  }

  // Two queues, so a sweep covers both a and b.
  Harness h{testing::with_queues({"a", "b"})};
};

// A fixed clock of 1,000,000 ms makes score 5 long due and the boundary cases exact.
std::uint64_t fixed_now() { return 1'000'000; }

// Binding port 0 lets the kernel pick a free loopback port. The socket is closed before the port
// is returned, and the result is 0 if bind or getsockname fails.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

TEST_F(MoverTest, RepeatsWithinATickUntilAQueueComesBackShort) {
  add_due("a", 300, 5);
  add_due("b", 10, 5);
  const std::int64_t before = h.calls("evalsha");
  // 300 members in a take calls of 128, 128 and 44. The short third call ends a, and b's 10 end
  // after one call, for 310 moved.
  EXPECT_EQ(h.rt.run(sweep_delayed(*h.ctx, 128, &fixed_now)), 310u);
  // a: 128, 128, 44; b: 10.
  EXPECT_EQ(h.calls("evalsha") - before, 4);
  EXPECT_EQ(stream_len("a"), 300);
  EXPECT_EQ(stream_len("b"), 10);
  EXPECT_EQ(delayed_len("a"), 0);
  // The moved members are the set's members, unchanged, in field "e".
  redis::Reply first = h.cmd(Command("XRANGE", "nesko:q:b", "-", "+", "COUNT", 1));
  EXPECT_EQ(first[0][1][0].text(), "e");
  EXPECT_TRUE(first[0][1][1].text().starts_with("b-m"));
}

TEST_F(MoverTest, ATickStopsAtTheCallCapAndLaterTicksMoveTheRest) {
  add_due("a", 10000, 5);
  const std::int64_t before = h.calls("evalsha");
  // The cap is 32 calls of 128, so 4096 per tick. The empty queue b still costs one call, and
  // three ticks move 4096, 4096 and 1808.
  EXPECT_EQ(h.rt.run(sweep_delayed(*h.ctx, 128, &fixed_now)), 4096u);
  EXPECT_EQ(h.calls("evalsha") - before, 33);  // 32 for a, 1 for b
  EXPECT_EQ(stream_len("a"), 4096);
  EXPECT_EQ(h.rt.run(sweep_delayed(*h.ctx, 128, &fixed_now)), 4096u);
  EXPECT_EQ(h.rt.run(sweep_delayed(*h.ctx, 128, &fixed_now)), 10000u - 8192u);
  EXPECT_EQ(delayed_len("a"), 0);
  EXPECT_EQ(stream_len("a"), 10000);
}

TEST_F(MoverTest, DueMeansScoreAtMostNow) {
  h.cmd(Command("ZADD", "nesko:delayed:a", fixed_now(), "now", fixed_now() + 1, "later",
                fixed_now() - 1, "earlier"));
  // A score equal to now is due; only the member one ms later stays.
  EXPECT_EQ(h.rt.run(sweep_delayed(*h.ctx, 128, &fixed_now)), 2u);
  redis::Reply left = h.cmd(Command("ZRANGE", "nesko:delayed:a", 0, -1));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].text(), "later");
}

TEST_F(MoverTest, AFailingQueueDoesNotStopTheOthers) {
  // A string at the set's key makes the script fail with WRONGTYPE for a. The sweep logs one WARN
  // tagged queue=a and still moves b's 3.
  h.cmd(Command("SET", "nesko:delayed:a", "not a set"));
  add_due("b", 3, 5);
  const std::size_t mark = LogTap::get().mark();
  EXPECT_EQ(h.rt.run(sweep_delayed(*h.ctx, 128, &fixed_now)), 3u);
  auto warns = testing::matching(LogTap::get().since(mark), "WARN", "delayed mover failed: ");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].message.find("WRONGTYPE"), std::string::npos) << warns[0].message;
  EXPECT_TRUE(warns[0].message.ends_with(" queue=a")) << warns[0].message;
  EXPECT_EQ(warns[0].target, "nesko_worker::loops");
}

TEST_F(MoverTest, TheLoopSweepsAtOnceAndOnEveryTick) {
  add_due("a", 5, 5);  // long due
  {
    // An hour between ticks: only the first, immediate one can move them.
    h.args.mover_interval = 3'600'000;
    Background mover(h.rt.executor(), run_delayed_mover(*h.ctx));
    EXPECT_TRUE(testing::eventually([&] { return stream_len("a") == 5; }));
    EXPECT_TRUE(mover.stop());
  }
  h.args.mover_interval = 20;
  Background mover(h.rt.executor(), run_delayed_mover(*h.ctx));
  // Due a little later on the worker's clock: a later tick moves it.
  const auto now = static_cast<std::int64_t>(clock::now_ms());
  // The member becomes due 200 ms after now, so a later 20 ms tick moves it rather than the first.
  h.cmd(Command("ZADD", "nesko:delayed:b", now + 200, "soon"));
  EXPECT_TRUE(testing::eventually([&] { return stream_len("b") == 1; }));
  EXPECT_TRUE(mover.stop());
}

TEST(MoverCluster, EveryTickReportsTheCrossSlotErrorPerQueueAndMovesNothing) {
  HarnessOptions options = testing::with_queues({"a", "b"});
  // The bus port is given: the default, port + 10000, is out of range for
  // the upper ephemeral ports.
  options.server_args = {"--cluster-enabled",     "yes",
                         "--cluster-config-file", "nodes.conf",
                         "--cluster-port",        std::to_string(free_loopback_port())};
  options.create_groups = false;
  Harness h(options);
  ASSERT_EQ(h.error(), "");
  // Assigning all 16384 slots lets the single node serve every key; without assigned slots a
  // cluster node refuses commands.
  h.cmd(Command("CLUSTER", "ADDSLOTSRANGE", 0, 16383));
  // Two ticks: the CROSSSLOT error is logged on every tick, once per queue in order a then b,
  // never as a WARN, and nothing moves.
  for (int tick = 0; tick < 2; ++tick) {
    const std::size_t mark = LogTap::get().mark();
    EXPECT_EQ(h.rt.run(sweep_delayed(*h.ctx, 128, &fixed_now)), 0u);
    auto events = LogTap::get().since(mark);
    auto errors = testing::matching(events, "ERROR", "redis cluster is not supported");
    ASSERT_EQ(errors.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string queue = i == 0 ? "a" : "b";
      EXPECT_EQ(errors[i].message,
                "redis cluster is not supported for the delayed path: CROSSSLOT Keys in request "
                "don't hash to the same slot; nesko:q:{queue} and nesko:delayed:{queue} do not "
                "share a hash slot, so this queue's delayed and retried tasks can never reach the "
                "stream on this deployment (PROTOCOL.md section 4.3) queue=" +
                    queue);
    }
    EXPECT_TRUE(testing::matching(events, "WARN", "delayed mover failed").empty());
  }
}

}  // namespace
}  // namespace nesko::loops
