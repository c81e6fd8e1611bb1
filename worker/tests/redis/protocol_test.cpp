// The connection's protocol logic, driven with plain bytes: what is written,
// which caller gets which reply, time-outs and connection loss.
#include "redis/protocol.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>

#include <map>

#include "redis/command.h"
#include "redis/errors.h"

namespace nesko::redis {
namespace {

using namespace std::chrono_literals;

// Every request is submitted at this fixed time, so each deadline is exact: a request with a 100ms
// timeout is due at t0 + 100ms.
const Clock::time_point t0 = Clock::time_point() + 1000h;

// A multiplexer plus the bytes it wrote and the answers it gave, by tag.
struct Harness {
  Multiplexer mux;
  // Answers are kept by tag, and answer_order records the order in which the multiplexer completed
  // them.
  std::map<std::uint64_t, Result<Reply>> answers;
  std::vector<std::uint64_t> answer_order;

  void submit(std::uint64_t tag, const Command& c, std::chrono::milliseconds timeout = 1s) {
    // A single command is submitted as owing one reply.
    mux.submit(tag, c.encoded(), 1, t0, timeout);
  }
  void submit(std::uint64_t tag, const Pipeline& p, std::chrono::milliseconds timeout = 1s) {
    // A pipeline is submitted as one request owing p.size() replies, and it is answered as one
    // completion.
    mux.submit(tag, p.encoded(), static_cast<std::uint32_t>(p.size()), t0, timeout);
  }
  std::string write() {
    std::string out;
    // take_unwritten appends every byte not yet handed out, after which has_unwritten is false.
    mux.take_unwritten(out);
    return out;
  }
  void collect() {
    std::vector<Multiplexer::Completion> done;
    mux.take_completions(done);
    for (auto& c : done) {
      // The assertion fails the test if a tag is completed a second time.
      ASSERT_FALSE(answers.contains(c.tag)) << "tag " << c.tag << " answered twice";
      answer_order.push_back(c.tag);
      answers.emplace(c.tag, std::move(c.result));
    }
  }
  void feed(std::string_view bytes) {
    auto st = mux.feed(bytes);
    // A feed error fails the test; the protocol error cases use a bare Multiplexer instead.
    ASSERT_TRUE(st.ok()) << st.error().display();
    collect();
  }
  const Reply& reply(std::uint64_t tag) {
    auto it = answers.find(tag);
    if (it == answers.end()) ADD_FAILURE() << "tag " << tag << " not answered";
    // A missing or failed answer yields this placeholder, so the comparison fails with a readable
    // value; it is static so the returned reference stays valid after the call.
    static const Reply none = Reply::make_status("<no answer>");
    if (it == answers.end() || !it->second.ok()) return none;
    return *it->second;
  }
};

TEST(Multiplexer, MatchesRepliesInOrderWhateverTheChunking) {
  const Command a("ECHO", "a"), b("GET", "missing"), c("INCR", "n");
  const std::string replies = "$1\r\na\r\n$-1\r\n:7\r\n";
  // Chunk sizes run from 1 byte to the whole reply stream, so replies are split inside headers,
  // inside bulk data and between CR and LF.
  for (std::size_t chunk = 1; chunk <= replies.size(); ++chunk) {
    SCOPED_TRACE("chunk size " + std::to_string(chunk));
    Harness h;
    h.submit(1, a);
    h.submit(2, b);
    h.submit(3, c);
    EXPECT_EQ(h.write(), std::string(a.encoded()) + std::string(b.encoded()) +
                             std::string(c.encoded()));
    EXPECT_FALSE(h.mux.has_unwritten());
    for (std::size_t i = 0; i < replies.size(); i += chunk) h.feed(replies.substr(i, chunk));
    EXPECT_EQ(h.answer_order, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(h.reply(1), Reply::make_string("a"));
    // A default Reply is nil, which is what the $-1 reply to GET missing reads as.
    EXPECT_EQ(h.reply(2), Reply());
    EXPECT_EQ(h.reply(3), Reply::make_integer(7));
    // queued() of 0 means no request is still waiting for a reply.
    EXPECT_EQ(h.mux.queued(), 0u);
  }
}

TEST(Multiplexer, QueuedRequestsLeaveInOneWriteAndLaterOnesInTheNext) {
  Harness h;
  std::string expected;
  for (std::uint64_t tag = 1; tag <= 100; ++tag) {
    Command c("SET", "k" + std::to_string(tag), tag);
    expected += c.encoded();
    h.submit(tag, c);
  }
  // All 100 requests queued before the first take come out together in a single write.
  EXPECT_EQ(h.write(), expected);
  const Command late("PING");
  h.submit(101, late);
  // A request submitted after that write is the only thing in the next write.
  EXPECT_EQ(h.write(), late.encoded());

  std::string replies;
  for (int i = 0; i < 100; ++i) replies += ":" + std::to_string(i) + "\r\n";
  replies += "+PONG\r\n";
  h.feed(replies);
  ASSERT_EQ(h.answers.size(), 101u);
  for (std::uint64_t tag = 1; tag <= 100; ++tag) {
    // The n-th integer reply goes to the n-th request, so tag 1 gets 0 and tag 100 gets 99.
    EXPECT_EQ(h.reply(tag), Reply::make_integer(static_cast<std::int64_t>(tag) - 1));
  }
  EXPECT_EQ(h.reply(101), Reply::make_status("PONG"));
}

TEST(Multiplexer, PipelineIsWrittenWholeAndAnsweredWhole) {
  Harness h;
  const Command before("SET", "a", "1");
  Pipeline p;
  p.add("INCR", "n").add("LPUSH", "a", "x").add("GET", "none");
  const Command after("INCR", "m");
  h.submit(1, before);
  h.submit(2, p);
  h.submit(3, after);
  EXPECT_EQ(h.write(), std::string(before.encoded()) + std::string(p.encoded()) +
                           std::string(after.encoded()));

  // These bytes answer command 1 and give the pipeline two of its three replies; the WRONGTYPE
  // error is kept as an element and does not end the pipeline early.
  h.feed("+OK\r\n:1\r\n-WRONGTYPE Operation against a key holding the wrong kind of value\r\n");
  EXPECT_EQ(h.answer_order, (std::vector<std::uint64_t>{1}));  // the pipeline waits for all three

  h.feed("$-1\r\n:5\r\n");
  // The nil answers the pipeline's third command, completing tag 2, and :5 then answers tag 3.
  EXPECT_EQ(h.answer_order, (std::vector<std::uint64_t>{1, 2, 3}));
  const Reply& pipeline = h.reply(2);
  ASSERT_TRUE(pipeline.is_array());
  ASSERT_EQ(pipeline.size(), 3u);
  EXPECT_EQ(pipeline[0], Reply::make_integer(1));
  // error_code is the first word of the error text.
  EXPECT_EQ(pipeline[1].error_code(), "WRONGTYPE");
  EXPECT_TRUE(pipeline[2].is_nil());
  EXPECT_EQ(h.reply(3), Reply::make_integer(5));
}

TEST(Multiplexer, TimedOutRequestsLateRepliesNeverReachTheNextCaller) {
  struct Case {
    const char* name;
    std::uint32_t commands;
    std::string replies_before_timeout;
    std::string late_replies;
  };
  // A timed-out request still owes its replies, so later bytes must be read and thrown away: a
  // half-answered three-command pipeline still owes two replies, and a split bulk string still
  // owes its tail.
  const Case cases[] = {
      {"single command, no reply yet", 1, "", "$4\r\nlate\r\n"},
      {"pipeline half answered", 3, ":1\r\n", "$4\r\nlate\r\n:3\r\n"},
      {"reply split across the time-out", 1, "$4\r\nla", "te\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    Pipeline slow;
    for (std::uint32_t i = 0; i < tc.commands; ++i) slow.add("BLPOP", "q", 1);
    h.submit(1, slow, 100ms);
    h.submit(2, Command("ECHO", "mine"), 5s);
    h.write();
    h.feed(tc.replies_before_timeout);

    // Expiring at exactly the deadline fails the request, so t0 + 100ms is already too late for a
    // 100ms timeout.
    h.mux.expire(t0 + 100ms);
    h.collect();
    ASSERT_EQ(h.answer_order, (std::vector<std::uint64_t>{1}));
    ASSERT_FALSE(h.answers.at(1).ok());
    EXPECT_EQ(h.answers.at(1).error().display(), "redis response timed out after 100ms");
    EXPECT_TRUE(is_timeout(h.answers.at(1).error())) << h.answers.at(1).error().display();

    // The late replies are read and dropped first, and only then does $4 mine reach tag 2.
    h.feed(tc.late_replies + "$4\r\nmine\r\n");
    EXPECT_EQ(h.answer_order, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(h.reply(2), Reply::make_string("mine"));
    EXPECT_EQ(h.mux.queued(), 0u);
  }
}

// A written request without its reply a second time-out after its deadline
// means the server stalled; a late reply before then is just late, and an
// unwritten request never counts.
TEST(Multiplexer, AWrittenRequestUnansweredForTwoTimeOutsIsAStall) {
  Harness h;
  h.submit(1, Command("PING"), 100ms);
  // An unwritten request can never be stalled, whatever the time.
  EXPECT_FALSE(h.mux.stalled(t0 + 1h));  // not written yet
  h.write();
  h.submit(2, Command("PING"), 5s);  // unwritten behind it
  h.mux.expire(t0 + 100ms);
  h.collect();
  EXPECT_EQ(h.answer_order, (std::vector<std::uint64_t>{1}));
  // After tag 1 times out, the earliest deadline is its deadline plus one more timeout, 100ms +
  // 100ms = 200ms, ahead of tag 2's 5s.
  EXPECT_EQ(h.mux.earliest_deadline(), t0 + 200ms);  // wakes the connection to check
  EXPECT_FALSE(h.mux.stalled(t0 + 199ms));
  // The stall check is inclusive: 199ms is not yet a stall, while 200ms is.
  EXPECT_TRUE(h.mux.stalled(t0 + 200ms));

  h.feed("+PONG\r\n");  // the late reply: no stall any more
  // Once the reply owed by the timed-out request arrives, nothing is owed any more and there is no
  // stall at any time.
  EXPECT_FALSE(h.mux.stalled(t0 + 1h));
}

TEST(Multiplexer, UnwrittenRequestThatTimesOutIsNeverSent) {
  Harness h;
  const Command a("SET", "a", "1"), b("SET", "b", "2"), c("SET", "c", "3");
  h.submit(1, a, 100ms);
  h.submit(2, b, 1s);
  h.submit(3, c, 50ms);
  // At t0 + 100ms, tag 1 (due at 100ms) and tag 3 (due at 50ms) both expire; they complete in
  // submission order, 1 then 3, not in deadline order.
  h.mux.expire(t0 + 100ms);
  h.collect();
  EXPECT_EQ(h.answer_order, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_TRUE(h.mux.has_unwritten());
  // Only b's bytes are written, so the expired a and c never reach the server.
  EXPECT_EQ(h.write(), b.encoded());
  h.feed("+OK\r\n");
  EXPECT_EQ(h.reply(2), Reply::make_status("OK"));
}

TEST(Multiplexer, EarliestDeadlineIsALowerBoundMadeExactByExpire) {
  Harness h;
  // With nothing queued, the earliest deadline is the clock's maximum.
  EXPECT_EQ(h.mux.earliest_deadline(), Clock::time_point::max());
  h.submit(1, Command("PING"), 300ms);
  h.submit(2, Command("PING"), 100ms);
  // The earliest deadline is the minimum over queued requests: 100ms beats 300ms.
  EXPECT_EQ(h.mux.earliest_deadline(), t0 + 100ms);
  h.write();
  h.feed("+PONG\r\n+PONG\r\n");
  // Expiring before any deadline removes the answered requests, so with nothing left the earliest
  // deadline returns to the maximum.
  h.mux.expire(t0 + 50ms);
  h.collect();
  EXPECT_EQ(h.answers.size(), 2u);
  EXPECT_EQ(h.mux.earliest_deadline(), Clock::time_point::max());

  h.submit(3, Command("PING"), 300ms);
  h.submit(4, Command("PING"), 200ms);
  // Tag 4, due at 200ms, expires at 250ms; tag 3, due at 300ms, stays, and the earliest deadline
  // becomes exactly its deadline.
  h.mux.expire(t0 + 250ms);
  h.collect();
  EXPECT_FALSE(h.answers.at(4).ok());
  EXPECT_FALSE(h.answers.contains(3));
  EXPECT_EQ(h.mux.earliest_deadline(), t0 + 300ms);
}

TEST(Multiplexer, ConnectionLossFailsEverythingOnceAndStartsClean) {
  Harness h;
  h.submit(1, Command("GET", "a"));
  h.submit(2, Command("GET", "b"), 10ms);
  h.submit(3, Command("GET", "c"));
  h.write();
  h.submit(4, Command("GET", "d"));  // queued, not written yet
  h.feed("$5\r\nhel");              // half a reply for 1
  // Tag 2 times out before the loss, so it completes with its own time-out error.
  h.mux.expire(t0 + 10ms);          // 2 times out first
  h.collect();

  // fail_all completes every remaining request once with the given error, in submission order 1,
  // 3, 4, including the unwritten tag 4; tag 2 is not completed again, which collect's assertion
  // checks.
  h.mux.fail_all(Error("connection reset by peer", codes::connection));
  h.collect();
  EXPECT_EQ(h.answer_order, (std::vector<std::uint64_t>{2, 1, 3, 4}));
  for (std::uint64_t tag : {1, 3, 4}) {
    ASSERT_FALSE(h.answers.at(tag).ok());
    EXPECT_EQ(h.answers.at(tag).error().display(), "connection reset by peer");
    EXPECT_TRUE(is_connection_failure(h.answers.at(tag).error())) << h.answers.at(tag).error().display();
  }
  EXPECT_TRUE(is_timeout(h.answers.at(2).error())) << h.answers.at(2).error().display();
  EXPECT_EQ(h.mux.queued(), 0u);
  // The half-read reply bytes are dropped as well, which the clean exchange for tag 5 below
  // confirms.
  EXPECT_FALSE(h.mux.has_unwritten());

  // The next connection starts with no leftovers, neither bytes nor requests.
  const Command e("GET", "e");
  h.submit(5, e);
  EXPECT_EQ(h.write(), e.encoded());
  h.feed("$2\r\nok\r\n");
  EXPECT_EQ(h.reply(5), Reply::make_string("ok"));
}

TEST(Multiplexer, BytesThatCannotBeTrustedAreAnError) {
  struct Case {
    const char* name;
    bool with_request;
    std::string bytes;
    std::string text_part;
  };
  const Case cases[] = {
      {"not RESP", true, "?what\r\n", "redis protocol error"},
      {"reply nobody asked for", false, "+OK\r\n", "unexpected reply from redis: OK"},
      {"error before any request", false, "-ERR max number of clients reached\r\n",
       "unexpected reply from redis: ERR max number of clients reached"},
      {"second reply to one request", true, "+OK\r\n+OK\r\n", "unexpected reply from redis: OK"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Multiplexer mux;
    if (tc.with_request) {
      // The request is written so that exactly one reply is owed.
      mux.submit(1, Command("PING").encoded(), 1, t0, 1s);
      std::string out;
      mux.take_unwritten(out);
    }
    auto st = mux.feed(tc.bytes);
    ASSERT_FALSE(st.ok());
    // Malformed bytes, a reply with no request owed, an unrequested error reply and a second reply
    // to one request all fail as protocol failures.
    EXPECT_TRUE(is_protocol_failure(st.error())) << st.error().display();
    EXPECT_NE(st.error().display().find(tc.text_part), std::string::npos) << st.error().display();
  }
}

// Feeds the bytes, then calls next until it reports no complete reply or an error, returning every
// reply completed so far.
std::vector<Reply> read_all(ReplyReader& reader, std::string_view bytes) {
  EXPECT_TRUE(reader.feed(bytes).ok());
  std::vector<Reply> out;
  Reply r;
  for (;;) {
    auto got = reader.next(r);
    EXPECT_TRUE(got.ok());
    // next returns Result<bool>: true means r holds a complete reply, false means more bytes are
    // needed.
    if (!got.ok() || !*got) return out;
    out.push_back(std::move(r));
  }
}

TEST(ReplyReader, BuildsEveryReplyShape) {
  using R = Reply;
  struct Case {
    const char* name;
    std::string bytes;
    Reply expected;
  };
  // Nil bulk and nil array both read as the default Reply, and in the stream read a deleted
  // entry's fields arrive as a nil inside the entry.
  const Case cases[] = {
      {"status", "+OK\r\n", R::make_status("OK")},
      {"error", "-NOGROUP No such key\r\n", R::make_error("NOGROUP No such key")},
      {"integer", ":-42\r\n", R::make_integer(-42)},
      {"bulk with CRLF and NUL inside", std::string("$5\r\na\r\n\0b\r\n", 11),
       R::make_string(std::string("a\r\n\0b", 5))},
      {"empty bulk", "$0\r\n\r\n", R::make_string("")},
      {"nil bulk", "$-1\r\n", R()},
      {"nil array", "*-1\r\n", R()},
      {"empty array", "*0\r\n", R::make_array({})},
      {"stream read with a deleted entry",
       "*1\r\n*2\r\n$9\r\nnesko:q:a\r\n*2\r\n*2\r\n$3\r\n1-1\r\n*2\r\n$1\r\ne\r\n$2\r\n{}\r\n"
       "*2\r\n$3\r\n1-2\r\n*-1\r\n",
       R::make_array({R::make_array(
           {R::make_string("nesko:q:a"),
            R::make_array({R::make_array({R::make_string("1-1"),
                                          R::make_array({R::make_string("e"),
                                                         R::make_string("{}")})}),
                           R::make_array({R::make_string("1-2"), R()})})})})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ReplyReader reader;
    auto got = read_all(reader, tc.bytes);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], tc.expected) << got[0].describe();
  }
}

TEST(ReplyReader, ReadersInterleavedKeepTheirOwnPartialReplies) {
  // Two readers are fed alternately, and each finishes its own partial array without seeing the
  // other's bytes.
  ReplyReader one, two;
  EXPECT_TRUE(read_all(one, "*2\r\n$3\r\nabc\r\n").empty());
  EXPECT_TRUE(read_all(two, "*1\r\n*1\r\n").empty());
  auto first = read_all(one, ":1\r\n");
  auto second = read_all(two, "$1\r\nz\r\n");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0], Reply::make_array({Reply::make_string("abc"), Reply::make_integer(1)}));
  EXPECT_EQ(second[0], Reply::make_array({Reply::make_array({Reply::make_string("z")})}));
}

// Every shape cut at every byte boundary reads the same as whole: elements
// are appended as they arrive, nested arrays included.
TEST(ReplyReader, AnySplitReadsTheSameAsWhole) {
  const std::string whole =
      "*3\r\n*2\r\n$9\r\nnesko:q:a\r\n*2\r\n*2\r\n$3\r\n1-1\r\n*2\r\n$1\r\ne\r\n$2\r\n{}\r\n"
      "*2\r\n$3\r\n1-2\r\n*-1\r\n:7\r\n*0\r\n";
  ReplyReader reference;
  const auto want = read_all(reference, whole);
  ASSERT_EQ(want.size(), 1u);
  // Every cut from 1 to one byte before the end is tried; the whole is a single array whose last
  // byte ends it, so the first part never completes a reply.
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    ReplyReader reader;
    EXPECT_TRUE(read_all(reader, whole.substr(0, cut)).empty()) << cut;
    const auto got = read_all(reader, whole.substr(cut));
    ASSERT_EQ(got.size(), 1u) << cut;
    EXPECT_EQ(got[0], want[0]) << cut;
  }
}

// A header claims millions of elements and none follow: nothing is
// allocated for the claim (a broken or hostile peer cannot make the worker
// reserve a gigabyte with eleven bytes).
TEST(ReplyReader, AnArrayHeaderAloneAllocatesNothingForItsClaim) {
  rusage before{};
  // ru_maxrss is the peak resident size, reported in kilobytes on Linux; a peak can only rise, so
  // the difference bounds what the readers allocated.
  getrusage(RUSAGE_SELF, &before);
  std::vector<std::unique_ptr<ReplyReader>> readers;
  for (int i = 0; i < 8; ++i) {
    readers.push_back(std::make_unique<ReplyReader>());
    // Each header claims 2^24 elements and only two follow, so no reply completes.
    EXPECT_TRUE(read_all(*readers.back(), "*16777216\r\n:1\r\n:2\r\n").empty());
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // Eight claims of 2^24 elements would be gigabytes; allow ordinary noise.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kB";
}

// Reads `bytes` fed in two parts cut at `cut` (whole when cut is 0).
std::vector<Reply> read_cut(const ReadLimits& limits, std::string_view bytes, std::size_t cut) {
  // The same limited reader receives both parts, and the replies from each part are collected in
  // order.
  ReplyReader reader(limits);
  auto out = read_all(reader, bytes.substr(0, cut));
  for (auto& r : read_all(reader, bytes.substr(cut))) out.push_back(std::move(r));
  return out;
}

// What a limit leaves out is marked and skipped, and the next reply reads
// as sent: the connection stays in step, however the bytes are cut.
TEST(ReplyReader, KeepsWithinItsLimitsAndStaysInStep) {
  using R = Reply;
  ReadLimits small;  // arrays with room for two elements and 4 bytes of text
  small.max_string = 4;
  // The array budget counts sizeof(Reply) for each kept element plus the bytes of kept text,
  // giving room for two elements and 4 bytes.
  small.max_array_bytes = 2 * sizeof(Reply) + 4;
  struct Case {
    const char* name;
    ReadLimits limits;
    std::string bytes;
    Reply expected;
  };
  // A cut value records its full size: the string keeps 4 of its 6 bytes and the array 2 of its 4
  // elements, while dropped elements, nested ones included, are still read through; abc uses 3 of
  // the 4 bytes, so def keeps only d.
  const Case cases[] = {
      {"long string keeps its head", small, "$6\r\nabcdef\r\n", R::make_cut_string("abcd", 6)},
      {"long array keeps its first elements", small, "*4\r\n:1\r\n:2\r\n:3\r\n:4\r\n",
       R::make_cut_array({R::make_integer(1), R::make_integer(2)}, 4)},
      {"dropped elements are read through, nested ones too", small,
       "*3\r\n:1\r\n:2\r\n*2\r\n$10\r\n0123456789\r\n*1\r\n-ERR x\r\n",
       R::make_cut_array({R::make_integer(1), R::make_integer(2)}, 3)},
      {"a string keeps what room its array has left", small, "*2\r\n$3\r\nabc\r\n$3\r\ndef\r\n",
       R::make_array({R::make_string("abc"), R::make_cut_string("d", 3)})},
      {"stream entry with too many fields; the next entry keeps its own room", small,
       "*2\r\n*2\r\n$3\r\n1-1\r\n*4\r\n$1\r\ne\r\n$2\r\n{}\r\n$1\r\nx\r\n$1\r\ny\r\n"
       "*2\r\n$3\r\n1-2\r\n*2\r\n$1\r\ne\r\n$2\r\n[]\r\n",
       R::make_array(
           {R::make_array({R::make_string("1-1"),
                           R::make_cut_array({R::make_string("e"), R::make_string("{}")}, 4)}),
            R::make_array({R::make_string("1-2"),
                           R::make_array({R::make_string("e"), R::make_string("[]")})})})},
      {"nil and empty values within limits", small, "*2\r\n$-1\r\n*0\r\n",
       R::make_array({R(), R::make_array({})})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The trailing +NEXT reply shows that the reader stays in step after a cut value; cut 0 feeds
    // everything in one part.
    const std::string bytes = tc.bytes + "+NEXT\r\n";
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      const auto got = read_cut(tc.limits, bytes, cut);
      ASSERT_EQ(got.size(), 2u) << cut;
      EXPECT_EQ(got[0], tc.expected) << cut << ": " << got[0].describe();
      EXPECT_EQ(got[1], Reply::make_status("NEXT")) << cut;
    }
  }
}

// A string far over the limit streams through: memory follows what is kept,
// not what arrives.
TEST(ReplyReader, ACutStringIsSkippedAsItArrives) {
  ReadLimits limits;
  limits.max_string = 1 << 20;
  ReplyReader reader(limits);
  // 256 MiB of string data against a 1 MiB limit, sent as 4096 chunks of 64 KiB.
  const std::size_t total = std::size_t{256} << 20;
  const std::string chunk(64 * 1024, 'x');
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  ASSERT_TRUE(reader.feed("*1\r\n$" + std::to_string(total) + "\r\n").ok());
  Reply r;
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    ASSERT_TRUE(reader.feed(chunk).ok());
    // No reply completes until the final CRLF arrives.
    ASSERT_FALSE(*reader.next(r));
  }
  ASSERT_TRUE(reader.feed("\r\n").ok());
  ASSERT_TRUE(*reader.next(r));
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "kB";
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].cut());
  EXPECT_EQ(r[0].full_size(), total);
  // The cut string keeps kKeptHead bytes of text while full_size reports all 256 MiB.
  EXPECT_EQ(r[0].text(), std::string(ReplyReader::kKeptHead, 'x'));
  // A cut value is refused by the accessors callers use without checking.
  EXPECT_FALSE(r[0].as_text().ok());
  EXPECT_NE(r[0].as_text().error().display().find("over the reader's limit"), std::string::npos);
}

TEST(ReplyReader, BytesThatAreNotRespAreAnError) {
  // The cases are an unknown type byte, a non-digit in an integer, an empty integer, negative
  // lengths other than -1, bulk data not followed by CRLF, and an empty line; feed accepts them
  // all and the error shows at next.
  const char* cases[] = {
      "?what\r\n", ":12x\r\n", ":\r\n", "$-2\r\n", "*-5\r\n", "$3\r\nabcXY",
      "\r\n",
  };
  for (const char* bytes : cases) {
    SCOPED_TRACE(bytes);
    ReplyReader reader;
    Reply r;
    ASSERT_TRUE(reader.feed(bytes).ok());
    auto got = reader.next(r);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(is_protocol_failure(got.error()));
    // The reader stays failed until reset.
    EXPECT_FALSE(reader.feed("+OK\r\n").ok());
  }
  std::string deep;
  // kMaxDepth + 1 nested one-element arrays go one level past the limit.
  for (std::size_t i = 0; i <= ReplyReader::kMaxDepth; ++i) deep += "*1\r\n";
  ReplyReader reader;
  Reply r;
  ASSERT_TRUE(reader.feed(deep).ok());
  EXPECT_FALSE(reader.next(r).ok());
  // A line over the limit fails whether its end has arrived or not.
  for (const char* end : {"", "\r\n"}) {
    ReplyReader lines;
    ASSERT_TRUE(lines.feed("+" + std::string(ReplyReader::kMaxLine + 1, 'a') + end).ok());
    EXPECT_FALSE(lines.next(r).ok()) << end;
  }
}

TEST(ReplyReader, ResetForgetsAPartialReply) {
  ReplyReader reader;
  EXPECT_TRUE(read_all(reader, "*3\r\n:1\r\n").empty());
  // reset drops the partial three-element array, so the next bytes are read as a new reply.
  reader.reset();
  auto got = read_all(reader, "+PONG\r\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Reply::make_status("PONG"));
}

TEST(Reply, AccessorsReportTheShapeThatArrived) {
  const Reply err = Reply::make_error("BUSYGROUP Consumer Group name already exists");
  EXPECT_EQ(err.error_code(), "BUSYGROUP");
  // to_error takes its code from the first word and keeps the full text as its display.
  EXPECT_EQ(err.to_error().code(), "BUSYGROUP");
  EXPECT_EQ(err.to_error().display(), "BUSYGROUP Consumer Group name already exists");
  // An error reply read as a value gives the server's error, not a shape error.
  EXPECT_EQ(err.as_integer().error().code(), "BUSYGROUP");

  const Reply arr = Reply::make_array({Reply::make_integer(2), Reply::make_string("x")});
  EXPECT_EQ(*arr[0].as_integer(), 2);
  EXPECT_EQ(*arr[1].as_text(), "x");
  // Indexing past the end gives nil instead of failing.
  EXPECT_TRUE(arr[7].is_nil());
  EXPECT_EQ(arr[1].as_integer().error().display(), "expected an integer reply, got bulk string");
  EXPECT_TRUE(is_unexpected_reply(arr[1].as_integer().error())) << arr[1].as_integer().error().display();
  EXPECT_EQ(Reply().as_array().error().display(), "expected an array reply, got nil");
  EXPECT_EQ(arr.describe(), "[2, \"x\"]");
  // A rendering stays short whatever the reply, and never splits a character.
  const Reply big = Reply::make_array(
      {Reply::make_string(std::string(150, 'a') + "\xc3\xa9\xc3\xa9"), Reply::make_string(std::string(1 << 20, 'b'))});
  // The rendering stays within kDescribeBytes plus three bytes for the trailing ..., even with a 1
  // MiB element.
  EXPECT_LE(big.describe().size(), Reply::kDescribeBytes + 3);
  // The two-byte é would not fit whole, so it is dropped together with the closing quote rather
  // than split.
  EXPECT_EQ(Reply::make_string(std::string(197, 'a') + "\xc3\xa9").describe(), "\"" + std::string(197, 'a') + "...");

  // first_error is ok when no reply is an error, and otherwise returns the first error reply's
  // error: ERR, not the later WRONGTYPE.
  EXPECT_TRUE(first_error({Reply::make_status("OK"), Reply::make_integer(1)}).ok());
  auto st = first_error({Reply::make_status("OK"), Reply::make_error("ERR bad"),
                         Reply::make_error("WRONGTYPE no")});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "ERR");
}

TEST(FormatDuration, WholeSecondsReadAsSeconds) {
  // Whole seconds print as seconds, and anything else prints as milliseconds, so 1500ms stays
  // 1500ms.
  EXPECT_EQ(format_duration(5000ms), "5s");
  EXPECT_EQ(format_duration(1500ms), "1500ms");
  EXPECT_EQ(format_duration(250ms), "250ms");
}

}  // namespace
}  // namespace nesko::redis
