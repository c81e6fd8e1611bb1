// Crash recovery and the consumer reaper: the decisions as plain functions,
// the loop against a real redis-server.
#include "loops/recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include "harness.h"
#include "support/log_capture.h"

namespace nesko::loops {
namespace {

namespace asio = boost::asio;
using redis::Command;
using redis::Reply;
using namespace std::chrono_literals;
using testing::Background;
using testing::Harness;
using testing::HarnessOptions;
using testing::LogCapture;
using testing::LogTap;

// All bits set, the largest uint64_t; the cases use it to show that derived values saturate rather
// than wrap.
constexpr std::uint64_t kMax = ~std::uint64_t{0};

// The cases expect milliseconds as seconds times 1000, a tick of half the visibility timeout, and
// a Redis timeout with a floor of 2000 ms (1 s gives 2000, 5 s gives 5000). They also expect a
// stale age equal to the larger of 600000 ms and four visibility timeouts: 300 s gives 1200000,
// and 150 s gives exactly 600000.
TEST(RecoverySettings, DerivedFromTheOptions) {
  struct Case {
    std::uint64_t visibility_s, redis_timeout_s;
    std::uint64_t v, tick, r, stale;
  };
  // The last row feeds kMax to both inputs. Visibility, Redis timeout and stale age stay kMax
  // instead of overflowing on the multiplication, while the tick stops at 1<<40 ms.
  const Case cases[] = {
      {60, 5, 60000, 30000, 5000, 600000},
      {1, 5, 1000, 500, 5000, 600000},
      {300, 1, 300000, 150000, 2000, 1200000},
      {150, 2, 150000, 75000, 2000, 600000},
      {kMax, kMax, kMax, std::uint64_t{1} << 40, kMax, kMax},
  };
  for (const Case& c : cases) {
    cli::Args a;
    a.visibility_timeout = c.visibility_s;
    a.redis_timeout = c.redis_timeout_s;
    RecoverySettings s = recovery_settings(a);
    EXPECT_EQ(s.visibility_ms, c.v) << c.visibility_s;
    EXPECT_EQ(static_cast<std::uint64_t>(s.tick.count()), c.tick) << c.visibility_s;
    EXPECT_EQ(s.redis_timeout_ms, c.r) << c.redis_timeout_s;
    EXPECT_EQ(s.stale_ms, c.stale) << c.visibility_s;
  }
}

// The reaper is due on tick 0 and on every multiple of 20 after it. The page size follows its
// argument, clamped to 1..128, so 0 still reads one entry and kMax is cut to 128.
TEST(RecoveryDecisions, ReaperTicksAndPageSizes) {
  for (std::uint64_t t : {0, 20, 40, 400}) EXPECT_TRUE(reaper_due(t)) << t;
  for (std::uint64_t t : {1, 19, 21, 39}) EXPECT_FALSE(reaper_due(t)) << t;
  const std::pair<std::uint64_t, std::uint64_t> sizes[] = {{0, 1},     {1, 1},     {5, 5},
                                                           {128, 128}, {129, 128}, {kMax, 128}};
  for (auto [free, want] : sizes) EXPECT_EQ(recovery_page_size(free), want) << free;
}

// A page as long as the requested size may have more behind it, so the next cursor is "(" plus its
// last id, an exclusive range start for Redis. A shorter page, including an empty one, ends the
// scan with nullopt. Only the ids of these entries matter here.
TEST(RecoveryDecisions, AFullPageIsFollowedStrictlyAfterItsLastId) {
  auto page = [](std::initializer_list<const char*> ids) {
    std::vector<broker::PendingEntry> p;
    for (const char* id : ids) p.push_back(broker::PendingEntry{id, "c", 0, 1});
    return p;
  };
  EXPECT_EQ(next_page_cursor(page({"1-0", "2-5"}), 2), "(2-5");
  EXPECT_EQ(next_page_cursor(page({"1-0"}), 2), std::nullopt);
  EXPECT_EQ(next_page_cursor(page({}), 1), std::nullopt);
}

// Builds a parsed envelope with a 32-character id and the given timeout and retry count, for the
// decision functions that take an envelope pointer.
envelope::Envelope envelope_with(std::uint64_t timeout_ms, std::uint32_t max_retries) {
  envelope::Envelope e;
  e.id = std::string(32, 'a');
  e.task = "t";
  e.timeout_ms = timeout_ms;
  e.max_retries = max_retries;
  return e;
}

// The cases fit a required idle time equal to the larger of the visibility timeout and the task
// timeout plus 2000 ms plus the Redis timeout. For example, 120000 + 2000 + 5000 = 127000 beats
// 60000, while 1000 + 2000 + 5000 = 8000 loses to it. A kMax timeout saturates, so such an entry
// is never idle long enough; with no envelope, the visibility timeout alone applies.
TEST(RecoveryDecisions, RequiredIdleLeavesLongTasksAlone) {
  RecoverySettings s;
  s.visibility_ms = 60000;
  s.redis_timeout_ms = 5000;
  const auto long_task = envelope_with(120000, 3);
  const auto short_task = envelope_with(1000, 3);
  const auto endless = envelope_with(kMax, 3);
  EXPECT_EQ(required_idle_ms(s, &long_task), 127000u);
  EXPECT_EQ(required_idle_ms(s, &short_task), 60000u);
  EXPECT_EQ(required_idle_ms(s, &endless), kMax);
  EXPECT_EQ(required_idle_ms(s, nullptr), 60000u);
}

// The limit is max_retries + 1, but never below 3, so 0, 1 and 2 all give 3. The result is 64-bit,
// so the largest uint32_t gives 4294967296 instead of wrapping to 0. No envelope gives the floor
// of 3.
TEST(RecoveryDecisions, RedeliveryLimit) {
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {
      {0, 3}, {1, 3}, {2, 3}, {3, 4}, {10, 11}, {4294967295u, 4294967296u}};
  for (auto [max_retries, limit] : cases) {
    const auto env = envelope_with(1000, max_retries);
    EXPECT_EQ(redelivery_limit(&env), limit) << max_retries;
  }
  EXPECT_EQ(redelivery_limit(nullptr), 3u);
}

// A consumer is reapable only with no pending entries, an idle time of at least the stale age
// (600000 qualifies, 599999 does not), and a name other than this process's own. The name match is
// exact: "self:10" is not protected by "self:1".
TEST(RecoveryDecisions, ReapableConsumers) {
  struct Case {
    const char* name;
    std::uint64_t pending, idle;
    bool want;
  };
  const Case cases[] = {{"old:1", 0, 600000, true},
                        {"old:1", 0, 599999, false},
                        {"old:1", 1, 900000, false},
                        {"self:1", 0, 900000, false},
                        {"self:10", 0, 900000, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(reapable(broker::ConsumerInfo{c.name, c.pending, c.idle}, 600000, "self:1"), c.want)
        << c.name << " " << c.pending << " " << c.idle;
  }
}

// A coroutine that finishes at once, returned by the recorder's dead-letter callback so the
// recovery code has something to await.
asio::awaitable<void> done() { co_return; }

// Where claimed entries went, in order.
struct Recorder {
  // e holds the entry's e field text, or nullopt when it was handed on as absent; cut is copied
  // from the EntryText.
  struct Spawned {
    std::string queue, id;
    std::optional<std::string> e;
    bool cut = false;
  };
  struct Dead {
    std::string queue, id, payload;
  };
  // The callbacks and the *_ids readers all take this lock, so the lists can be read while a tick
  // started with rt.start is still running.
  std::mutex mu;
  std::vector<Spawned> spawned;
  std::vector<Dead> dead;

  // The callbacks capture this recorder by pointer, so it must outlive every use of the returned
  // handoff.
  Handoff handoff() {
    Handoff h;
    h.spawn = [this](std::string q, std::string id, broker::EntryText e) {
      std::lock_guard lock(mu);
      spawned.push_back({std::move(q), std::move(id), std::move(e.text), e.cut});
    };
    // Records the dead letter and returns an already finished awaitable, so nothing is written to
    // a dead-letter stream.
    h.dead_letter = [this](std::string q, std::string id, std::string payload) {
      {
        std::lock_guard lock(mu);
        dead.push_back({std::move(q), std::move(id), std::move(payload)});
      }
      return done();
    };
    return h;
  }
  // Copies the ids under the lock, in the order the spawn callback ran.
  std::vector<std::string> spawned_ids() {
    std::lock_guard lock(mu);
    std::vector<std::string> ids;
    for (const auto& s : spawned) ids.push_back(s.id);
    return ids;
  }
  std::vector<std::string> dead_ids() {
    std::lock_guard lock(mu);
    std::vector<std::string> ids;
    for (const auto& d : dead) ids.push_back(d.id);
    return ids;
  }
};

// The JSON counterpart of envelope_with, as the text would sit in a stream entry, with an id of 32
// 'b' characters.
std::string envelope_text(std::uint64_t timeout_ms, std::uint32_t max_retries) {
  return "{\"id\":\"" + std::string(32, 'b') +
         "\",\"task\":\"t\",\"timeout_ms\":" + std::to_string(timeout_ms) +
         ",\"max_retries\":" + std::to_string(max_retries) + "}";
}

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(h.error(), ""); }

  // Writes the visibility timeout into the harness arguments before deriving, so the settings also
  // pick up whatever a test set earlier, such as the Redis timeout or the envelope size limit.
  RecoverySettings settings(std::uint64_t visibility_s) {
    h.args.visibility_timeout = visibility_s;
    return recovery_settings(h.args);
  }
  // Runs one recovery page over queue "q" from the cursor and returns the next cursor, or nullopt
  // when the scan is done; claimed entries land in rec.
  std::optional<std::string> page(const RecoverySettings& s, const std::string& cursor,
                                  std::uint64_t size) {
    return h.rt.run(recover_page(*h.ctx, s, "q", cursor, size, rec.handoff()));
  }
  // Owner and delivery count of a pending entry; ("", 0) when not pending.
  std::pair<std::string, std::int64_t> owner(const std::string& id) {
    // With start and end both set to the id and a count of 1, at most this entry is listed.
    // Element 1 of a row is the consumer and element 3 is the delivery count.
    Reply r = h.cmd(Command("XPENDING", "nesko:q:q", "nesko", id, id, 1));
    if (r.size() == 0) return {"", 0};
    return {std::string(r[0][1].text()), r[0][3].integer()};
  }

  Harness h;
  Recorder rec;
};

TEST_F(RecoveryTest, EntriesOfADeadConsumerAreClaimedOnceIdlePastTheVisibilityTimeout) {
  auto ids = h.deliver("q", "dead:1", {"stale", "fresh"});
  // Only "stale" is made idle for 1500 ms, past the 1000 ms that a 1 s visibility timeout needs;
  // "fresh" stays under it and keeps its owner.
  h.make_pending("q", "dead:1", ids[0], 1500, 1);
  const std::size_t mark = LogTap::get().mark();
  EXPECT_EQ(page(settings(1), "-", 10), std::nullopt);
  ASSERT_EQ(rec.spawned.size(), 1u);
  EXPECT_EQ(rec.spawned[0].queue, "q");
  EXPECT_EQ(rec.spawned[0].id, ids[0]);
  EXPECT_EQ(rec.spawned[0].e, "stale");
  // Claiming moves the entry to this process's consumer and counts a delivery, from 1 to 2, while
  // the log line reports the count seen before the claim.
  EXPECT_EQ(owner(ids[0]), std::make_pair(std::string("self:1"), std::int64_t{2}));
  EXPECT_EQ(owner(ids[1]).first, "dead:1");
  auto infos = testing::matching(LogTap::get().since(mark), "INFO",
                                 "claimed pending entry; re-executing");
  ASSERT_EQ(infos.size(), 1u);
  const std::string head = "claimed pending entry; re-executing queue=q entry=" + ids[0] + " idle=";
  ASSERT_TRUE(infos[0].message.starts_with(head)) << infos[0].message;
  // The logged idle time is at least what make_pending set.
  EXPECT_GE(std::stoull(infos[0].message.substr(head.size())), 1500u) << infos[0].message;
  EXPECT_TRUE(infos[0].message.ends_with(" delivery_count=1")) << infos[0].message;
}

TEST_F(RecoveryTest, AnEFieldThatIsMissingOrNotUtf8IsHandedOnAsAbsent) {
  std::vector<std::string> ids;
  // Two entries carry an e field that is not UTF-8, and two carry no e field, only x.
  for (const char* field : {"e", "x"}) {
    for (const char* value : {"\xff\xfe", "\xff"}) {
      ids.emplace_back(h.cmd(Command("XADD", "nesko:q:q", "*", field, value)).text());
    }
  }
  h.cmd(Command("XREADGROUP", "GROUP", "nesko", "dead:1", "STREAMS", "nesko:q:q", ">"));
  for (std::size_t i = 0; i < ids.size(); ++i)
    h.make_pending("q", "dead:1", ids[i], 2000, i % 2 == 0 ? 1 : 4);
  EXPECT_EQ(page(settings(1), "-", 10), std::nullopt);
  ASSERT_EQ(rec.spawned_ids(), (std::vector<std::string>{ids[0], ids[2]}));
  EXPECT_EQ(rec.spawned[0].e, std::nullopt);
  EXPECT_EQ(rec.spawned[1].e, std::nullopt);
  ASSERT_EQ(rec.dead_ids(), (std::vector<std::string>{ids[1], ids[3]}));
  EXPECT_EQ(rec.dead[0].payload, "\xff");  // the bytes as they are: nothing is lost
  // ids[3] has no e field, so its dead letter carries an empty payload.
  EXPECT_EQ(rec.dead[1].payload, "");
}

TEST_F(RecoveryTest, AnEnvelopeWithALongTimeoutNeedsItsOwnIdleTime) {
  // V 60 s, R 5 s: a 120 s task needs 127 s of idle time.
  h.args.redis_timeout = 5;
  struct Case {
    std::uint64_t timeout_ms, idle_ms;
    bool claimed;
  };
  // 70000 ms is under the 127000 ms that the 120 s task asks for, and 127500 passes it. The short
  // task only needs the 60000 ms visibility timeout.
  const Case cases[] = {{120000, 70000, false}, {120000, 127500, true}, {1000, 70000, true}};
  std::vector<std::string> payloads;
  for (const Case& c : cases) payloads.push_back(envelope_text(c.timeout_ms, 3));
  auto ids = h.deliver("q", "dead:1", payloads);
  for (std::size_t i = 0; i < ids.size(); ++i)
    h.make_pending("q", "dead:1", ids[i], cases[i].idle_ms, 1);
  // One page of ten covers all three entries, so no cursor comes back.
  EXPECT_EQ(page(settings(60), "-", 10), std::nullopt);
  std::vector<std::string> want;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (cases[i].claimed) want.push_back(ids[i]);
    EXPECT_EQ(owner(ids[i]).first, cases[i].claimed ? "self:1" : "dead:1") << i;
  }
  EXPECT_EQ(rec.spawned_ids(), want);
}

TEST_F(RecoveryTest, AnOversizedEnvelopeIsNotReadForItsTimeout) {
  // Over --max-envelope-bytes the envelope is not parsed, so its long
  // timeout does not hold it back: the visibility timeout alone applies.
  const std::string text = envelope_text(120000, 3);
  // One byte under the envelope's length is enough to keep it from being parsed, so 70000 ms of
  // idle time passes the 60000 ms visibility timeout even though the envelope's own timeout would
  // ask for more.
  h.args.max_envelope_bytes = text.size() - 1;
  auto ids = h.deliver("q", "dead:1", {text});
  h.make_pending("q", "dead:1", ids[0], 70000, 1);
  EXPECT_EQ(page(settings(60), "-", 10), std::nullopt);
  EXPECT_EQ(rec.spawned_ids(), std::vector<std::string>{ids[0]});
}

TEST_F(RecoveryTest, AnOversizedEntryIsDeadLetteredWithItsHeadOnly) {
  // As on the fetch path: a dead letter does not carry a second copy of an
  // entry nobody may parse; UTF-8 text is cut at a character boundary.
  const std::string text = "\xc3\xa9" + std::string(9000, 'x');
  const std::string bytes = std::string(9000, '\xff');
  h.args.max_envelope_bytes = 5000;
  auto ids = h.deliver("q", "dead:1", {text, bytes});
  // Four deliveries exceed the limit of 3, so both entries go to the dead-letter handoff and
  // neither is run.
  for (const auto& id : ids) h.make_pending("q", "dead:1", id, 70000, 4);
  EXPECT_EQ(page(settings(60), "-", 10), std::nullopt);
  ASSERT_EQ(rec.dead_ids(), ids);
  EXPECT_EQ(rec.dead[0].payload, text.substr(0, 4096));
  EXPECT_EQ(rec.dead[1].payload, bytes.substr(0, 4096));
}

TEST_F(RecoveryTest, EntriesOverTheRedeliveryLimitAreDeadLettered) {
  struct Case {
    std::string payload;
    std::uint64_t deliveries;
    bool dead;
  };
  // Rows come in pairs on each side of a limit: max_retries 0 and unparsable text both give 3, and
  // max_retries 5 gives 6. A count equal to the limit is still run; one above it is dead-lettered.
  const Case cases[] = {
      {envelope_text(1000, 0), 3, false},
      {envelope_text(1000, 0), 4, true},
      {"not json", 3, false},
      {"not json", 4, true},
      {envelope_text(1000, 5), 6, false},
      {envelope_text(1000, 5), 7, true},
  };
  std::vector<std::string> payloads;
  for (const Case& c : cases) payloads.push_back(c.payload);
  auto ids = h.deliver("q", "dead:1", payloads);
  // Idle past what a 1 s task needs (1000 + 2000 + R 5000).
  for (std::size_t i = 0; i < ids.size(); ++i)
    h.make_pending("q", "dead:1", ids[i], 10000, cases[i].deliveries);
  const std::size_t mark = LogTap::get().mark();
  EXPECT_EQ(page(settings(1), "-", 10), std::nullopt);
  std::vector<std::string> want_spawned, want_dead;
  for (std::size_t i = 0; i < ids.size(); ++i)
    (cases[i].dead ? want_dead : want_spawned).push_back(ids[i]);
  EXPECT_EQ(rec.spawned_ids(), want_spawned);
  ASSERT_EQ(rec.dead_ids(), want_dead);
  EXPECT_EQ(rec.dead[0].payload, cases[1].payload);
  // "not json" comes second because dead letters follow the stream order of the rows.
  EXPECT_EQ(rec.dead[1].payload, "not json");
  auto warns =
      testing::matching(LogTap::get().since(mark), "WARN", "redelivery limit exceeded -> DLQ");
  // There is one warning per dead-lettered row (ids[1], ids[3] and ids[5]), each naming the count
  // and the limit it exceeded.
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(warns[0].message, "redelivery limit exceeded -> DLQ queue=q entry=" + ids[1] +
                                  " delivery_count=4 limit=3");
  EXPECT_EQ(warns[2].message, "redelivery limit exceeded -> DLQ queue=q entry=" + ids[5] +
                                  " delivery_count=7 limit=6");
}

TEST_F(RecoveryTest, EntriesRunningHereOrGoneAreLeftAlone) {
  auto ids = h.deliver("q", "dead:1", {"running", "deleted", "idle"});
  for (const auto& id : ids) h.make_pending("q", "dead:1", id, 5000, 1);
  // An entry in this process's in-flight set is not claimed even when idle long enough. The insert
  // is undone at the end of the test.
  ASSERT_TRUE(h.ctx->inflight.insert("q", ids[0]));
  // Deleting the stream entry leaves its pending record, so recovery meets an id with no entry
  // behind it.
  h.cmd(Command("XDEL", "nesko:q:q", ids[1]));
  EXPECT_EQ(page(settings(1), "-", 10), std::nullopt);
  EXPECT_EQ(rec.spawned_ids(), std::vector<std::string>{ids[2]});
  EXPECT_EQ(owner(ids[0]).first, "dead:1");
  EXPECT_EQ(owner(ids[1]).first, "");  // Redis drops a deleted entry from the list when claimed
  h.ctx->inflight.remove("q", ids[0]);
}

// With pages of two and five entries, the cursor moves past ids[1], then past ids[3]. The third
// page holds one entry, fewer than asked, so it ends the scan.
TEST_F(RecoveryTest, PagesFollowEachOtherWithinATick) {
  std::vector<std::string> payloads(5, "x");
  auto ids = h.deliver("q", "dead:1", payloads);
  for (const auto& id : ids) h.make_pending("q", "dead:1", id, 2000, 1);
  const RecoverySettings s = settings(1);
  EXPECT_EQ(page(s, "-", 2), "(" + ids[1]);
  EXPECT_EQ(page(s, "(" + ids[1], 2), "(" + ids[3]);
  EXPECT_EQ(page(s, "(" + ids[3], 2), std::nullopt);
  EXPECT_EQ(rec.spawned_ids(), ids);
}

TEST(Recovery, ATickTakesAsManyPagesAsTheQueuesNeed) {
  HarnessOptions options = testing::with_queues({"a", "b"});
  options.io_concurrency = 2;  // pages of two
  Harness h(options);
  ASSERT_EQ(h.error(), "");
  std::vector<std::string> want;
  for (const char* q : {"a", "b"}) {
    // Queue a gets five entries, so three pages; b gets two, so one full page and then an empty
    // one. The ids are sorted before comparing because the order across queues is not checked.
    auto ids = h.deliver(q, "dead:1", std::vector<std::string>(q[0] == 'a' ? 5 : 2, "x"));
    for (const auto& id : ids) h.make_pending(q, "dead:1", id, 2000, 1);
    want.insert(want.end(), ids.begin(), ids.end());
  }
  h.args.visibility_timeout = 1;
  Recorder rec;
  Recovery recovery(*h.ctx, recovery_settings(h.args), rec.handoff());
  h.rt.run(recovery.tick());
  // ticks() counts the ticks that ran.
  EXPECT_EQ(recovery.ticks(), 1u);
  auto got = rec.spawned_ids();
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(Recovery, ATickWaitsForAFreeIoPermit) {
  HarnessOptions options;
  options.io_concurrency = 1;
  Harness h(options);
  ASSERT_EQ(h.error(), "");
  auto ids = h.deliver("q", "dead:1", {"x"});
  h.make_pending("q", "dead:1", ids[0], 2000, 1);
  h.args.visibility_timeout = 1;
  // The test takes the only I/O permit before the tick starts.
  h.rt.run(h.ctx->io_admission.acquire());
  Recorder rec;
  Recovery recovery(*h.ctx, recovery_settings(h.args), rec.handoff());
  auto tick = h.rt.start(recovery.tick());
  // While the permit is held, the tick cannot read a page: after 300 ms it is still waiting and
  // nothing was spawned.
  EXPECT_EQ(tick.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(rec.spawned_ids().empty());
  // Releasing the permit lets the tick finish and claim the entry.
  h.ctx->io_admission.release();
  ASSERT_EQ(tick.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(rec.spawned_ids(), ids);
}

TEST_F(RecoveryTest, AfterShutdownTicksDoNothing) {
  auto ids = h.deliver("q", "dead:1", {"x"});
  h.make_pending("q", "dead:1", ids[0], 2000, 1);
  h.args.visibility_timeout = 1;
  Recovery recovery(*h.ctx, recovery_settings(h.args), rec.handoff());
  // Shutdown is requested before the first tick, so the tick neither counts itself nor claims
  // anything, and the entry stays with dead:1.
  h.ctx->shutdown.request();
  h.rt.run(recovery.tick());
  EXPECT_EQ(recovery.ticks(), 0u);
  EXPECT_TRUE(rec.spawned_ids().empty());
  EXPECT_EQ(owner(ids[0]).first, "dead:1");
}

TEST(Recovery, ShutdownEndsTheWaitForCapacity) {
  HarnessOptions options;
  options.io_concurrency = 1;
  Harness h(options);
  ASSERT_EQ(h.error(), "");
  h.rt.run(h.ctx->io_admission.acquire());
  // With the only permit taken, wait_for_capacity waits. Shutdown ends the wait, and 0 comes back.
  auto waited = h.rt.start(wait_for_capacity(*h.ctx));
  h.ctx->shutdown.request();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waited.get(), 0u);
  // Gives the permit back once the wait has ended.
  h.ctx->io_admission.release();
}

TEST(Recovery, AFailingQueueEndsOnlyItsOwnWork) {
  Harness h(testing::with_queues({"gone", "q"}));
  ASSERT_EQ(h.error(), "");
  // The queue "gone" is configured, but its stream is deleted, so XPENDING on it fails. The tick
  // logs one warning for it and still claims the entry on q.
  h.cmd(Command("DEL", "nesko:q:gone"));
  auto ids = h.deliver("q", "dead:1", {"x"});
  h.make_pending("q", "dead:1", ids[0], 2000, 1);
  h.args.visibility_timeout = 1;
  Recorder rec;
  Recovery recovery(*h.ctx, recovery_settings(h.args), rec.handoff());
  const std::size_t mark = LogTap::get().mark();
  h.rt.run(recovery.tick());
  EXPECT_EQ(rec.spawned_ids(), ids);
  auto events = LogTap::get().since(mark);
  auto warns = testing::matching(events, "WARN", "XPENDING failed: ");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].message.ends_with(" queue=gone")) << warns[0].message;
  // The reaper ran on this first tick too, and could not list the gone queue.
  auto reaper =
      testing::matching(events, "WARN", "XINFO CONSUMERS failed, not reaping this tick: ");
  ASSERT_EQ(reaper.size(), 1u);
  EXPECT_TRUE(reaper[0].message.ends_with(" queue=gone")) << reaper[0].message;
}

// Lists a queue's consumers through the broker and returns their names sorted. A failed listing
// fails the expectation and yields an empty list.
std::vector<std::string> consumer_names(Harness& h, const std::string& queue = "q") {
  std::vector<std::string> names;
  auto list = h.rt.run(h.broker->list_consumers(queue));
  EXPECT_TRUE(list.ok());
  if (list.ok()) {
    for (const auto& c : *list) names.push_back(c.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(RecoveryTest, TheReaperDeletesIdleEmptyConsumersOnly) {
  for (const char* c : {"old:1", "self:1"})
    h.cmd(Command("XGROUP", "CREATECONSUMER", "nesko:q:q", "nesko", c));
  // old:1 and self:1 have nothing pending, while busy:1 gets one pending entry. After 100 ms all
  // three are idle past the 50 ms stale age, yet only old:1 is deleted: busy:1 holds an entry and
  // self:1 is this process's own consumer.
  h.deliver("q", "busy:1", {"x"});
  std::this_thread::sleep_for(100ms);
  const std::size_t mark = LogTap::get().mark();
  h.rt.run(reap_stale_consumers(*h.ctx, 50));
  EXPECT_EQ(consumer_names(h), (std::vector<std::string>{"busy:1", "self:1"}));
  auto infos =
      testing::matching(LogTap::get().since(mark), "INFO", "reaped stale stream consumer");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(infos[0].message.starts_with(
      "reaped stale stream consumer (no pending entries) queue=q consumer=old:1 idle_ms="))
      << infos[0].message;
}

TEST_F(RecoveryTest, AConsumerThatGainedEntriesSinceItWasListedIsKept) {
  auto ids = h.deliver("q", "busy:1", {"x"});
  // delete_consumer_if_empty checks again at delete time. Because busy:1 holds an entry, the call
  // yields -1 and the entry keeps its owner; the empty consumer is deleted and the call yields 0.
  auto held = h.rt.run(delete_consumer_if_empty(*h.conn, "q", "busy:1"));
  ASSERT_TRUE(held.ok()) << held.error().display();
  EXPECT_EQ(*held, -1);
  EXPECT_EQ(owner(ids[0]).first, "busy:1");
  h.cmd(Command("XGROUP", "CREATECONSUMER", "nesko:q:q", "nesko", "empty:1"));
  auto deleted = h.rt.run(delete_consumer_if_empty(*h.conn, "q", "empty:1"));
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, 0);
  EXPECT_EQ(consumer_names(h), std::vector<std::string>{"busy:1"});
}

TEST_F(RecoveryTest, TheReaperRunsOnTheFirstTickAndEveryTwentieth) {
  RecoverySettings s = settings(1);
  // A stale age of 0 makes any empty consumer other than self:1 reapable whenever the reaper runs,
  // so the consumer list shows which ticks ran it. old:1 goes on tick 0; old:2 survives ticks 1 to
  // 19 and goes on tick 20.
  s.stale_ms = 0;
  Recovery recovery(*h.ctx, s, rec.handoff());
  h.cmd(Command("XGROUP", "CREATECONSUMER", "nesko:q:q", "nesko", "old:1"));
  h.cmd(Command("XGROUP", "CREATECONSUMER", "nesko:q:q", "nesko", "self:1"));
  h.rt.run(recovery.tick());  // tick 0
  EXPECT_EQ(consumer_names(h), std::vector<std::string>{"self:1"});
  h.cmd(Command("XGROUP", "CREATECONSUMER", "nesko:q:q", "nesko", "old:2"));
  for (int t = 1; t < 20; ++t) h.rt.run(recovery.tick());
  EXPECT_EQ(consumer_names(h), (std::vector<std::string>{"old:2", "self:1"}));
  h.rt.run(recovery.tick());  // tick 20
  EXPECT_EQ(consumer_names(h), std::vector<std::string>{"self:1"});
}

TEST_F(RecoveryTest, TheLoopHandsEntriesToTheDispatchPipelineAtOnce) {
  // Ten minutes between ticks: only the first, immediate one can act.
  h.args.visibility_timeout = 600;
  auto ids = h.deliver("q", "dead:1", {"not an envelope", "also not"});
  h.make_pending("q", "dead:1", ids[0], 700000, 1);  // runs again, and fails its checks
  h.make_pending("q", "dead:1", ids[1], 700000, 4);  // over the limit
  // Background runs run_recovery on the harness executor until stop is called.
  Background loop(h.rt.executor(), run_recovery(*h.ctx));
  auto dlq = [&] { return h.cmd(Command("XRANGE", "nesko:dlq:q", "-", "+")); };
  // Both entries end up in the dlq stream: ids[0] after a re-run whose checks fail, ids[1]
  // straight from the redelivery limit.
  ASSERT_TRUE(testing::eventually([&] { return dlq().size() == 2; }));
  EXPECT_TRUE(loop.stop());
  std::map<std::string, std::pair<std::string, std::string>> by_payload;  // e -> reason, error
  const Reply records = dlq();
  for (const auto& e : records.elements()) {
    const Reply& f = e[1];
    // Each record holds three field-value pairs; the values at 1, 3 and 5 are the payload, the
    // reason and the error.
    ASSERT_EQ(f.size(), 6u);
    by_payload[std::string(f[1].text())] = {std::string(f[3].text()), std::string(f[5].text())};
  }
  // A redelivery-limit dead letter has an empty error; a payload that fails its checks is recorded
  // as malformed.
  EXPECT_EQ(by_payload["also not"], std::make_pair(std::string("redelivery_limit"), std::string()));
  EXPECT_EQ(by_payload["not an envelope"].first, "malformed");
  // Both were acknowledged through the completion flush.
  EXPECT_TRUE(testing::eventually(
      [&] { return owner(ids[0]).first.empty() && owner(ids[1]).first.empty(); }));
}

}  // namespace
}  // namespace nesko::loops
