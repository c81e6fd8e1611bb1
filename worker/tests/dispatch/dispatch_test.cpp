// The dispatch pipeline end to end: entries XADDed to a real redis-server
// and read through the consumer group, run by the real embedded interpreter
// (tests/dispatch/apps/lanes_app.py), finished through the real completion
// flushers. Every case checks what reached Redis, the counters, the events
// and that the entry left the stream, the pending list and the in-flight set.
#include "dispatch/dispatch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <regex>

#include "broker/broker.h"
#include "broker/ack_batcher.h"
#include "clock/clock.h"
#include "dispatch/rules.h"
#include "envelope/keys.h"
#include "exec/lane_support.h"
#include "support/log_capture.h"
#include "redis/redis_server.h"

namespace nesko::dispatch {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using redis::Command;
using redis::Reply;
using testing::eventually;
using testing::LogCapture;
using testing::py_run;
using testing::WorkerFixture;

// Shared by every test in this file: set by the global environment before the first test and
// deleted after the last, so every DispatchTest works against one server and clears it with
// FLUSHALL in SetUp.
redis::testing::RedisServer* g_server = nullptr;

// Global gtest environment, so its SetUp runs once before any test and its TearDown once after all
// of them.
class DispatchEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Logging is installed first so that output from the interpreter and server startup goes
    // through the test sink that LogCapture reads.
    testing::install_test_logging();
    (void)testing::python();
    // The server starts after the interpreter, and a startup problem is not fatal here: each
    // fixture's SetUp asserts that error() is empty before touching Redis.
    g_server = new redis::testing::RedisServer();
  }
  // Runs after the last test, when no fixture holds a connection to the server any more.
  void TearDown() override { delete g_server; }
};
// Holding the result in a namespace-scope constant registers the environment during static
// initialisation, before RUN_ALL_TESTS; gtest owns and deletes the object.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new DispatchEnvironment);

// Task id number n: 32 lower-case hex characters.
std::string tid(int n) { return fmt::format("{:032x}", n); }

// An envelope text: id, task, then `rest` (more members, without braces).
std::string env_text(const std::string& id, const std::string& task, const std::string& rest = "") {
  // For example, env_text("ab", "add", "\"args\":[1]") gives {"id":"ab","task":"add","args":[1]},
  // and with an empty rest there is no trailing comma. The id and task are pasted unescaped, so
  // callers pass only plain text.
  return "{\"id\":\"" + id + "\",\"task\":\"" + task + "\"" + (rest.empty() ? "" : "," + rest) +
         "}";
}

// `s` as the log sink writes a quoted field value.
std::string quoted(const std::string& s) {
  // Only the double quote and backslash are escaped. Multi-byte UTF-8 passes byte for byte, so the
  // expected preview of a cut text keeps its é characters as they are.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Parses and re-serialises so that the expected text has the same member order and number format
// as the worker's own output. Only `retries` is overwritten. A text that does not parse stops the
// whole test program.
std::string serialised(const std::string& text, std::uint32_t retries) {
  Result<envelope::Envelope> env = envelope::parse_envelope(text);
  if (!env) fatal("test envelope does not parse");
  env->retries = retries;
  return envelope::serialise_envelope(*env);
}

// The three field values of one dead-letter stream entry, in the order the worker writes the
// fields.
struct DeadLetter {
  std::string e, reason, error;
};

// A result record with its finished_at replaced by "T".
struct Record {
  // The record text, compared whole after its timestamp has been masked.
  std::string text;
  // The timestamp cut out of the text; stays 0 when the record has no finished_at.
  std::uint64_t finished_at = 0;
};

class DispatchTest : public ::testing::Test {
 protected:
  // 2 sync threads, 8 io permits; "lost" has an in-flight set but no
  // completion buffer, so every terminal write for it fails.
  // Each completion is flushed as soon as it arrives, unless a test asks for
  // a flush delay.
  explicit DispatchTest(std::uint64_t ack_flush_ms = 0) : w(options(ack_flush_ms)), conn(w.conn) {}

  // Only q and ttlq are ack queues, which is why "lost" lacks a completion buffer. io_concurrency
  // 8 is the permit count that the in-flight test expects to be fully returned.
  static testing::FixtureOptions options(std::uint64_t ack_flush_ms) {
    testing::FixtureOptions o;
    o.io_threads = 2;
    o.io_concurrency = 8;
    o.queues = {"q", "ttlq", "lost"};
    o.ack_queues = std::vector<std::string>{"q", "ttlq"};
    o.ack_flush_ms = ack_flush_ms;
    o.redis_url = g_server->url();
    return o;
  }

  // Runs before each test, so every case starts from an empty database with no leftover results,
  // dead letters or idempotency keys.
  void SetUp() override {
    ASSERT_EQ(g_server->error(), "");
    // FLUSHALL also drops the consumer groups, so create_groups must come after it. "lost" gets no
    // group, and tests that use it call spawn_entry directly instead of fetching.
    cmd(Command("FLUSHALL"));
    ASSERT_TRUE(w.rt.run(w.broker->create_groups({"q", "ttlq"})).ok());
  }

  ctx::WorkerContext& ctx() { return *w.ctx; }
  stats::Stats& stats() { return w.ctx->stats; }

  // Any transport or command error is fatal, so the helpers below can index into the reply without
  // checking it.
  Reply cmd(Command c) {
    Result<Reply> r = w.rt.run(conn->command(c));
    if (!r) fatal("test redis command failed");
    return std::move(r).value();
  }

  // XADDs one entry per text (none: an entry without "e"), reads them
  // through the group, spawns them all and waits until every entry task
  // ended. The entry ids, in order.
  std::vector<std::string> dispatch(const std::vector<std::optional<std::string>>& texts,
                                    const std::string& queue = "q") {
    const std::string key = envelope::queue_key(queue);
    for (const auto& t : texts)
      cmd(t ? Command("XADD", key, "*", "e", *t) : Command("XADD", key, "*", "x", "1"));
    // All entries are fetched in one read. The check on ids.size() below fails the test if a read
    // returned fewer entries than were added.
    auto batches = w.rt.run(broker::fetch_read(*conn, "test:1", {queue}, 10, texts.size()));
    EXPECT_TRUE(batches.ok());
    std::vector<std::string> ids;
    if (!batches.ok()) return ids;
    for (auto& batch : *batches) {
      for (auto& entry : batch.entries) {
        // Null when the entry has no "e" field; it is then passed on as nullopt, which is the path
        // that dead-letters an entry without a payload.
        const std::string* e = entry.field("e");
        ids.push_back(entry.id);
        spawn_entry(ctx(), queue, entry.id, e ? std::optional<std::string>(*e) : std::nullopt);
      }
    }
    EXPECT_EQ(ids.size(), texts.size());
    // Waits for every spawned task to end before the checks below, which would race the tasks if
    // run earlier.
    settled();
    for (const auto& id : ids) EXPECT_FALSE(ctx().inflight.contains(queue, id)) << id;
    // Finished: acknowledged and deleted.
    EXPECT_EQ(cmd(Command("XPENDING", key, "nesko"))[0].integer(), 0);
    // XLEN 0 shows each entry was also deleted from the stream, not only acknowledged.
    EXPECT_EQ(cmd(Command("XLEN", key)).integer(), 0);
    return ids;
  }

  // Returns an empty string when the fetch failed; the EXPECTs inside dispatch have already
  // reported that.
  std::string dispatch_one(const std::optional<std::string>& text, const std::string& queue = "q") {
    std::vector<std::string> ids = dispatch({text}, queue);
    return ids.empty() ? std::string() : ids[0];
  }

  // Waits until no entry task is in flight.
  void settled(std::chrono::milliseconds limit = 30s) {
    // eventually polls until the count reaches zero or the limit runs out. The repeated EXPECT_EQ
    // then prints the actual count on a timeout.
    EXPECT_TRUE(eventually([&] { return ctx().entries.count() == 0u; }, limit));
    EXPECT_EQ(ctx().entries.count(), 0u);
  }

  // Reads the whole dead-letter stream of the queue. An entry whose field list is not exactly e,
  // reason, error (six alternating names and values) fails the test and is left out of the result.
  std::vector<DeadLetter> dead_letters(const std::string& queue = "q") {
    std::vector<DeadLetter> out;
    Reply r = cmd(Command("XRANGE", envelope::dlq_key(queue), "-", "+"));
    for (const Reply& entry : r.elements()) {
      const Reply& f = entry[1];
      EXPECT_EQ(f.size(), 6u);
      if (f.size() != 6) continue;
      EXPECT_EQ(f[0].text(), "e");
      EXPECT_EQ(f[2].text(), "reason");
      EXPECT_EQ(f[4].text(), "error");
      out.push_back({std::string(f[1].text()), std::string(f[3].text()), std::string(f[5].text())});
    }
    return out;
  }

  // The stored result record of `id`, or none.
  std::optional<Record> result(const std::string& id) {
    // A nil reply means no record was written, which several cases expect, for example
    // store_result false.
    Reply r = cmd(Command("GET", envelope::result_key(id)));
    if (r.is_nil()) return std::nullopt;
    Record rec{std::string(r.text())};
    std::smatch m;
    // The timestamp differs from run to run. It is cut out so the rest of the text can be compared
    // as an exact string, while its value is still checked against the time bounds.
    static const std::regex finished("\"finished_at\":(\\d+)");
    if (std::regex_search(rec.text, m, finished)) {
      rec.finished_at = std::stoull(m[1]);
      rec.text = std::regex_replace(rec.text, finished, "\"finished_at\":T");
    }
    // Every record is written with the application's result_ttl (600 s).
    const std::int64_t ttl = cmd(Command("TTL", envelope::result_key(id))).integer();
    // The lower bound leaves about 10 s between the write and this TTL read.
    EXPECT_TRUE(ttl > 590 && ttl <= 600) << ttl;
    return rec;
  }

  // (member, score) of the queue's delayed set, lowest score first.
  std::vector<std::pair<std::string, std::uint64_t>> delayed(const std::string& queue = "q") {
    // ZRANGE WITHSCORES returns a flat list of member, score, member, score. Scores are parsed as
    // whole milliseconds, because the due times are written as integers.
    std::vector<std::pair<std::string, std::uint64_t>> out;
    Reply r = cmd(Command("ZRANGE", envelope::delayed_key(queue), "0", "-1", "WITHSCORES"));
    // i + 1 < size stops before an unpaired trailing element instead of reading past the end.
    for (std::size_t i = 0; i + 1 < r.size(); i += 2) {
      out.emplace_back(std::string(r[i].text()), std::stoull(std::string(r[i + 1].text())));
    }
    return out;
  }

  // Declared before conn: members are initialised in declaration order, and conn binds to a member
  // of w in the constructor.
  WorkerFixture w;
  // A reference, not a copy, so it always sees the fixture's current connection.
  std::unique_ptr<redis::Connection>& conn;
};

// The same pipeline with the default --ack-flush-ms of 2 ms.
class DefaultFlushDelay : public DispatchTest {
 protected:
  // The flush delay is fixed at construction, so a separate fixture is needed to run with a
  // non-zero delay.
  DefaultFlushDelay() : DispatchTest(2) {}
};

// Expected failure record with the timestamp already masked as T, and members in the order status,
// result, error, finished_at. The message is inserted unescaped.
std::string failure_record(const std::string& type, const std::string& message) {
  return R"({"status":"failure","result":null,"error":{"type":")" + type + R"(","message":")" +
         message + R"(","traceback":"","origin":"worker"},"finished_at":T})";
}

// The record written when a task is dead-lettered as malformed before running; the checks below
// expect it only when the envelope's id could be read.
std::string malformed_record() {
  return failure_record("Malformed", "task was dead lettered before it ran (reason malformed)");
}

// ------------------------------------------------------------------ checks before the run

struct PreRunCase {
  std::string name;
  // nullopt produces a stream entry without an "e" field.
  std::optional<std::string> e;
  std::string reason;
  // An empty string means the dead letter carries an empty payload.
  std::optional<std::string> payload;    // none: the whole "e" text
  // When unset, neither the lower-case nor the upper-case id may have a record.
  std::optional<std::string> record_of;  // the id whose failure record is written
  std::string record;
  std::string event;  // {entry} stands for the entry id
};

// Each case runs one entry alone, so the dead-letter count, the one " -> DLQ" event and the
// counters can be checked exactly.
TEST_F(DispatchTest, EachFailedCheckDeadLettersWithItsEventAndResultRule) {
  const std::string id = tid(1);
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  // Cut off after a comma, so this is not complete JSON.
  const std::string unparseable = R"({"id":")" + id + R"(","task":"add",)";
  const std::string no_task = R"({"id":")" + id + R"("})";
  // "{" and 200 two-byte characters: byte 256 is the second half of one.
  auto e_acute = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "\u00e9";
    return out;
  };
  const std::string long_unparseable = "{" + e_acute(200);
  // The text is valid JSON, but retries is negative, so the envelope is still rejected as
  // unparseable.
  const std::string wrong_type = env_text(id, "add", R"("retries":-1)");
  // More than 5000 bytes. This case expects the payload kept whole but no failure record, unlike
  // the short unregistered case.
  const std::string big_unregistered =
      env_text(id, "nope", R"("pad":")" + std::string(5000, 'p') + "\"");
  const std::string check3 =
      " WARN nesko_worker::dispatch: envelope unparseable or its id/task is invalid -> DLQ "
      "queue=\"q\" entry={entry} preview=";
  // The cases show when a failure record is written. It is written for a readable lower-case id (v
  // 2, wrong args shape, timeout 0, empty task, unregistered). It is not written for an upper-case
  // id, even when the timeout check names it, or for an unregistered text over 4096 bytes.
  const std::vector<PreRunCase> cases = {
      {"no e field", std::nullopt, "malformed", "", std::nullopt, "",
       R"( WARN nesko_worker::dispatch: stream entry has no "e" field -> DLQ queue="q" entry={entry})"},
      {"not JSON", unparseable, "malformed", std::nullopt, std::nullopt, "",
       check3 + quoted(unparseable)},
      {"not JSON, preview cut at a character boundary", long_unparseable, "malformed", std::nullopt,
       std::nullopt, "", check3 + quoted("{" + e_acute(127))},
      {"no task", no_task, "malformed", std::nullopt, std::nullopt, "", check3 + quoted(no_task)},
      {"negative retries", wrong_type, "malformed", std::nullopt, std::nullopt, "",
       check3 + quoted(wrong_type)},
      {"v 2", env_text(id, "add", R"("v":2)"), "malformed", std::nullopt, id, malformed_record(),
       " WARN nesko_worker::dispatch: envelope protocol version unsupported -> DLQ v=2 supported=1 "
       "id=" +
           id},
      {"args object", env_text(id, "add", R"("args":{"a":1})"), "malformed", std::nullopt, id,
       malformed_record(),
       " WARN nesko_worker::dispatch: args/kwargs wrong shape (must be array/object or null) -> "
       "DLQ id=" +
           id},
      {"kwargs array", env_text(id, "add", R"("kwargs":[1])"), "malformed", std::nullopt, id,
       malformed_record(),
       " WARN nesko_worker::dispatch: args/kwargs wrong shape (must be array/object or null) -> "
       "DLQ id=" +
           id},
      {"timeout 0", env_text(id, "add", R"("timeout_ms":0)"), "malformed", std::nullopt, id,
       malformed_record(), " WARN nesko_worker::dispatch: timeout_ms 0 rejected -> DLQ id=" + id},
      {"bad id and timeout 0", env_text(upper, "add", R"("timeout_ms":0)"), "malformed",
       std::nullopt, std::nullopt, "",
       " WARN nesko_worker::dispatch: timeout_ms 0 rejected -> DLQ id=" + upper},
      {"upper-case id", env_text(upper, "add"), "malformed", std::nullopt, std::nullopt, "",
       check3 + quoted(env_text(upper, "add"))},
      {"empty task", env_text(id, ""), "malformed", std::nullopt, id, malformed_record(),
       check3 + quoted(env_text(id, ""))},
      {"unregistered", env_text(id, "nope"), "unregistered", std::nullopt, id,
       failure_record("UnregisteredTask",
                      "task was dead lettered before it ran (reason unregistered)"),
       " WARN nesko_worker::dispatch: unregistered task -> DLQ task=nope id=" + id},
      {"unregistered, over 4096 bytes", big_unregistered, "unregistered", std::nullopt,
       std::nullopt, "",
       " WARN nesko_worker::dispatch: unregistered task -> DLQ task=nope id=" + id},
  };
  // Runs alongside the cases. Every case dead-letters exactly one entry, so the dlq counter must
  // equal n after each one.
  std::uint64_t n = 0;
  for (const PreRunCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears both possible record keys and the DLQ first, so the size check and the absence checks
    // see only this case.
    cmd(Command("DEL", envelope::result_key(id), envelope::result_key(upper),
                envelope::dlq_key("q")));
    LogCapture log;
    // Brackets the dispatch so the record's finished_at must fall between these two readings.
    const std::uint64_t before = clock::now_ms();
    const std::string entry = dispatch_one(c.e);
    const std::uint64_t after = clock::now_ms();
    ++n;

    std::vector<DeadLetter> dl = dead_letters();
    ASSERT_EQ(dl.size(), 1u);
    EXPECT_EQ(dl[0].e, c.payload ? *c.payload : *c.e);
    EXPECT_EQ(dl[0].reason, c.reason);
    EXPECT_EQ(dl[0].error, "");
    if (c.record_of) {
      std::optional<Record> rec = result(*c.record_of);
      ASSERT_TRUE(rec.has_value());
      EXPECT_EQ(rec->text, c.record);
      EXPECT_GE(rec->finished_at, before);
      EXPECT_LE(rec->finished_at, after);
    } else {
      EXPECT_FALSE(result(id).has_value());
      EXPECT_FALSE(result(upper).has_value());
    }
    std::string event = c.event;
    // XADD with "*" assigns the entry id, so the placeholder (seven characters) is filled in only
    // after dispatch.
    if (auto at = event.find("{entry}"); at != std::string::npos) event.replace(at, 7, entry);
    // Exactly one dead-letter event per case: no check may log twice or fall through to a second
    // one.
    EXPECT_EQ(log.lines(" -> DLQ"), std::vector<std::string>{event});
    EXPECT_EQ(stats().dlq.load(), n);
  }
  // Every entry counts as fetched, and none of them reaches the run, so no run outcome is counted.
  EXPECT_EQ(stats().fetched.load(), n);
  EXPECT_EQ(stats().ok.load() + stats().failed.load() + stats().retried.load(), 0u);
}

TEST_F(DispatchTest, EnvelopeAtTheSizeLimitRunsAndOneByteMoreIsCutOnACharacterBoundary) {
  // The text's byte 4096 falls inside a three-byte character, so the kept
  // payload ends after byte 4095.
  const std::string head = env_text(tid(2), "add", R"("args":[1,2],"pad":")");
  // head plus the padding is 4095 bytes. The three € signs add 9 bytes and the closing quote and
  // brace add 2, so at_limit is 4106 bytes and its first € starts at byte 4096.
  const std::string at_limit =
      head + std::string(4095 - head.size(), 'x') + "\u20ac\u20ac\u20ac\"}";
  // 4107 bytes, one over the limit set below.
  const std::string over = at_limit + " ";  // trailing whitespace: still a valid envelope
  // The context reads the options through its reference.
  w.args.max_envelope_bytes = at_limit.size();

  LogCapture log;
  dispatch_one(at_limit);
  std::optional<Record> rec = result(tid(2));
  ASSERT_TRUE(rec.has_value());
  // add of 1 and 2: a text of exactly the maximum size is accepted and runs.
  EXPECT_EQ(rec->text, R"({"status":"success","result":3,"error":null,"finished_at":T})");

  // Removes the record from the first run so the absence check below refers to the oversize entry
  // alone.
  cmd(Command("DEL", envelope::result_key(tid(2))));
  dispatch_one(over);
  std::vector<DeadLetter> dl = dead_letters();
  ASSERT_EQ(dl.size(), 1u);
  // The kept payload stops after byte 4095, before the first €, instead of splitting the
  // character.
  EXPECT_EQ(dl[0].e, over.substr(0, 4095));
  EXPECT_EQ(dl[0].reason, "malformed");
  EXPECT_EQ(dl[0].error, "");
  EXPECT_FALSE(result(tid(2)).has_value());
  // The event reports the text length and the cap, here 4107 and 4106.
  EXPECT_EQ(log.lines("exceeds max size"),
            std::vector<std::string>{
                fmt::format(" WARN nesko_worker::dispatch: envelope exceeds max size -> DLQ "
                            "len={} cap={}",
                            over.size(), at_limit.size())});
  // One success from at_limit and one dead letter from over, with nothing else counted.
  EXPECT_EQ(stats().ok.load(), 1u);
  EXPECT_EQ(stats().dlq.load(), 1u);

  // An oversize text of at most 4096 bytes is kept whole, and the id it
  // names gets a failure record.
  w.args.max_envelope_bytes = 10;
  // Far over the 10-byte cap but under 4096 bytes. In contrast to the 4107-byte text, its id gets
  // the malformed failure record.
  const std::string small = env_text(tid(3), "add", R"("args":[1,2])");
  // Only the DLQ is cleared. Result tid(3) was never written, so its later presence comes from
  // this dispatch.
  cmd(Command("DEL", envelope::dlq_key("q")));
  dispatch_one(small);
  dl = dead_letters();
  ASSERT_EQ(dl.size(), 1u);
  EXPECT_EQ(dl[0].e, small);
  EXPECT_EQ(dl[0].reason, "malformed");
  std::optional<Record> malformed = result(tid(3));
  ASSERT_TRUE(malformed.has_value());
  EXPECT_EQ(malformed->text, malformed_record());
}

// Crash recovery's dead letter: the payload as it was, the error field empty
// unless the caller gives an error, and a failure record for the id the
// payload names whatever its store_result says.
TEST_F(DispatchTest, DeadLetterUnrunForCrashRecovery) {
  const std::string text = env_text(tid(5), "add", R"("store_result":false)");
  // error is what the caller passes in, dlq_error is the expected error field of the dead letter,
  // and record is the expected result text.
  struct Case {
    std::optional<envelope::ErrorJson> error;
    std::string dlq_error;
    std::string record;
  };
  // Without an error the record gets a type derived from the reason. With one, the same error
  // becomes the DLQ error field and the record's error, unchanged.
  const std::vector<Case> cases = {
      {std::nullopt, "",
       failure_record("RedeliveryLimitExceeded",
                      "task was dead lettered before it ran (reason redelivery_limit)")},
      {envelope::ErrorJson{"Boom", "given", "tb", "worker"},
       R"({"type":"Boom","message":"given","traceback":"tb","origin":"worker"})",
       R"({"status":"failure","result":null,"error":{"type":"Boom","message":"given","traceback":"tb","origin":"worker"},"finished_at":T})"},
  };
  std::uint64_t n = 0;
  for (const Case& c : cases) {
    cmd(Command("DEL", envelope::dlq_key("q"), envelope::result_key(tid(5))));
    // The stream key of queue q; it is the stream that fetch_read reads for {"q"} below.
    cmd(Command("XADD", "nesko:q:q", "*", "e", text));
    // The entry is read through the group so it sits in the pending list. This shows that
    // dead_letter_unrun both acknowledges it and removes it.
    auto batches = w.rt.run(broker::fetch_read(*conn, "test:1", {"q"}, 10, 1));
    ASSERT_TRUE(batches.ok());
    const std::string entry = (*batches)[0].entries.at(0).id;
    // Called directly, not through spawn_entry, as the crash-recovery path does; the entry never
    // runs.
    w.rt.run(
        dead_letter_unrun(ctx(), "q", entry, text, envelope::DlqReason::redelivery_limit, c.error));
    ++n;
    std::vector<DeadLetter> dl = dead_letters();
    ASSERT_EQ(dl.size(), 1u);
    EXPECT_EQ(dl[0].e, text);
    EXPECT_EQ(dl[0].reason, "redelivery_limit");
    EXPECT_EQ(dl[0].error, c.dlq_error);
    std::optional<Record> rec = result(tid(5));
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->text, c.record);
    // Even without a run, the entry ends acknowledged and deleted, like a normal finish.
    EXPECT_EQ(cmd(Command("XPENDING", "nesko:q:q", "nesko"))[0].integer(), 0);
    EXPECT_EQ(cmd(Command("XLEN", "nesko:q:q")).integer(), 0);
    EXPECT_EQ(stats().dlq.load(), n);
  }
}

// ------------------------------------------------------------------ runs and successes

TEST_F(DispatchTest, AcceptedEnvelopesRunAndStoreTheirResult) {
  // v 0 and v 1 are both accepted. Null args and kwargs mean the same as absent ones. kwargs come
  // back in key order ({"b":1,"a":2} returns as a, b). meta returns the envelope's id, retries,
  // max_retries and queue member ("elsewhere", not the stream it came from).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {env_text(tid(10), "add", R"("v":0,"args":[1,2])"), "3"},
      {env_text(tid(11), "add", R"("v":1,"args":[1,2])"), "3"},
      {env_text(tid(12), "echo", R"("args":null,"kwargs":null)"), R"({"args":[],"kwargs":{}})"},
      {env_text(tid(13), "echo"), R"({"args":[],"kwargs":{}})"},
      {env_text(tid(14), "echo", R"("args":[1,"x"],"kwargs":{"k":[true]})"),
       R"({"args":[1,"x"],"kwargs":{"k":[true]}})"},
      {env_text(tid(15), "aadd", R"("args":[2,3])"), "5"},
      {env_text(tid(16), "aecho", R"("kwargs":{"b":1,"a":2})"),
       R"({"args":[],"kwargs":{"a":2,"b":1}})"},
      {env_text(tid(17), "meta", R"("retries":1,"max_retries":4,"queue":"elsewhere")"),
       "[\"" + tid(17) + R"(",1,4,"elsewhere"])"},
  };
  std::vector<std::optional<std::string>> texts;
  for (const auto& c : cases) texts.emplace_back(c.first);
  const std::uint64_t before = clock::now_ms();
  // All eight go through one fetch and run together on the fixture's threads.
  dispatch(texts);
  const std::uint64_t after = clock::now_ms();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Ids were given as 10 + index, so each record is matched to its case.
    std::optional<Record> rec = result(tid(10 + static_cast<int>(i)));
    ASSERT_TRUE(rec.has_value()) << i;
    EXPECT_EQ(rec->text, R"({"status":"success","result":)" + cases[i].second +
                             R"(,"error":null,"finished_at":T})");
    EXPECT_GE(rec->finished_at, before);
    EXPECT_LE(rec->finished_at, after);
  }
  EXPECT_EQ(stats().ok.load(), cases.size());
  EXPECT_EQ(stats().fetched.load(), cases.size());
  // Not one entry failed, retried or was dead-lettered.
  EXPECT_EQ(stats().dlq.load() + stats().failed.load() + stats().retried.load(), 0u);
  EXPECT_TRUE(dead_letters().empty());
  EXPECT_TRUE(delayed().empty());
}

TEST_F(DispatchTest, SuccessWithoutStoreResultWritesNothingButTheAcknowledgement) {
  // Both a sync and an async task: neither path may write a record when store_result is false.
  dispatch_one(env_text(tid(20), "add", R"("args":[1,2],"store_result":false)"));
  dispatch_one(env_text(tid(21), "aadd", R"("args":[1,2],"store_result":false)"));
  EXPECT_FALSE(result(tid(20)).has_value());
  EXPECT_FALSE(result(tid(21)).has_value());
  EXPECT_EQ(stats().ok.load(), 2u);
  EXPECT_EQ(cmd(Command("DBSIZE")).integer(), 2);  // the two queue streams alone
}

// ------------------------------------------------------------------ expiry

TEST_F(DispatchTest, ExpiryByQueueTtlAndExpiresAt) {
  // Read once, so every deadline below is fixed relative to the same instant.
  const std::uint64_t now = clock::now_ms();
  struct Case {
    std::string name;
    std::string queue;
    // Per-queue TTL in milliseconds; the key "*" applies to queues without their own entry.
    std::map<std::string, std::uint64_t> ttls;
    std::string members;
    // The expected deadline is the earlier of expires_at and enqueued_at plus the queue TTL.
    std::optional<std::uint64_t> deadline;  // none: the task runs
    bool store_result = true;
  };
  // A deadline one second in the past, shared by the cases that expect expiry through expires_at.
  const std::string ea_past = std::to_string(now - 1000);
  // Worked deadlines: enqueued now-5000 with TTL 1000 gives now-4000. The TTL deadline now+59000
  // loses to expires_at now-500. enqueued_at 0 turns the TTL off, so only expires_at counts.
  // ttlq's own 60000 TTL overrides "*" 1000 and keeps the task alive.
  const std::vector<Case> cases = {
      {"expires_at ahead", "q", {}, "\"expires_at\":" + std::to_string(now + 60000), std::nullopt},
      {"expires_at passed", "q", {}, "\"expires_at\":" + ea_past, now - 1000},
      {"expires_at passed, no result",
       "q",
       {},
       "\"store_result\":false,\"expires_at\":" + ea_past,
       now - 1000,
       false},
      {"queue ttl passed",
       "q",
       {{"q", 1000}},
       "\"enqueued_at\":" + std::to_string(now - 5000),
       now - 4000},
      {"queue ttl ahead",
       "q",
       {{"q", 60000}},
       "\"enqueued_at\":" + std::to_string(now - 5000),
       std::nullopt},
      {"ttl, enqueued_at 0: expires_at ahead counts",
       "q",
       {{"q", 1000}},
       "\"enqueued_at\":0,\"expires_at\":" + std::to_string(now + 60000),
       std::nullopt},
      {"ttl, enqueued_at 0: expires_at passed counts",
       "q",
       {{"q", 1000}},
       "\"enqueued_at\":0,\"expires_at\":" + ea_past,
       now - 1000},
      {"expires_at below the ttl deadline",
       "q",
       {{"q", 60000}},
       "\"enqueued_at\":" + std::to_string(now - 1000) +
           ",\"expires_at\":" + std::to_string(now - 500),
       now - 500},
      {"star ttl", "q", {{"*", 1000}}, "\"enqueued_at\":" + std::to_string(now - 5000), now - 4000},
      {"own ttl before star",
       "ttlq",
       {{"ttlq", 60000}, {"*", 1000}},
       "\"enqueued_at\":" + std::to_string(now - 5000),
       std::nullopt},
  };
  std::uint64_t expired = 0;
  // Ids start at 31 so they do not collide with other tests' tid numbers.
  int n = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = tid(++n);
    const std::string text = env_text(id, "add", R"("args":[1,1],)" + c.members);
    // The map is read from the context at pickup, so each case can replace it before dispatching.
    ctx().queue_ttl_ms = c.ttls;
    // Only the DLQ of this case's queue is cleared; result ids are distinct per case.
    cmd(Command("DEL", envelope::dlq_key(c.queue)));
    LogCapture log;
    dispatch_one(text, c.queue);
    std::optional<Record> rec = result(id);
    std::vector<DeadLetter> dl = dead_letters(c.queue);
    // Not expired: the task runs normally and logs no expiry event.
    if (!c.deadline) {
      ASSERT_TRUE(rec.has_value());
      EXPECT_EQ(rec->text, R"({"status":"success","result":2,"error":null,"finished_at":T})");
      EXPECT_TRUE(dl.empty());
      EXPECT_TRUE(log.lines("expired").empty());
      continue;
    }
    ++expired;
    ASSERT_EQ(dl.size(), 1u);
    EXPECT_EQ(dl[0].e, text);
    EXPECT_EQ(dl[0].reason, "expired");
    EXPECT_EQ(dl[0].error, "");
    auto lines = log.lines("task expired before execution");
    ASSERT_EQ(lines.size(), 1u);
    // The pickup time is in the event; the record repeats it.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[0], m, std::regex("now=(\\d+) ")));
    // The pickup time comes only from the log line. The deadline, late_ms and the record are all
    // checked against it.
    const std::uint64_t picked = std::stoull(m[1]);
    EXPECT_GT(picked, *c.deadline);
    // late_ms is the pickup time minus the deadline. For example, a deadline of now-1000 picked up
    // a few milliseconds later gives just over 1000.
    EXPECT_EQ(
        lines[0],
        fmt::format(" WARN nesko_worker::dispatch: task expired before execution -> DLQ task=add "
                    "id={} deadline={} now={} late_ms={}",
                    id, *c.deadline, picked, picked - *c.deadline));
    // Expiry still dead-letters and logs when store_result is false; only the record is skipped.
    if (!c.store_result) {
      EXPECT_FALSE(rec.has_value());
      continue;
    }
    ASSERT_TRUE(rec.has_value());
    // The expiry record's finished_at is the pickup time itself, not a later write time.
    EXPECT_EQ(rec->finished_at, picked);
    // The members are in alphabetical order, unlike the success and failure records. The doubled
    // braces are fmt's escape for literal braces.
    EXPECT_EQ(
        rec->text,
        fmt::format(
            R"({{"error":{{"message":"task expired at {} (picked up at {}, {}ms late) and was )"
            R"(discarded without running","origin":"worker","traceback":"","type":"Expired"}},)"
            R"("finished_at":T,"result":null,"status":"expired"}})",
            *c.deadline, picked, picked - *c.deadline));
  }
  // Each expiry counts as both expired and dlq, and every other case counts as ok.
  EXPECT_EQ(stats().expired.load(), expired);
  EXPECT_EQ(stats().dlq.load(), expired);
  EXPECT_EQ(stats().ok.load(), cases.size() - expired);
}

// ------------------------------------------------------------------ idempotency

TEST_F(DispatchTest, SecondEnvelopeWithTheSameKeyIsADuplicateOfTheFirst) {
  const std::string key = "order-42";
  // The hex form of the key is what the idempotency key name is built from, so the test derives it
  // the same way.
  const std::string hex = idempotency_hex(key);
  LogCapture log;
  dispatch_one(env_text(tid(50), "add", R"("args":[1,2],"idempotency_key":")" + key + "\""));
  // The key's value names the claiming task id.
  EXPECT_EQ(cmd(Command("GET", envelope::idemp_key(hex))).text(), tid(50));
  // EX = max(idemp_ttl 30, ceil((300000 + 2000) / 1000)) = 302.
  const std::int64_t ttl = cmd(Command("TTL", envelope::idemp_key(hex))).integer();
  // Allows about 12 s of slack below the computed 302 between the SET and this read.
  EXPECT_TRUE(ttl > 290 && ttl <= 302) << ttl;

  // Same key, a different id and different args: the task does not run, and the record names the
  // first id as claimant.
  dispatch_one(env_text(tid(51), "add", R"("args":[5,5],"idempotency_key":")" + key + "\""));
  std::optional<Record> dup = result(tid(51));
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->text, R"({"claimant_id":")" + tid(50) +
                           R"(","error":null,"finished_at":T,"result":null,"status":"duplicate"})");
  EXPECT_EQ(log.lines("idempotency key held"),
            std::vector<std::string>{
                "DEBUG nesko_worker::dispatch: idempotency key held -> duplicate id=" + tid(51) +
                " claimant=" + tid(50)});
  // A duplicate is counted as ok as well as duplicate.
  EXPECT_EQ(stats().ok.load(), 2u);
  EXPECT_EQ(stats().duplicate.load(), 1u);

  // Without store_result: finished, no record.
  dispatch_one(env_text(tid(52), "add",
                        R"("args":[1,1],"store_result":false,"idempotency_key":")" + key + "\""));
  EXPECT_FALSE(result(tid(52)).has_value());
  EXPECT_EQ(stats().duplicate.load(), 2u);

  // The holder's own redelivery claims again (code 2) and runs.
  cmd(Command("DEL", envelope::result_key(tid(50))));
  // Same id as the holder: the claim succeeds again and the task runs a second time.
  dispatch_one(env_text(tid(50), "add", R"("args":[1,2],"idempotency_key":")" + key + "\""));
  std::optional<Record> again = result(tid(50));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->text, R"({"status":"success","result":3,"error":null,"finished_at":T})");
  // Four ok in total: the first run, both duplicates and the rerun. The duplicate count stays at
  // 2.
  EXPECT_EQ(stats().ok.load(), 4u);
  EXPECT_EQ(stats().duplicate.load(), 2u);
}

TEST_F(DispatchTest, FailedClaimLetsTheTaskRun) {
  const std::string key = "wrong-type";
  // A list under the key makes the claim script's GET fail.
  cmd(Command("RPUSH", envelope::idemp_key(idempotency_hex(key)), "x"));
  LogCapture log;
  dispatch_one(env_text(tid(55), "add", R"("args":[2,2],"idempotency_key":")" + key + "\""));
  std::optional<Record> rec = result(tid(55));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->text, R"({"status":"success","result":4,"error":null,"finished_at":T})");
  auto lines = log.lines("idempotency SET failed");
  ASSERT_EQ(lines.size(), 1u);
  // The whole line is matched; the Redis error text sits inside the parentheses.
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(" WARN nesko_worker::dispatch: idempotency SET failed \\(.*WRONGTYPE.*\\); "
                 "executing anyway id=" +
                 tid(55))))
      << lines[0];
  EXPECT_EQ(stats().ok.load(), 1u);
  // A failed claim is neither a duplicate nor a failure: the task runs and counts as ok.
  EXPECT_EQ(stats().duplicate.load(), 0u);
}

// ------------------------------------------------------------------ retries

struct RetryCase {
  std::string name;
  std::string task;
  std::string members;
  // The expected retries in the delayed member: the envelope's retries plus one.
  std::uint32_t retries_after;
  // Inclusive bounds in milliseconds on both the logged delay and the due time's offset.
  std::uint64_t min_delay, max_delay;
};

TEST_F(DispatchTest, RetryableOutcomesGoToTheDelayedSetWithRetriesPlusOne) {
  // Worked delays: base 100, factor 3 at retries 2 gives 100 × 3² = 900. A countdown of 2.5 s
  // gives 2500 ms, and a negative countdown gives 0. 3456000 s (40 days) is capped to 2592000000
  // ms (30 days). A null countdown falls back to the backoff, here 700.
  const std::vector<RetryCase> cases = {
      {"failure, backoff", "fail", R"("args":["boom"],"jitter":false,"backoff_base_ms":1000)", 1,
       1000, 1000},
      {"failure, jittered default backoff", "fail", R"("args":["boom"])", 1, 250, 500},
      {"failure, third retry", "fail",
       R"("args":["boom"],"retries":2,"jitter":false,"backoff_base_ms":100,"backoff_factor":3.0)",
       3, 900, 900},
      {"retry with countdown", "retry", R"("args":[2.5])", 1, 2500, 2500},
      {"retry with countdown 0", "retry", R"("args":[0],"retries":1)", 2, 0, 0},
      {"retry with negative countdown", "retry", R"("args":[-3])", 1, 0, 0},
      {"retry with countdown of 40 days", "retry", R"("args":[3456000])", 1, 2592000000,
       2592000000},
      {"retry without countdown", "retry", R"("args":[null],"jitter":false,"backoff_base_ms":700)",
       1, 700, 700},
      {"async failure", "afail", R"("jitter":false,"backoff_base_ms":1000)", 1, 1000, 1000},
      {"async retry", "aretry", R"("args":[1.5])", 1, 1500, 1500},
      {"cpu task: lost worker", "heavy", R"("args":[3],"jitter":false,"backoff_base_ms":1000)", 1,
       1000, 1000},
  };
  // Ids start at 61 for this test.
  int n = 60;
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = tid(++n);
    const std::string text = env_text(id, c.task, c.members);
    // Clears the delayed set so exactly one member belongs to this case.
    cmd(Command("DEL", envelope::delayed_key("q")));
    LogCapture log;
    const std::uint64_t before = clock::now_ms();
    dispatch_one(text);
    const std::uint64_t after = clock::now_ms();
    auto set = delayed();
    ASSERT_EQ(set.size(), 1u);
    // The member is the whole re-serialised envelope with retries increased, which is what a later
    // reschedule reads back.
    EXPECT_EQ(set[0].first, serialised(text, c.retries_after));
    // The score is an absolute due time in ms, so it must fall between before + min_delay and
    // after + max_delay.
    EXPECT_GE(set[0].second, before + c.min_delay);
    EXPECT_LE(set[0].second, after + c.max_delay);
    // A scheduled retry writes no result record.
    EXPECT_FALSE(result(id).has_value());
    auto lines = log.lines("scheduled retry");
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    // The logged delay is captured and checked against the same bounds as the score.
    ASSERT_TRUE(std::regex_match(
        lines[0], m,
        std::regex("DEBUG nesko_worker::dispatch: scheduled retry id=" + id +
                   " retries=" + std::to_string(c.retries_after) + " delay_ms=(\\d+)")))
        << lines[0];
    const std::uint64_t delay = std::stoull(m[1]);
    EXPECT_GE(delay, c.min_delay);
    EXPECT_LE(delay, c.max_delay);
  }
  // Each case counts only as retried, never as ok, failed or dead-lettered.
  EXPECT_EQ(stats().retried.load(), cases.size());
  EXPECT_EQ(stats().dlq.load() + stats().ok.load() + stats().failed.load(), 0u);
  EXPECT_TRUE(dead_letters().empty());
}

// ------------------------------------------------------------------ dead letters after the run

struct AfterRunCase {
  std::string name;
  std::string task;
  std::string members;
  std::string reason;
  // Compared as type|message|origin in one string.
  std::string error;  // type|message|origin
  // false requires a traceback member that is present but empty: text_of returns "<missing>" for
  // an absent member, and "<missing>" is not empty.
  bool traceback;     // the attempt's error carries one
  bool record = true;
};

TEST_F(DispatchTest, ExhaustedAndFinalFailuresAreDeadLetteredWithTheAttemptsError) {
  // max_retries 0, or retries equal to max_retries, dead-letters with reason max_retries. A result
  // that is not JSON is not_retryable whatever retries remain, has origin worker and no traceback.
  // A cpu task with no retries carries WorkerLost.
  const std::vector<AfterRunCase> cases = {
      {"max_retries 0", "fail", R"("args":["boom"],"max_retries":0)", "max_retries",
       "ValueError|boom|task", true},
      {"retries used up", "fail", R"("args":["boom"],"retries":3,"max_retries":3)", "max_retries",
       "ValueError|boom|task", true},
      {"retry request, retries used up", "retry", R"("args":[5],"retries":2,"max_retries":2)",
       "max_retries", "Retry|again|task", true},
      {"non-JSON result", "bad_result", "", "not_retryable",
       "SerializationError|task result is not JSON serializable: Object of type set is not JSON "
       "serializable|worker",
       false},
      {"non-JSON result, retries left do not matter", "bad_result", R"("max_retries":9)",
       "not_retryable",
       "SerializationError|task result is not JSON serializable: Object of type set is not JSON "
       "serializable|worker",
       false},
      {"non-JSON result without store_result", "bad_result", R"("store_result":false)",
       "not_retryable",
       "SerializationError|task result is not JSON serializable: Object of type set is not JSON "
       "serializable|worker",
       false, false},
      {"cpu task, no retries", "heavy", R"("args":[3],"max_retries":0)", "max_retries",
       "WorkerLost|cpu pool closed|worker", false},
  };
  // Ids start at 81 for this test.
  int n = 80;
  std::uint64_t count = 0;
  for (const AfterRunCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = tid(++n);
    const std::string text = env_text(id, c.task, c.members);
    cmd(Command("DEL", envelope::dlq_key("q")));
    dispatch_one(text);
    ++count;
    std::vector<DeadLetter> dl = dead_letters();
    ASSERT_EQ(dl.size(), 1u);
    // The envelope as it stood, retries not incremented.
    EXPECT_EQ(dl[0].e, serialised(text, envelope::parse_envelope(text)->retries));
    EXPECT_EQ(dl[0].reason, c.reason);
    // The error field must itself be a JSON object; a non-object would make if_object null.
    Result<json::Value> error = json::parse(dl[0].error);
    ASSERT_TRUE(error.ok()) << dl[0].error;
    const json::Object& e = *error->if_object();
    auto text_of = [&](const char* k) {
      const json::Value* v = e.find(k);
      return v && v->if_string() ? *v->if_string() : std::string("<missing>");
    };
    EXPECT_EQ(text_of("type") + "|" + text_of("message") + "|" + text_of("origin"), c.error);
    EXPECT_EQ(!text_of("traceback").empty(), c.traceback);

    std::optional<Record> rec = result(id);
    if (!c.record) {
      EXPECT_FALSE(rec.has_value());
      continue;
    }
    ASSERT_TRUE(rec.has_value());
    // The record embeds the same error text as the dead letter, byte for byte.
    EXPECT_EQ(rec->text, R"({"status":"failure","result":null,"error":)" + dl[0].error +
                             R"(,"finished_at":T})");
  }
  // Each case counts as both failed and dlq, and never as retried or ok.
  EXPECT_EQ(stats().failed.load(), count);
  EXPECT_EQ(stats().dlq.load(), count);
  EXPECT_EQ(stats().retried.load() + stats().ok.load(), 0u);
  EXPECT_TRUE(delayed().empty());
}

// ------------------------------------------------------------------ failed terminal writes

// The queue "lost" has no completion buffer: every finish fails, nothing is
// written, the entry stays where it was, and only a failed success counts.
TEST_F(DispatchTest, FailedTerminalWritesAreLoggedOncePerPath) {
  // tid(99) already holds the key "held", so the tid(95) case takes the duplicate path.
  cmd(Command("SET", envelope::idemp_key(idempotency_hex("held")), tid(99)));
  const std::string past = std::to_string(clock::now_ms() - 1000);
  // One case per finishing path. {e} stands for the error text, which is checked separately below.
  const std::vector<std::tuple<std::optional<std::string>, std::string>> cases = {
      {env_text(tid(90), "add", R"("args":[1,1])"),
       "ERROR nesko_worker::dispatch: success finish write failed: {e} id=" + tid(90)},
      {env_text(tid(91), "fail", R"("args":["x"])"),
       "ERROR nesko_worker::dispatch: retry write failed: {e} id=" + tid(91)},
      {env_text(tid(92), "bad_result"),
       "ERROR nesko_worker::dispatch: dlq write failed: {e} id=" + tid(92)},
      {std::nullopt,
       "ERROR nesko_worker::dispatch: terminal dlq write failed: {e} reason=\"malformed\""},
      {env_text(tid(93), "nope"),
       "ERROR nesko_worker::dispatch: terminal dlq write failed: {e} reason=\"unregistered\""},
      {env_text(tid(94), "add", "\"expires_at\":" + past),
       "ERROR nesko_worker::dispatch: expired finish write failed: {e} id=" + tid(94)},
      {env_text(tid(95), "add", R"("idempotency_key":"held")"),
       "ERROR nesko_worker::dispatch: duplicate finish write failed: {e} id=" + tid(95)},
  };
  // "lost" has no group, so entries are not fetched: the ids are made up as 7-1, 7-2 and so on,
  // and passed straight to spawn_entry.
  int seq = 0;
  for (const auto& [text, want] : cases) {
    LogCapture log;
    const std::string entry = "7-" + std::to_string(++seq);
    spawn_entry(ctx(), "lost", entry, text);
    settled();
    // The entry leaves the in-flight set even though its finish write failed.
    EXPECT_FALSE(ctx().inflight.contains("lost", entry));
    auto lines = log.lines("ERROR");
    ASSERT_EQ(lines.size(), 1u) << want;
    // The expected line is split at {e}, so the prefix and suffix are compared exactly while the
    // middle only needs to name the missing buffer.
    const std::string prefix = want.substr(0, want.find("{e}"));
    const std::string suffix = want.substr(want.find("{e}") + 3);
    EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
    EXPECT_NE(lines[0].find("no completion buffer for queue lost"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - suffix.size()), suffix);
  }
  // Of all paths, only a successful run whose write failed is counted, and it counts as failed.
  EXPECT_EQ(stats().failed.load(), 1u);  // the success whose write failed
  EXPECT_EQ(stats().ok.load() + stats().retried.load() + stats().dlq.load() +
                stats().expired.load() + stats().duplicate.load(),
            0u);
  // Nothing reached Redis but the key the test set.
  EXPECT_EQ(cmd(Command("DBSIZE")).integer(), 3);  // the two streams and the idempotency key
}

// ------------------------------------------------------------------ batching

// Entries finished one after another through flushers with the default
// --ack-flush-ms (2 ms): each waits for the flush delay, then is answered.
TEST_F(DefaultFlushDelay, EntriesOneAfterAnotherAreEachAnswered) {
  // One entry at a time, each fetched and spawned alone, so no completion can share a flush with
  // another.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string id = tid(120 + i);
    cmd(Command("XADD", "nesko:q:q", "*", "e", env_text(id, "add", R"("args":[1,2])")));
    auto batches = w.rt.run(broker::fetch_read(*conn, "test:1", {"q"}, 10, 1));
    ASSERT_TRUE(batches.ok());
    ASSERT_EQ(batches->size(), 1u);
    const broker::StreamEntry& entry = (*batches)[0].entries.at(0);
    spawn_entry(ctx(), "q", entry.id, *entry.field("e"));
    // A shorter limit than the default 30 s, because with a 2 ms delay the answer should come
    // quickly.
    settled(5s);
    // Repeats the check with a message that names the entry that was not answered.
    ASSERT_EQ(ctx().entries.count(), 0u) << "entry " << i << " was never answered";
    EXPECT_TRUE(result(id).has_value());
  }
  EXPECT_EQ(stats().ok.load(), 3u);
}

// ------------------------------------------------------------------ in flight

TEST_F(DispatchTest, EntryIsInFlightWhileItRunsAndNotAfter) {
  struct OpenGate {
    // Runs on every exit, including a failed ASSERT, so the blocked task is released and settled()
    // can finish in other tests.
    ~OpenGate() { py_run("lanes_app.gate.set()"); }
  } open;
  // Cleared before the entry is spawned, so the "block" task waits inside its body.
  ASSERT_TRUE(py_run("lanes_app.gate.clear()"));
  cmd(Command("XADD", "nesko:q:q", "*", "e", env_text(tid(100), "block")));
  auto batches = w.rt.run(broker::fetch_read(*conn, "test:1", {"q"}, 10, 1));
  ASSERT_TRUE(batches.ok());
  const broker::StreamEntry& entry = (*batches)[0].entries[0];
  spawn_entry(ctx(), "q", entry.id, *entry.field("e"));
  // And one whose id does not parse: counted, never registered.
  spawn_entry(ctx(), "lost", "not-an-id", std::nullopt);
  // Waits until the bad-id task has ended and only the blocked task remains.
  EXPECT_TRUE(eventually([&] { return ctx().entries.count() == 1u; }));
  // The semaphore shows the task is inside its body, so the checks below see it mid-run and not
  // before it started.
  ASSERT_TRUE(py_run("assert lanes_app.entered.acquire(timeout=30)"));
  EXPECT_TRUE(ctx().inflight.contains("q", entry.id));
  EXPECT_EQ(ctx().entries.count(), 1u);
  // The running task holds exactly one io permit.
  EXPECT_EQ(stats().inflight_io.load(), 1);
  EXPECT_EQ(stats().fetched.load(), 2u);

  // Opening the gate lets the task return "released" and finish.
  ASSERT_TRUE(py_run("lanes_app.gate.set()"));
  settled();
  EXPECT_FALSE(ctx().inflight.contains("q", entry.id));
  EXPECT_EQ(stats().inflight_io.load(), 0);
  // All 8 permits are free again: the finished task returned its permit.
  EXPECT_EQ(ctx().io_admission.available(), 8u);
  std::optional<Record> rec = result(tid(100));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->text, R"({"status":"success","result":"released","error":null,"finished_at":T})");
}

// An io_context whose pending work can be destroyed while the objects that
// work refers to are still alive (as ~io_context does, in two steps).
class DroppableIo : public asio::io_context {
 public:
  // shutdown() is protected in asio's execution_context. Calling it destroys queued handlers and
  // coroutine frames while the io_context object, and the context built on it, stay alive.
  void drop_pending_work() { shutdown(); }
};

// Entry tasks destroyed at shutdown, one before it ever ran and one waiting
// for an io permit, give back their registration and count.
TEST(DroppedEntry, DestroyedEntryTasksLeaveNothingRegistered) {
  // Declared first so it outlives everything below. The context is reset explicitly before it.
  DroppableIo io;
  cli::Args args;
  cli::ExecutionPlan plan;
  // A single permit, so taking it below makes every entry wait.
  plan.io_concurrency = 1;
  testing::WorkerFixture services(1, 1);
  // Built by hand on this io_context instead of the fixture's runtime, so the test decides exactly
  // when handlers run through poll.
  auto ctx = std::make_unique<ctx::WorkerContext>(
      args, plan, io.get_executor(), std::vector<std::string>{"q"},
      ctx::Services{*services.conn, *services.fetch, *services.broker, *services.acks, testing::python(),
                    *services.pool});

  // The only permit is taken and never given back.
  asio::co_spawn(io, ctx->io_admission.acquire(), asio::detached);
  // poll runs the acquire coroutine once. It takes the only permit and, being detached, never
  // releases it.
  io.poll();
  ASSERT_EQ(ctx->io_admission.available(), 0u);

  // Spawned and polled, so it runs up to the wait for the permit.
  spawn_entry(*ctx, "q", "1-1", env_text(tid(110), "add", R"("args":[1,2])"));
  io.poll();  // runs up to the permit wait
  // Spawned without a poll, so its coroutine never starts.
  spawn_entry(*ctx, "q", "1-2", env_text(tid(111), "add", R"("args":[1,2])"));  // never runs
  // Both are registered at spawn time, before running, which is why the never-started entry also
  // counts.
  EXPECT_EQ(ctx->entries.count(), 2u);
  EXPECT_TRUE(ctx->inflight.contains("q", "1-1"));
  EXPECT_TRUE(ctx->inflight.contains("q", "1-2"));

  // Destroys both suspended coroutine frames. Their cleanup must remove the registrations, or the
  // checks below fail.
  io.drop_pending_work();
  EXPECT_EQ(ctx->entries.count(), 0u);
  EXPECT_FALSE(ctx->inflight.contains("q", "1-1"));
  EXPECT_FALSE(ctx->inflight.contains("q", "1-2"));
  // Neither task ever held a permit, so the in-use count stays 0. Both still count as fetched.
  EXPECT_EQ(ctx->stats.inflight_io.load(), 0);
  EXPECT_EQ(ctx->stats.fetched.load(), 2u);
  // The context is destroyed while the io_context it was built on still exists.
  ctx.reset();
}

}  // namespace
}  // namespace nesko::dispatch
