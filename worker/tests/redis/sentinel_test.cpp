/*
 * Tests the helpers for reaching a primary through sentinels. primary_from_reply turns a SENTINEL
 * GET-MASTER-ADDR-BY-NAME reply into an address or an error. require_primary_role judges a ROLE
 * reply. sentinel_endpoint and primary_endpoint derive per-connection settings from one parsed
 * Endpoint. SentinelRoster reorders sentinels and reports primary changes to a listener. Error
 * cases are checked by substring of display() and by the classifiers from errors.h.
 */
#include "redis/sentinel.h"

#include <gtest/gtest.h>

#include "redis/errors.h"

namespace nesko::redis {
namespace {

// Wraps each string as a string reply inside one array; {"h", "6379"} gives the two-element shape
// a sentinel address answer has.
Reply strings(std::vector<std::string> items) {
  std::vector<Reply> out;
  for (auto& s : items) out.push_back(Reply::make_string(std::move(s)));
  return Reply::make_array(std::move(out));
}

TEST(Sentinel, ReadsThePrimaryFromTheAnswer) {
  auto ok = primary_from_reply(strings({"10.0.0.5", "6380"}), "m");
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(*ok, (SentinelAddress{"10.0.0.5", 6380}));

  struct Case {
    Reply reply;
    const char* error;
  };
  std::vector<Case> cases;
  // A default-constructed Reply must read as the sentinel not knowing the master, with the given
  // name quoted.
  cases.push_back({Reply(), "does not know master \"m\""});
  // An error reply's text passes through as it stands.
  cases.push_back({Reply::make_error("NOAUTH Authentication required."), "NOAUTH Authentication required."});
  cases.push_back({strings({"h"}), "unexpected answer to SENTINEL GET-MASTER-ADDR-BY-NAME"});
  // An empty host counts as a malformed answer, not a port problem.
  cases.push_back({strings({"", "6379"}), "unexpected answer to SENTINEL GET-MASTER-ADDR-BY-NAME"});
  // Ports must be all digits within 1 to 65535, so "0", "70000" and "63x" are refused.
  cases.push_back({strings({"h", "0"}), "unexpected port"});
  cases.push_back({strings({"h", "70000"}), "unexpected port"});
  cases.push_back({strings({"h", "63x"}), "unexpected port"});
  cases.push_back({Reply::make_integer(1), "unexpected answer"});
  // Matched by substring, since messages may carry more context around the tested phrase.
  for (auto& c : cases) {
    auto got = primary_from_reply(c.reply, "m");
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_NE(got.error().display().find(c.error), std::string::npos) << got.error().display();
  }
  // The unknown-master case must also be classed by is_unknown_master, so it can be told apart
  // from the other refusals.
  EXPECT_TRUE(is_unknown_master(primary_from_reply(Reply(), "m").error()));
}

// A ROLE array whose first element is "master" passes whatever the other elements hold.
TEST(Sentinel, OnlyAMasterRolePasses) {
  std::vector<Reply> master;
  master.push_back(Reply::make_string("master"));
  master.push_back(Reply::make_integer(42));
  master.push_back(Reply::make_array({}));
  EXPECT_TRUE(require_primary_role(Reply::make_array(std::move(master))).ok());
  // A user the server refuses ROLE to: the first write tells instead.
  EXPECT_TRUE(require_primary_role(Reply::make_error("NOPERM this user has no permissions")).ok());

  // A replica's ROLE answer fails with "no primary" and is classed as a connection failure.
  const Status replica = require_primary_role(strings({"slave", "10.0.0.1", "6379", "connected", "100"}));
  ASSERT_FALSE(replica.ok());
  EXPECT_NE(replica.error().display().find("no primary"), std::string::npos);
  EXPECT_TRUE(is_connection_failure(replica.error()));
  // Other error replies and an empty array fail.
  EXPECT_FALSE(require_primary_role(Reply::make_error("ERR unknown command 'ROLE'")).ok());
  EXPECT_FALSE(require_primary_role(Reply::make_array({})).ok());
}

TEST(Sentinel, EndpointsTakeTheirOwnCredentials) {
  Endpoint url;
  url.transport = Endpoint::Transport::tls;
  url.username = "data-user";
  url.password = "data-pw";
  url.db = 4;
  url.tls_ca_file = "/ca.pem";
  url.sentinel.emplace();
  url.sentinel->nodes = {{"s1", 26379}};
  url.sentinel->master_name = "m";
  url.sentinel->password = "sentinel-pw";

  // The sentinel connection takes the sentinel password, an empty username, db 0 and no nested
  // sentinel settings; the data credentials and db stay with the primary.
  const Endpoint sentinel = sentinel_endpoint(url, {"s1", 26379});
  EXPECT_EQ(sentinel.transport, Endpoint::Transport::tcp);  // TLS to sentinels only when asked
  EXPECT_EQ(sentinel.host, "s1");
  EXPECT_EQ(sentinel.password, "sentinel-pw");
  EXPECT_EQ(sentinel.username, "");
  EXPECT_EQ(sentinel.db, 0);
  EXPECT_FALSE(sentinel.sentinel);
  // Only sentinel->tls turns TLS on toward the sentinels, and it then keeps the URL's CA file.
  url.sentinel->tls = true;
  EXPECT_EQ(sentinel_endpoint(url, {"s1", 26379}).transport, Endpoint::Transport::tls);
  EXPECT_EQ(sentinel_endpoint(url, {"s1", 26379}).tls_ca_file, "/ca.pem");

  // The primary gets the address the sentinel named, plus the URL's data password, db and
  // transport.
  const Endpoint primary = primary_endpoint(url, {"10.0.0.9", 6390});
  EXPECT_EQ(primary.host, "10.0.0.9");
  EXPECT_EQ(primary.port, 6390);
  EXPECT_EQ(primary.password, "data-pw");
  EXPECT_EQ(primary.db, 4);
  EXPECT_EQ(primary.transport, Endpoint::Transport::tls);

  // IPv6 hosts are bracketed so the port separator stays unambiguous.
  EXPECT_EQ(format_address({"::1", 7}), "[::1]:7");
}

TEST(Sentinel, RosterAsksTheLastToAnswerFirstAndReportsAChangeOnce) {
  // answered() moves a responding sentinel to the front and keeps the others in their order;
  // named() and connected() track the primary as sentinels report it and as connections reach it.
  SentinelRoster roster({{"a", 1}, {"b", 2}, {"c", 3}});
  std::vector<std::string> heard;
  roster.set_listener([&](SentinelRoster::Event e, std::string_view before, std::string_view now) {
    heard.push_back(std::string(e == SentinelRoster::Event::primary_changed ? "changed " : "reconnected ") +
                    std::string(before) + " -> " + std::string(now));
  });
  // Order a, b, c becomes c, a, b.
  roster.answered({"c", 3});
  EXPECT_EQ(roster.order(), (std::vector<SentinelAddress>{{"c", 3}, {"a", 1}, {"b", 2}}));
  roster.answered({"z", 9});  // not in the roster: no change
  EXPECT_EQ(roster.order().front(), (SentinelAddress{"c", 3}));

  // The first primary is no change; each connection naming it again is silent.
  roster.named({"p1", 6379});
  // Neither the first primary named nor the first one connected fires an event; repeats of the
  // same address stay silent.
  roster.connected({"p1", 6379});
  roster.named({"p1", 6379});
  roster.connected({"p1", 6379});
  EXPECT_TRUE(heard.empty());
  // A failover: three connections find the new primary, one report each way.
  for (int i = 0; i < 3; ++i) roster.named({"p2", 6380});
  // Three named() calls for p2 give one primary_changed event and three connected() calls give one
  // reconnected event, each carrying the old and new address as host:port.
  for (int i = 0; i < 3; ++i) roster.connected({"p2", 6380});
  EXPECT_EQ(heard, (std::vector<std::string>{"changed p1:6379 -> p2:6380", "reconnected p1:6379 -> p2:6380"}));
}

}  // namespace
}  // namespace nesko::redis
