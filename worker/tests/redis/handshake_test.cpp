// A new connection's AUTH/SELECT exchange and the life of a dialled
// session, without sockets.
#include "redis/handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redis/errors.h"

namespace nesko::redis {
namespace {

// Builds an Endpoint with a fixed host, varying only the password, username and database that the
// handshake reads.
Endpoint endpoint(std::optional<std::string> password, std::string username, std::int64_t db) {
  Endpoint e;
  e.host = "localhost";
  e.password = std::move(password);
  e.username = std::move(username);
  e.db = db;
  return e;
}

TEST(Handshake, SendsAuthAndSelectAsTheEndpointAsks) {
  struct Case {
    const char* name;
    Endpoint endpoint;
    const char* want;  // empty: nothing to send
  };
  // A username without a password sends nothing, a present but empty password still sends AUTH, db
  // 0 sends no SELECT, and when both are needed AUTH comes before SELECT.
  const Case cases[] = {
      {"no password, db 0", endpoint(std::nullopt, "", 0), ""},
      {"a user without a password sends nothing", endpoint(std::nullopt, "bob", 0), ""},
      {"password", endpoint("pw", "", 0), "*2\r\n$4\r\nAUTH\r\n$2\r\npw\r\n"},
      {"empty password still authenticates", endpoint("", "", 0), "*2\r\n$4\r\nAUTH\r\n$0\r\n\r\n"},
      {"ACL user", endpoint("pw", "bob", 0), "*3\r\n$4\r\nAUTH\r\n$3\r\nbob\r\n$2\r\npw\r\n"},
      {"database", endpoint(std::nullopt, "", 3), "*2\r\n$6\r\nSELECT\r\n$1\r\n3\r\n"},
      {"both, AUTH first", endpoint("pw", "", 12),
       "*2\r\n$4\r\nAUTH\r\n$2\r\npw\r\n*2\r\n$6\r\nSELECT\r\n$2\r\n12\r\n"},
  };
  for (const Case& c : cases) {
    Handshake h(c.endpoint);
    // needed() is true exactly when there are request bytes to send.
    EXPECT_EQ(h.needed(), std::string(c.want) != "") << c.name;
    EXPECT_EQ(h.request(), c.want) << c.name;
  }
}

TEST(Handshake, KeepsTheQueryReplyAfterAuthAndSelect) {
  // The second argument is a query command written after AUTH and SELECT; its reply is kept for
  // the caller instead of being checked as OK.
  Handshake h(endpoint("pw", "", 2), Command("ROLE"));
  EXPECT_EQ(h.request(), "*2\r\n$4\r\nAUTH\r\n$2\r\npw\r\n*2\r\n$6\r\nSELECT\r\n$1\r\n2\r\n*1\r\n$4\r\nROLE\r\n");
  // Cut between replies: not over until the query is answered.
  auto partial = h.feed("+OK\r\n+OK\r\n*1\r\n");
  ASSERT_TRUE(partial.ok());
  // feed returns Result<bool>, where ok with false means more replies are owed: two OKs and the
  // header of a one-element array do not yet answer ROLE.
  EXPECT_FALSE(*partial);
  auto done = h.feed("$6\r\nmaster\r\n");
  ASSERT_TRUE(done.ok() && *done);
  // query_reply is the array reply to ROLE, and its first element is read here.
  EXPECT_EQ(h.query_reply()[0].text(), "master");

  // An error reply to the query is the caller's to read.
  Handshake bare(endpoint(std::nullopt, "", 0), Command("ROLE"));
  // With no AUTH or SELECT to send, the query alone still makes the handshake needed.
  EXPECT_TRUE(bare.needed());
  auto refused = bare.feed("-NOPERM no\r\n");
  ASSERT_TRUE(refused.ok() && *refused);
  // The handshake ends successfully here, and the error reply to the query is left for the caller
  // to inspect.
  EXPECT_TRUE(bare.query_reply().is_error());

  // A refused AUTH still fails the handshake.
  Handshake auth(endpoint("pw", "", 0), Command("ROLE"));
  // Both replies arrive in one read, but the handshake fails on the first refusal, so the message
  // names AUTH and its WRONGPASS text, not the later NOAUTH.
  auto failed = auth.feed("-WRONGPASS invalid\r\n-NOAUTH needed\r\n");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "redis AUTH failed: WRONGPASS invalid");
}

TEST(Handshake, EndsOnceEveryCommandIsAnsweredOrOnTheFirstRefusal) {
  struct Case {
    const char* name;
    Endpoint endpoint;
    std::vector<std::string> reads;  // bytes of each read, in order
    std::vector<int> want;           // per read: 0 more needed, 1 done, -1 error
    const char* error;               // the error's display, for -1
    const char* code;
  };
  // A refused SELECT names the database index in its message; a reply beyond the number of
  // commands sent, or bytes that are not RESP, fail with the protocol code.
  const Case cases[] = {
      {"one reply", endpoint("pw", "", 0), {"+OK\r\n"}, {1}, "", ""},
      {"replies split across reads", endpoint("pw", "", 2), {"+O", "K\r\n+", "OK\r\n"}, {0, 0, 1}, "", ""},
      {"refused AUTH", endpoint("pw", "", 0), {"-WRONGPASS invalid username-password pair\r\n"}, {-1},
       "redis AUTH failed: WRONGPASS invalid username-password pair", "WRONGPASS"},
      {"refused SELECT after a good AUTH", endpoint("pw", "", 99), {"+OK\r\n", "-ERR DB index is out of range\r\n"},
       {0, -1}, "redis SELECT 99 failed: ERR DB index is out of range", "ERR"},
      {"a reply nobody asked for", endpoint(std::nullopt, "", 1), {"+OK\r\n+PONG\r\n"}, {-1},
       "unexpected reply from redis: PONG", codes::protocol},
      {"not RESP", endpoint("pw", "", 0), {"HTTP/1.1 400\r\n"}, {-1}, "", codes::protocol},
  };
  for (const Case& c : cases) {
    Handshake h(c.endpoint);
    ASSERT_EQ(c.reads.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      Result<bool> r = h.feed(c.reads[i]);
      if (c.want[i] < 0) {
        ASSERT_FALSE(r.ok()) << c.name;
        // An empty expected message means that only the error code is checked for that case.
        if (std::string(c.error) != "") {
          EXPECT_EQ(r.error().display(), c.error) << c.name;
        }
        EXPECT_EQ(r.error().code(), c.code) << c.name;
      } else {
        // gtest evaluates the streamed message only when the assertion fails, so r.error() is read
        // only for a result that is not ok.
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
        EXPECT_EQ(*r, c.want[i] == 1) << c.name << " read " << i;
      }
    }
  }
}

TEST(SessionLife, EndsOnceAndRemembersATimedOutDial) {
  using Phase = SessionLife::Phase;
  // timer, opened and end stand for the connect time-out firing, the dial succeeding and close or
  // connection loss, applied in each case's order.
  enum Event { timer, opened, end };
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<bool> returns;
    Phase want;
  };
  const Case cases[] = {
      {"a dial that opens", {opened}, {true}, Phase::open},
      {"an open session that is lost", {opened, end}, {true, true}, Phase::ended},
      {"a late timer does not touch an open session", {opened, timer}, {true, false}, Phase::open},
      {"the time-out ends a dial", {timer}, {true}, Phase::timed_out},
      {"a timed-out dial neither opens nor ends again", {timer, opened, end}, {true, false, false}, Phase::timed_out},
      {"close() during the dial", {end, opened, timer}, {true, false, false}, Phase::ended},
      {"ended twice", {opened, end, end}, {true, true, false}, Phase::ended},
  };
  for (const Case& c : cases) {
    SessionLife life;
    // A fresh life is dialling, counts as alive and is not aborted; alive later holds only for the
    // open phase.
    EXPECT_TRUE(life.dialling() && life.alive() && !life.aborted()) << c.name;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      bool r = false;
      // Each event returns whether it changed the phase: the first event that reaches timed_out or
      // ended wins, and later events return false and change nothing.
      switch (c.events[i]) {
        case timer: r = life.connect_timer_fired(); break;
        case opened: r = life.opened(); break;
        case end: r = life.end(); break;
      }
      EXPECT_EQ(r, c.returns[i]) << c.name << " event " << i;
    }
    EXPECT_EQ(life.phase(), c.want) << c.name;
    EXPECT_EQ(life.alive(), c.want == Phase::open) << c.name;
    // aborted covers both terminal phases, timed_out and ended, but not open.
    EXPECT_EQ(life.aborted(), c.want == Phase::timed_out || c.want == Phase::ended) << c.name;
  }
}

}  // namespace
}  // namespace nesko::redis
