// In-flight renewal against a real redis-server: only this consumer's
// in-flight entries that have been idle a while get their idle time reset,
// and an entry a peer took over is never taken back.
#include "loops/renewal.h"

#include <gtest/gtest.h>

#include <map>

#include "harness.h"

namespace nesko::loops {
namespace {

using redis::Command;
using redis::Reply;
using testing::Harness;

struct Pending {
  std::string owner;
  std::int64_t idle_ms = 0;
  std::int64_t deliveries = 0;
};

std::map<std::string, Pending> pending(Harness& h) {
  Reply r = h.cmd(Command("XPENDING", "nesko:q:q", "nesko", "-", "+", 100));
  std::map<std::string, Pending> out;
  for (std::size_t i = 0; i < r.size(); ++i) {
    out[std::string(r[i][0].text())] =
        Pending{std::string(r[i][1].text()), r[i][2].integer(), r[i][3].integer()};
  }
  return out;
}

TEST(RenewalSettings, AQuarterOfTheVisibilityTimeoutWithinBounds) {
  const std::pair<std::uint64_t, std::int64_t> cases[] = {{60, 15'000}, {1, 250}, {0, 250}, {2, 500},
                                                          {100'000, 3'600'000}};
  for (const auto& [visibility_s, want_ms] : cases) {
    cli::Args args;
    args.visibility_timeout = visibility_s;
    const RenewalSettings s = renewal_settings(args);
    EXPECT_EQ(s.tick.count(), want_ms) << visibility_s;
    EXPECT_EQ(s.min_idle_ms, static_cast<std::uint64_t>(want_ms)) << visibility_s;
    // Renewed before it can have been idle for half the visibility timeout
    // (two ticks), when that is above the floor.
    if (visibility_s >= 2 && visibility_s < 10'000) {
      EXPECT_LE(2 * want_ms, static_cast<std::int64_t>(visibility_s * 500)) << visibility_s;
    }
  }
}

TEST(Renewal, ResetsOnlyOwnIdleInFlightEntriesAndNeverTakesOneBack) {
  Harness h;
  ASSERT_EQ(h.error(), "");
  // self:1 is this process's consumer.
  auto ids = h.deliver("q", "self:1", {"idle-in-flight", "fresh-in-flight", "idle-not-in-flight"});
  auto peer = h.deliver("q", "peer:1", {"taken-over"});
  h.make_pending("q", "self:1", ids[0], 5000, 1);
  h.make_pending("q", "self:1", ids[2], 5000, 1);
  // The peer's claim happened after this process fetched the entry: it is
  // still in this process's in-flight set.
  h.make_pending("q", "peer:1", peer[0], 5000, 2);
  for (const std::string& id : {ids[0], ids[1], peer[0]}) ASSERT_TRUE(h.ctx->inflight.insert("q", id));

  RenewalSettings settings;
  settings.min_idle_ms = 1000;
  EXPECT_EQ(h.rt.run(renew_in_flight(*h.ctx, settings)), 1u);

  std::map<std::string, Pending> after = pending(h);
  ASSERT_EQ(after.size(), 4u);
  // Renewed: idle again, still ours, no delivery counted.
  EXPECT_EQ(after[ids[0]].owner, "self:1");
  EXPECT_LT(after[ids[0]].idle_ms, 1000);
  EXPECT_EQ(after[ids[0]].deliveries, 1);
  // Not idle long enough: left as it is.
  EXPECT_EQ(after[ids[1]].owner, "self:1");
  EXPECT_EQ(after[ids[1]].deliveries, 1);
  // Not in flight here (its finishing write failed, say): left to recovery.
  EXPECT_GE(after[ids[2]].idle_ms, 5000);
  // Taken over by a peer: stays the peer's, idle as it was.
  EXPECT_EQ(after[peer[0]].owner, "peer:1");
  EXPECT_GE(after[peer[0]].idle_ms, 5000);
  EXPECT_EQ(after[peer[0]].deliveries, 2);
}

TEST(Renewal, ManyInFlightEntriesGoInBatches) {
  Harness h;
  ASSERT_EQ(h.error(), "");
  std::vector<std::string> payloads(kRenewalBatch + 10, "x");
  auto ids = h.deliver("q", "self:1", payloads);
  for (const auto& id : ids) {
    h.make_pending("q", "self:1", id, 5000, 1);
    ASSERT_TRUE(h.ctx->inflight.insert("q", id));
  }
  RenewalSettings settings;
  settings.min_idle_ms = 1000;
  EXPECT_EQ(h.rt.run(renew_in_flight(*h.ctx, settings)), ids.size());
  for (const auto& [id, p] : pending(h)) EXPECT_LT(p.idle_ms, 1000) << id;
}

}  // namespace
}  // namespace nesko::loops
