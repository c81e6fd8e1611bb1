// Broker operations against a real redis-server, and the reply readers.
#include <gtest/gtest.h>

#include "broker/broker.h"
#include "broker/read_limits.h"
#include "broker/scripts.h"
#include "redis/errors.h"
#include "redis/redis_server.h"
#include "support/runtime.h"

namespace nesko::broker {
namespace {

namespace asio = boost::asio;
using redis::Command;
using redis::Reply;
using redis::testing::RedisServer;
using nesko::testing::Runtime;

// This fixture creates no consumer group; tests that need one call create_groups themselves.
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server.error(), "");
    auto ep = redis::parse_url(server.url());
    ASSERT_TRUE(ep.ok());
    conn = std::make_unique<redis::Connection>(rt.executor(), *ep, redis::Config{});
    broker = std::make_unique<Broker>(*conn, "host:1");
  }

  // A failed command is reported as a test failure with its message and an empty Reply is
  // returned, so the test keeps running.
  Reply cmd(Command c) {
    auto r = rt.run(conn->command(c));
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? *r : Reply();
  }

  RedisServer server;
  Runtime rt;
  std::unique_ptr<redis::Connection> conn;
  std::unique_ptr<Broker> broker;
};

// SCRIPT LOAD returns the SHA1 Redis computes for the text, which must equal the digest each
// Script carries so calls by digest find it.
TEST_F(BrokerTest, ScriptDigestsMatchWhatRedisComputes) {
  for (const redis::Script* s : {&idemp_claim_script(), &move_due_script()}) {
    EXPECT_EQ(cmd(Command("SCRIPT", "LOAD", s->text())).text(), s->sha1());
    // Each script text begins and ends with a newline, and the digest covers those bytes.
    EXPECT_EQ(s->text().front(), '\n');
    EXPECT_EQ(s->text().back(), '\n');
  }
}

TEST_F(BrokerTest, CreateGroupsToleratesExistingAndStopsAtWrongType) {
  EXPECT_TRUE(rt.run(broker->create_groups({"a", "b"})).ok());
  // The second call finds both groups already there; Redis answers BUSYGROUP and create_groups
  // counts that as success.
  EXPECT_TRUE(rt.run(broker->create_groups({"a", "b"})).ok());  // BUSYGROUP
  cmd(Command("SET", "nesko:q:str", "x"));
  // A string at nesko:q:str makes group creation fail with WRONGTYPE; groups are created in order
  // and that error ends the call, so c's stream is never made.
  Status s = rt.run(broker->create_groups({"str", "c"}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code(), "WRONGTYPE");
  EXPECT_EQ(cmd(Command("EXISTS", "nesko:q:c")).integer(), 0);  // stopped at "str"
}

// The claim stores the claimant id under nesko:idemp:<key> with an expiry in seconds: a free key
// gives claimed, a key held by the same id gives ours, and another id gives held with the current
// holder.
TEST_F(BrokerTest, IdempotencyClaimCodes) {
  auto first = rt.run(broker->idemp_claim("k1", "id-a", 100));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->state, IdempClaim::State::claimed);
  EXPECT_EQ(cmd(Command("TTL", "nesko:idemp:k1")).integer(), 100);
  // Cutting the TTL to 5 s shows that a repeat claim by the holder renews it to the full 100 s.
  cmd(Command("EXPIRE", "nesko:idemp:k1", "5"));
  auto again = rt.run(broker->idemp_claim("k1", "id-a", 100));
  EXPECT_EQ(again->state, IdempClaim::State::ours);
  EXPECT_GT(cmd(Command("PTTL", "nesko:idemp:k1")).integer(), 90000);  // reset to ex_s * 1000
  auto other = rt.run(broker->idemp_claim("k1", "id-b", 100));
  EXPECT_EQ(other->state, IdempClaim::State::held);
  EXPECT_EQ(other->holder, "id-a");
}

// After SCRIPT FLUSH Redis no longer knows the digest; the claim still succeeds without the test
// loading the script again.
TEST_F(BrokerTest, IdempotencyClaimRunsAfterScriptFlush) {
  cmd(Command("SCRIPT", "FLUSH"));
  auto r = rt.run(broker->idemp_claim("k2", "id-a", 10));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->state, IdempClaim::State::claimed);
}

TEST_F(BrokerTest, MoveDueMovesLowestScoresFirstUpToLimit) {
  for (int i = 1; i <= 5; ++i) cmd(Command("ZADD", "nesko:delayed:q", i * 100, "m" + std::to_string(i)));
  cmd(Command("ZADD", "nesko:delayed:q", 10000, "later"));
  // Scores 100 to 500 and one at 10000; with now 500 and limit 3 the three lowest move into the
  // stream as field e, in score order.
  auto moved = rt.run(broker->move_due("q", 500, 3));
  ASSERT_TRUE(moved.ok()) << moved.error().display();
  EXPECT_EQ(*moved, 3);
  Reply stream = cmd(Command("XRANGE", "nesko:q:q", "-", "+"));
  ASSERT_EQ(stream.size(), 3u);
  EXPECT_EQ(stream[0][1][0].text(), "e");
  EXPECT_EQ(stream[0][1][1].text(), "m1");
  EXPECT_EQ(stream[2][1][1].text(), "m3");
  // A member whose score equals now is due.
  EXPECT_EQ(*rt.run(broker->move_due("q", 500, 10)), 2);
  EXPECT_EQ(cmd(Command("ZCARD", "nesko:delayed:q")).integer(), 1);
}

// One scenario walks three entries through fetch, pending inspection, peek, a claim by another
// consumer, group info and trimming; each step depends on the state the one before left.
TEST_F(BrokerTest, FetchPendingPeekClaimAndTrim) {
  ASSERT_TRUE(rt.run(broker->create_groups({"q"})).ok());
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(std::string(cmd(Command("XADD", "nesko:q:q", "*", "e", "env" + std::to_string(i))).text()));

  redis::Config fast;
  redis::Connection fetch(rt.executor(), *redis::parse_url(server.url()), fast);
  // A count of 2 out of three entries gives one batch for the one stream with the two oldest, now
  // pending under host:1.
  auto batches = rt.run(fetch_read(fetch, "host:1", {"q"}, 10, 2));
  ASSERT_TRUE(batches.ok()) << batches.error().display();
  ASSERT_EQ(batches->size(), 1u);
  EXPECT_EQ((*batches)[0].key, "nesko:q:q");
  ASSERT_EQ((*batches)[0].entries.size(), 2u);
  EXPECT_EQ(*(*batches)[0].entries[1].field("e"), "env1");

  auto oldest = rt.run(broker->oldest_pending("q"));
  EXPECT_EQ(oldest->value_or(""), ids[0]);
  auto page = rt.run(broker->pending_page("q", 0, "-", 10));
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].consumer, "host:1");
  EXPECT_EQ((*page)[0].deliveries, 1u);
  // A start of ( plus an id is exclusive, so the page after ids[0] holds only ids[1].
  auto after = rt.run(broker->pending_page("q", 0, "(" + ids[0], 10));
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].id, ids[1]);

  // ids[1] is deleted while still pending, so peek finds nothing for it while ids[0] is still
  // readable.
  cmd(Command("XDEL", "nesko:q:q", ids[1]));
  auto peek = rt.run(broker->peek_entries("q", {ids[0], ids[1]}));
  ASSERT_TRUE(peek.ok());
  EXPECT_TRUE((*peek)[0].has_value());
  EXPECT_FALSE((*peek)[1].has_value());

  Broker other(*conn, "host:2");
  // host:2 claims with an idle minimum of 0: the live entry moves to it with its fields, the
  // deleted one yields nothing.
  auto claimed = rt.run(other.claim_entries("q", 0, {ids[0], ids[1]}));
  ASSERT_TRUE(claimed.ok()) << claimed.error().display();
  ASSERT_TRUE((*claimed)[0].has_value());
  EXPECT_EQ(*(*claimed)[0]->field("e"), "env0");
  EXPECT_FALSE((*claimed)[1].has_value());  // deleted entry: nothing claimed
  // A high idle minimum claims nothing, and is not an error.
  auto none = rt.run(broker->claim_entries("q", 3600000, {ids[0]}));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE((*none)[0].has_value());

  auto consumers = rt.run(broker->list_consumers("q"));
  ASSERT_TRUE(consumers.ok());
  // host:1 and host:2 both appear, host:2 from its claim.
  EXPECT_EQ(consumers->size(), 2u);
  auto groups = rt.run(broker->group_info("q"));
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].name, "nesko");
  EXPECT_EQ((*groups)[0].last_delivered_id, ids[1]);
  // last_delivered_id is ids[1], the newest fetched; the oldest undelivered after it is ids[2],
  // which was never read.
  auto undelivered = rt.run(broker->oldest_undelivered("q", (*groups)[0].last_delivered_id));
  EXPECT_EQ(undelivered->value_or(""), ids[2]);
  // Deleting host:2 reports 1, the one entry it held pending.
  EXPECT_EQ(rt.run(broker->delete_consumer("q", "host:2")).value(), 1);

  // MINID equal to the first id removes nothing.
  EXPECT_TRUE(rt.run(broker->trim("q", ids[0])).ok());
  EXPECT_EQ(cmd(Command("XLEN", "nesko:q:q")).integer(), 2);
  // Trimming to ids[2] drops ids[0]; ids[1] was deleted earlier, so one entry remains.
  EXPECT_TRUE(rt.run(broker->trim("q", ids[2])).ok());
  EXPECT_EQ(cmd(Command("XLEN", "nesko:q:q")).integer(), 1);
}

TEST_F(BrokerTest, FetchWithNothingWaitingIsEmpty) {
  ASSERT_TRUE(rt.run(broker->create_groups({"q", "r"})).ok());
  // With groups but no entries the read gives an empty list, not an error; a queue with no stream
  // or group fails with code NOGROUP.
  auto batches = rt.run(fetch_read(*conn, "host:1", {"q", "r"}, 10, 16));
  ASSERT_TRUE(batches.ok()) << batches.error().display();
  EXPECT_TRUE(batches->empty());
  auto nogroup = rt.run(fetch_read(*conn, "host:1", {"missing"}, 10, 16));
  ASSERT_FALSE(nogroup.ok());
  EXPECT_EQ(nogroup.error().code(), "NOGROUP");
}

TEST_F(BrokerTest, TimeAndClusterProbe) {
  auto t = rt.run(broker->redis_time());
  ASSERT_TRUE(t.ok());
  // The first element of TIME is the seconds field as text, and it must exceed a fixed lower
  // bound.
  EXPECT_GT(std::stoll(t->first), 1600000000);
  auto info = rt.run(broker->cluster_probe());
  ASSERT_TRUE(info.ok());
  // The test server runs without cluster mode, which cluster_enabled reads from the probe text.
  EXPECT_FALSE(cluster_enabled(*info));
}

// A fetch connection under the worker's limits reads a full batch of
// envelopes at the size limit whole, and cuts only what a hostile writer
// can add: a value far over the limit, or an entry of twenty thousand
// fields. The connection stays in step for the next command.
TEST_F(BrokerTest, FetchLimitsKeepEveryValidBatchWholeAndCutHostileEntries) {
  constexpr std::uint64_t kMaxEnvelope = 10'000;
  redis::Config config;
  // The limits are sized from the largest envelope and the batch count, 10 000 bytes and 4 here,
  // and apply to this connection only.
  config.read_limits = fetch_read_limits(kMaxEnvelope, 4);
  auto ep = redis::parse_url(server.url());
  ASSERT_TRUE(ep.ok());
  redis::Connection fetch(rt.executor(), *ep, config);
  ASSERT_TRUE(rt.run(broker->create_groups({"h"})).ok());
  // Reads up to four new entries of nesko:q:h as consumer c and returns the entries of its single
  // batch, or none.
  auto read = [&] {
    auto r = rt.run(fetch.command(
        Command("XREADGROUP", "GROUP", "nesko", "c", "COUNT", "4", "STREAMS", "nesko:q:h", ">")));
    EXPECT_TRUE(r.ok()) << r.error().display();
    auto batches = read_xreadgroup(r.ok() ? std::move(r).value() : Reply());
    EXPECT_TRUE(batches.ok());
    return batches.ok() && batches->size() == 1 ? std::move((*batches)[0].entries)
                                                 : std::vector<StreamEntry>();
  };

  // Four entries each exactly at the limit must all come back uncut.
  const std::string at_limit(kMaxEnvelope, 'e');
  for (int i = 0; i < 4; ++i) cmd(Command("XADD", "nesko:q:h", "*", "e", at_limit));
  auto whole = read();
  ASSERT_EQ(whole.size(), 4u);
  for (auto& entry : whole) {
    EntryText text = take_entry_text(entry);
    EXPECT_FALSE(text.cut);
    EXPECT_EQ(text.text, at_limit);
  }

  // Next come three entries: a 300 000-byte value, an entry with 20 000 extra fields, and a plain
  // one after both.
  const std::string huge(300'000, 'h');
  cmd(Command("XADD", "nesko:q:h", "*", "e", huge));
  Command wide("XADD", "nesko:q:h", "*", "e", "{}");
  for (int i = 0; i < 20'000; ++i) wide.arg("f" + std::to_string(i)).arg("v");
  cmd(wide);
  cmd(Command("XADD", "nesko:q:h", "*", "e", "{}"));
  auto hostile = read();
  ASSERT_EQ(hostile.size(), 3u);
  EntryText big = take_entry_text(hostile[0]);
  EXPECT_TRUE(big.cut);
  EXPECT_EQ(big.size, huge.size());
  // A cut value reports its full size and keeps only its first kKeptHead bytes.
  EXPECT_EQ(big.text, huge.substr(0, redis::ReplyReader::kKeptHead));
  EntryText many = take_entry_text(hostile[1]);
  EXPECT_TRUE(many.cut);
  EXPECT_EQ(many.text, "{}");
  // The wide entry's field list is cut after its e value, which is whole, yet the entry is still
  // marked cut.
  EXPECT_LT(hostile[1].fields.size(), 20'000u);
  EntryText after = take_entry_text(hostile[2]);
  EXPECT_FALSE(after.cut);
  EXPECT_EQ(after.text, "{}");
  // PONG shows the reader skipped the rest of the cut replies and the next reply lines up with its
  // command.
  auto ping = rt.run(fetch.command(Command("PING")));
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(ping->text(), "PONG");
}

TEST(Replies, TakeEntryTextGivesWholeTextsAndTheHeadsOfCutOnes) {
  // Builds an entry from alternating field names and values; cut_list marks the list as cut with a
  // declared length two above what it holds.
  auto entry = [](std::vector<Reply> fields, bool cut_list) {
    const std::size_t n = fields.size();
    Reply list = cut_list ? Reply::make_cut_array(std::move(fields), n + 2)
                          : Reply::make_array(std::move(fields));
    auto e = read_entry(Reply::make_array({Reply::make_string("1-1"), std::move(list)}));
    EXPECT_TRUE(e.ok());
    return e.ok() ? std::move(e).value() : StreamEntry();
  };
  auto s = [](std::string t) { return Reply::make_string(std::move(t)); };
  struct Case {
    const char* name;
    StreamEntry entry;
    std::optional<std::string> text;
    bool cut;
    std::uint64_t size;
  };
  // text is the e value when it is UTF-8, else nullopt; size is the value's full length and is
  // checked only when cut. A list cut before e's value arrives gives an empty text and size 0,
  // unlike the nullopt of a whole entry without e.
  Case cases[] = {
      {"whole", entry({s("x"), s("1"), s("e"), s("{}")}, false), "{}", false, 2},
      {"not UTF-8", entry({s("e"), s("\xff")}, false), std::nullopt, false, 1},
      {"no e", entry({s("x"), s("1")}, false), std::nullopt, false, 0},
      {"e cut", entry({s("e"), Reply::make_cut_string("{\"id", 9000)}, false), "{\"id", true, 9000},
      {"head ends inside a character",
       entry({s("e"), Reply::make_cut_string("ab\xc3", 9000)}, false), "ab", true, 9000},
      {"fields cut after e", entry({s("e"), s("{}")}, true), "{}", true, 2},
      {"fields cut before e", entry({s("x"), s("1")}, true), "", true, 0},
      {"fields cut between a name and its value", entry({s("x"), s("1"), s("e")}, true), "", true, 0},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EntryText got = take_entry_text(tc.entry);
    EXPECT_EQ(got.text, tc.text);
    EXPECT_EQ(got.cut, tc.cut);
    if (tc.cut) {
      EXPECT_EQ(got.size, tc.size);
    }
  }
}

TEST(ClusterEnabled, ReadsTheInfoLine) {
  // Spaces around the colon are allowed, but the value must be exactly 1, so 10 is false.
  EXPECT_TRUE(cluster_enabled("# Cluster\r\ncluster_enabled:1\r\n"));
  EXPECT_TRUE(cluster_enabled("cluster_enabled : 1"));
  EXPECT_FALSE(cluster_enabled("# Cluster\r\ncluster_enabled:0\r\n"));
  EXPECT_FALSE(cluster_enabled("cluster_enabled:10"));
  EXPECT_FALSE(cluster_enabled(""));
}

TEST(Replies, XreadgroupShapes) {
  // A nil reply, as when no stream has entries, reads as no batches.
  EXPECT_TRUE(read_xreadgroup(Reply())->empty());
  // A nil in place of the field list, as for an entry deleted while pending, gives an entry with
  // no fields.
  Reply entry = Reply::make_array({Reply::make_string("1-0"), Reply()});  // deleted entry
  Reply stream = Reply::make_array({Reply::make_string("nesko:q:a"), Reply::make_array({entry})});
  auto r = read_xreadgroup(Reply::make_array({stream}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].entries[0].id, "1-0");
  EXPECT_TRUE((*r)[0].entries[0].fields.empty());
  // A non-array reply and a field list with a name but no value are both errors.
  EXPECT_FALSE(read_xreadgroup(Reply::make_integer(3)).ok());
  EXPECT_FALSE(read_entry(Reply::make_array({Reply::make_string("1-0"),
                                             Reply::make_array({Reply::make_string("e")})}))
                   .ok());
}

}  // namespace
}  // namespace nesko::broker
