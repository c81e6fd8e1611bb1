// The stream trimmer: its boundary, and its ticks against a real redis-server.
#include "loops/trimmer.h"

#include <gtest/gtest.h>

#include "harness.h"
#include "support/log_capture.h"

namespace nesko::loops {
namespace {

using redis::Command;
using redis::Reply;
using testing::Background;
using testing::Harness;
using testing::LogCapture;
using testing::LogTap;

// The cases expect the oldest pending id when there is one. Otherwise they expect the last
// delivered id with its sequence raised by one, so trimming below it drops everything delivered.
// "0-0" means nothing was delivered and gives nullopt. A sequence already at the uint64 maximum is
// kept as it is, while a maximum millisecond part still takes sequence + 1. Any id that is not
// number-number within uint64, or is empty, gives nullopt.
TEST(TrimBoundary, OldestPendingElseJustAfterTheLastDelivered) {
  struct Case {
    std::optional<std::string> pending;
    std::string last_delivered;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"5-3", "9-9", "5-3"},
      {"5-3", "0-0", "5-3"},
      {std::nullopt, "0-0", std::nullopt},
      {std::nullopt, "1700000000000-3", "1700000000000-4"},
      {std::nullopt, "7-18446744073709551614", "7-18446744073709551615"},
      {std::nullopt, "7-18446744073709551615", "7-18446744073709551615"},
      {std::nullopt, "18446744073709551615-0", "18446744073709551615-1"},
      {std::nullopt, "7", std::nullopt},
      {std::nullopt, "7-", std::nullopt},
      {std::nullopt, "-7", std::nullopt},
      {std::nullopt, "7-x", std::nullopt},
      {std::nullopt, "7-18446744073709551616", std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_boundary(c.pending, c.last_delivered), c.want)
        << c.pending.value_or("none") << " / " << c.last_delivered;
  }
}

// Each test gets a fresh harness and one StreamTrimmer that lives across its ticks, which is what
// lets a repeated boundary go unsent.
class TrimmerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(h.error(), ""); }

  // Entries 1700000000000-1 .. -n in queue q.
  std::vector<std::string> add(int n) {
    std::vector<std::string> ids;
    // Explicit ids make the boundaries predictable; for example, after three deliveries the
    // boundary is 1700000000000-4.
    for (int i = 1; i <= n; ++i) {
      ids.push_back("1700000000000-" + std::to_string(i));
      h.cmd(Command("XADD", "nesko:q:q", ids.back(), "e", "x"));
    }
    return ids;
  }
  // Reads up to count new entries as consumer c:1; they stay pending until acknowledged.
  void read(const std::string& queue, int count) {
    h.cmd(Command("XREADGROUP", "GROUP", "nesko", "c:1", "COUNT", count, "STREAMS",
                  "nesko:q:" + queue, ">"));
  }
  void ack(const std::string& id) { h.cmd(Command("XACK", "nesko:q:q", "nesko", id)); }
  std::vector<std::string> stream_ids(const std::string& queue = "q") {
    std::vector<std::string> ids;
    Reply r = h.cmd(Command("XRANGE", "nesko:q:" + queue, "-", "+"));
    for (const auto& e : r.elements()) ids.emplace_back(e[0].text());
    return ids;
  }
  void tick() { h.rt.run(trimmer.tick(*h.ctx)); }

  Harness h;
  StreamTrimmer trimmer;
};

TEST_F(TrimmerTest, NothingDeliveredNothingTrimmed) {
  add(3);
  // With nothing read, the last delivered id is 0-0, which gives no boundary, so no XTRIM is sent
  // and all three entries stay.
  const std::int64_t before = h.calls("xtrim");
  tick();
  EXPECT_EQ(h.calls("xtrim"), before);
  EXPECT_EQ(stream_ids().size(), 3u);
}

TEST_F(TrimmerTest, AllAcknowledgedTrimsThroughTheLastDeliveredOnce) {
  auto ids = add(5);
  read("q", 3);
  for (int i = 0; i < 3; ++i) ack(ids[i]);
  const std::int64_t before = h.calls("xtrim");
  tick();
  // Nothing is pending, so the boundary is ids[2] plus one, and the three acknowledged entries go.
  EXPECT_EQ(h.calls("xtrim") - before, 1);
  // MINID 1700000000000-4: the two undelivered entries stay.
  EXPECT_EQ(stream_ids(), (std::vector<std::string>{ids[3], ids[4]}));
  tick();
  EXPECT_EQ(h.calls("xtrim") - before, 1);  // the boundary did not move
  // Delivering and acknowledging ids[3] moves the boundary to -5, so a second XTRIM is sent.
  read("q", 1);
  ack(ids[3]);
  tick();
  EXPECT_EQ(h.calls("xtrim") - before, 2);
  EXPECT_EQ(stream_ids(), (std::vector<std::string>{ids[4]}));
}

TEST_F(TrimmerTest, PendingEntriesAndEverythingAfterSurvive) {
  auto ids = add(5);
  read("q", 3);
  ack(ids[0]);
  ack(ids[2]);  // ids[1] stays pending
  // Pending ids[1] is the boundary, so only ids[0] goes; ids[2] stays, though acknowledged,
  // because it lies after the boundary.
  tick();
  EXPECT_EQ(stream_ids(), (std::vector<std::string>{ids[1], ids[2], ids[3], ids[4]}));
  ack(ids[1]);
  tick();  // nothing pending now: up to the last delivered, ids[2]
  EXPECT_EQ(stream_ids(), (std::vector<std::string>{ids[3], ids[4]}));
}

TEST_F(TrimmerTest, AFailedTrimIsSentAgainOnTheNextTick) {
  auto ids = add(4);
  read("q", 2);
  ack(ids[0]);
  ack(ids[1]);
  // Removing XTRIM from the default user makes the first trim fail with NOPERM. calls counts only
  // the accepted XTRIM, and rejected_calls counts the refused one. On the next tick the same trim
  // is sent again and removes ids[0] and ids[1].
  h.cmd(Command("ACL", "SETUSER", "default", "-xtrim"));
  const std::size_t mark = LogTap::get().mark();
  tick();
  auto warns = testing::matching(LogTap::get().since(mark), "WARN", "XTRIM failed: ");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].message.find("NOPERM"), std::string::npos) << warns[0].message;
  EXPECT_TRUE(warns[0].message.ends_with(" queue=q"));
  EXPECT_EQ(h.rejected_calls("xtrim"), 1);
  EXPECT_EQ(stream_ids().size(), 4u);
  h.cmd(Command("ACL", "SETUSER", "default", "+xtrim"));
  tick();
  EXPECT_EQ(h.calls("xtrim"), 1);
  EXPECT_EQ(stream_ids(), (std::vector<std::string>{ids[2], ids[3]}));
}

TEST(Trimmer, AFailingProbeSkipsOnlyItsQueue) {
  Harness h(testing::with_queues({"gone", "q"}));
  ASSERT_EQ(h.error(), "");
  // The gone queue's stream is deleted, so its boundary probe fails with one warning. q is still
  // trimmed, and its single acknowledged entry leaves XLEN at 0.
  h.cmd(Command("DEL", "nesko:q:gone"));
  h.cmd(Command("XADD", "nesko:q:q", "*", "e", "x"));
  h.cmd(Command("XREADGROUP", "GROUP", "nesko", "c:1", "STREAMS", "nesko:q:q", ">"));
  h.cmd(Command("XACK", "nesko:q:q", "nesko",
                h.cmd(Command("XRANGE", "nesko:q:q", "-", "+"))[0][0].text()));
  StreamTrimmer trimmer;
  const std::size_t mark = LogTap::get().mark();
  h.rt.run(trimmer.tick(*h.ctx));
  auto warns =
      testing::matching(LogTap::get().since(mark), "WARN", "trim boundary probe failed: ");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].message.ends_with(" queue=gone")) << warns[0].message;
  EXPECT_EQ(h.cmd(Command("XLEN", "nesko:q:q")).integer(), 0);
}

TEST_F(TrimmerTest, TheLoopKeepsTrimming) {
  auto ids = add(3);
  // run_trimmer ticks in the background, and each eventually waits for a later tick to act on the
  // new acknowledgements.
  Background loop(h.rt.executor(), run_trimmer(*h.ctx));
  read("q", 1);
  ack(ids[0]);
  EXPECT_TRUE(testing::eventually([&] { return stream_ids().size() == 2; }));
  read("q", 2);
  ack(ids[1]);
  ack(ids[2]);
  EXPECT_TRUE(testing::eventually([&] { return stream_ids().empty(); }));
  EXPECT_TRUE(loop.stop());
}

}  // namespace
}  // namespace nesko::loops
