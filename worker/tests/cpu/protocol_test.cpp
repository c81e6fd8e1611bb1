// The cpu child protocol's framing and messages, as plain data.
#include "cpu/protocol.h"

#include <gtest/gtest.h>

#include "envelope/envelope.h"
#include "json/parse.h"

namespace nesko::cpu {
namespace {

// Drains every event the framer has ready. Complete lines are collected, and each error event is
// recorded as the placeholder "<error>" so a test can see where it occurred.
std::vector<std::string> lines_of(LineFramer& f) {
  std::vector<std::string> out;
  while (auto ev = f.next()) {
    if (auto* line = std::get_if<std::string>(&*ev)) out.push_back(*line);
    else out.push_back("<error>");
  }
  return out;
}

// Only text up to a '\n' is emitted; the partial "{\"b\"" waits for the next feed. "\r\n" loses
// both characters, two newlines in a row yield an empty line, and finish with nothing buffered
// reports Closed.
TEST(LineFramer, SplitsOnNewlineAndStripsCarriageReturn) {
  LineFramer f;
  f.feed("{\"a\":1}\r\n{\"b\"");
  EXPECT_EQ(lines_of(f), std::vector<std::string>{"{\"a\":1}"});
  f.feed(":2}\n\n");
  EXPECT_EQ(lines_of(f), (std::vector<std::string>{"{\"b\":2}", ""}));
  EXPECT_TRUE(std::holds_alternative<LineFramer::Closed>(f.finish()));
}

// Feeds a line in chunks of kReadBufferSize with no newline. Nothing is emitted until the '\n'
// arrives, then the whole line comes out at once and the buffer is left empty.
TEST(LineFramer, LineLongerThanTheReadBufferIsAccumulated) {
  LineFramer f;
  const std::string big(3 * kReadBufferSize + 17, 'x');
  for (std::size_t at = 0; at < big.size(); at += kReadBufferSize) f.feed(std::string_view(big).substr(at, kReadBufferSize));
  EXPECT_TRUE(lines_of(f).empty());
  f.feed("\n");
  EXPECT_EQ(lines_of(f), std::vector<std::string>{big});
  EXPECT_EQ(f.buffered(), 0u);
}

// finish hands back a trailing line that had no newline, with its text unchanged. A lone trailing
// '\r' is kept because only a '\r' directly before '\n' is stripped. A second finish then reports
// Closed.
TEST(LineFramer, FinalLineWithoutNewlineIsStillALine) {
  LineFramer f;
  f.feed("one\ntwo\r");
  EXPECT_EQ(lines_of(f), std::vector<std::string>{"one"});
  LineFramer::Event last = f.finish();
  ASSERT_TRUE(std::holds_alternative<std::string>(last));
  EXPECT_EQ(std::get<std::string>(last), "two\r");  // only "\r\n" loses its "\r"
  EXPECT_TRUE(std::holds_alternative<LineFramer::Closed>(f.finish()));
}

// An invalid line is reported as an Error event, not a dropped line, and framing carries on with
// the line after it.
TEST(LineFramer, InvalidUtf8IsAnErrorAndTheNextLineStillReads) {
  LineFramer f;
  f.feed("\xff\xfe\nok\n");
  auto first = f.next();
  ASSERT_TRUE(first && std::holds_alternative<Error>(*first));
  EXPECT_EQ(std::get<Error>(*first).display(), "line is not valid UTF-8");
  EXPECT_EQ(lines_of(f), std::vector<std::string>{"ok"});
}

// The command must be these exact bytes, including the trailing newline, for 15 bytes in all.
TEST(Protocol, ForkCommandHasNoSpaces) {
  EXPECT_EQ(kForkCommand, "{\"cmd\":\"fork\"}\n");
  EXPECT_EQ(kForkCommand.size(), 15u);
}

// An empty error means the line must be accepted. Otherwise the text is the expected start of the
// error's display.
struct ServerReadyCase {
  std::string line;
  std::string error;  // empty: accepted
};

// The line must be a JSON object whose "server" member is exactly the boolean true; extra members
// and surrounding spaces are allowed. Text that is not JSON gives an "unparseable" error that
// wraps the parser's error, making a two-link chain.
TEST(Protocol, ServerReadyLine) {
  const ServerReadyCase cases[] = {
      {R"({"server":true})", ""},
      {R"( {"server": true, "pid": 12} )", ""},
      {R"({"server":1})", R"(bad fork-server ready line: {"server":1})"},
      {R"({"server":"true"})", R"(bad fork-server ready line: {"server":"true"})"},
      {R"({"ready":true})", R"(bad fork-server ready line: {"ready":true})"},
      {R"([true])", R"(bad fork-server ready line: [true])"},
      {"starting up", "unparseable fork-server ready line: "},
  };
  for (const auto& c : cases) {
    Status st = check_server_ready(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.line;
    } else {
      ASSERT_FALSE(st.ok()) << c.line;
      // Only the start of the message is compared, because the unparseable cases end with the JSON
      // parser's own detail.
      EXPECT_EQ(st.error().display().substr(0, c.error.size()), c.error) << c.line;
      if (c.error.starts_with("unparseable")) {
        EXPECT_EQ(st.error().chain().size(), 2u);
      }
    }
  }
}

// Exactly one of pid, refusal or error describes the expected outcome of a row.
struct ForkReplyCase {
  std::string line;
  std::optional<std::int32_t> pid;
  std::optional<std::string> refusal;
  std::string error;
};

// "forked" must be a JSON integer above 1 that fits in int32, so 2 passes and 1, 0, -5, 12.0, a
// string and 99999999999 fail. Any "error" member makes the reply a refusal, even next to a valid
// "forked". A non-string error is kept as compact JSON text, such as "null" or the object without
// spaces.
TEST(Protocol, ForkReply) {
  const ForkReplyCase cases[] = {
      {R"({"forked":4242})", 4242, std::nullopt, ""},
      {R"({"forked":2})", 2, std::nullopt, ""},
      {R"({"forked":1})", std::nullopt, std::nullopt, R"(unexpected fork reply: {"forked":1})"},
      {R"({"forked":0})", std::nullopt, std::nullopt, R"(unexpected fork reply: {"forked":0})"},
      {R"({"forked":-5})", std::nullopt, std::nullopt, R"(unexpected fork reply: {"forked":-5})"},
      {R"({"forked":12.0})", std::nullopt, std::nullopt, R"(unexpected fork reply: {"forked":12.0})"},
      {R"({"forked":"4242"})", std::nullopt, std::nullopt, R"(unexpected fork reply: {"forked":"4242"})"},
      {R"({"forked":99999999999})", std::nullopt, std::nullopt, R"(unexpected fork reply: {"forked":99999999999})"},
      {R"({"forked":1,"error":"no"})", std::nullopt, "no", ""},
      {R"({"error":"EAGAIN: out of pids"})", std::nullopt, "EAGAIN: out of pids", ""},
      {R"({"error":{"errno":11, "text":"x"}})", std::nullopt, R"({"errno":11,"text":"x"})", ""},
      {R"({"error":null})", std::nullopt, "null", ""},
      {R"("forked")", std::nullopt, std::nullopt, R"(unexpected fork reply: "forked")"},
      {R"({})", std::nullopt, std::nullopt, "unexpected fork reply: {}"},
      {R"({"forked":)", std::nullopt, std::nullopt, "unparseable fork reply: "},
  };
  for (const auto& c : cases) {
    Result<ForkReply> r = read_fork_reply(c.line);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.line;
      EXPECT_EQ(r.error().display().substr(0, c.error.size()), c.error) << c.line;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().display();
    if (c.pid) {
      ASSERT_TRUE(std::holds_alternative<Forked>(*r)) << c.line;
      EXPECT_EQ(std::get<Forked>(*r).pid, *c.pid);
    } else {
      ASSERT_TRUE(std::holds_alternative<Refused>(*r)) << c.line;
      EXPECT_EQ(std::get<Refused>(*r).text, *c.refusal);
    }
  }
}

// The kernel pid and the thread limit are inputs; the remaining fields are the expected identity.
struct ChildReadyCase {
  std::string line;
  std::int64_t kernel_pid;
  std::uint64_t child_threads;
  std::int32_t pid;  // 0: an error is expected
  std::uint64_t concurrency;
  std::optional<std::uint64_t> claimed;
  std::string error;
};

// A kernel pid above 1 wins, and a differing claimed pid is only recorded: kernel 300 with a
// claimed 999 gives pid 300 and claimed 999. A kernel pid of 0 or 1 falls back to the claimed pid,
// which must be an integer above 1. Concurrency defaults to 1 when it is missing, zero or not an
// integer, and is capped at the thread limit, so 5000 becomes 8. A thread limit of 0 also gives 1.
TEST(Protocol, ChildReadyLine) {
  const ChildReadyCase cases[] = {
      {R"({"ready":true,"pid":300,"concurrency":4})", 300, 8, 300, 4, std::nullopt, ""},
      {R"({"ready":true})", 301, 8, 301, 1, std::nullopt, ""},
      {R"({"ready":true,"pid":300})", 0, 8, 300, 1, std::nullopt, ""},
      {R"({"ready":true,"pid":300})", 1, 8, 300, 1, std::nullopt, ""},
      {R"({"ready":true,"pid":999})", 300, 8, 300, 1, 999, ""},
      {R"({"ready":true,"concurrency":0})", 300, 8, 300, 1, std::nullopt, ""},
      {R"({"ready":true,"concurrency":5000})", 300, 8, 300, 8, std::nullopt, ""},
      {R"({"ready":true,"concurrency":"4"})", 300, 8, 300, 1, std::nullopt, ""},
      {R"({"ready":true,"concurrency":2.5})", 300, 8, 300, 1, std::nullopt, ""},
      {R"({"ready":true,"concurrency":3})", 300, 0, 300, 1, std::nullopt, ""},
      {R"({"ready":true})", 0, 8, 0, 0, std::nullopt, R"(ready line without a usable pid: {"ready":true})"},
      {R"({"ready":true,"pid":1})", 0, 8, 0, 0, std::nullopt, R"(ready line without a usable pid: {"ready":true,"pid":1})"},
      {R"({"ready":true,"pid":"300"})", 0, 8, 0, 0, std::nullopt,
       R"(ready line without a usable pid: {"ready":true,"pid":"300"})"},
      {R"({"ready":false,"pid":300})", 300, 8, 0, 0, std::nullopt, R"(bad ready line: {"ready":false,"pid":300})"},
      {R"({"ready":"yes"})", 300, 8, 0, 0, std::nullopt, R"(bad ready line: {"ready":"yes"})"},
      {"hello from the child", 300, 8, 0, 0, std::nullopt, "unparseable ready line: "},
  };
  for (const auto& c : cases) {
    Result<ChildIdentity> r = read_child_ready(c.line, c.kernel_pid, c.child_threads);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.line;
      EXPECT_EQ(r.error().display().substr(0, c.error.size()), c.error) << c.line;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().display();
    EXPECT_EQ(r->pid, c.pid) << c.line;
    EXPECT_EQ(r->concurrency, c.concurrency) << c.line;
    EXPECT_EQ(r->claimed_pid, c.claimed) << c.line;
  }
}

// Accepted only when the top level is an object whose "ready" member is boolean true. A number,
// plain text or an array holding such an object is rejected.
TEST(Protocol, StdioReadyLine) {
  EXPECT_TRUE(stdio_ready(R"({"ready":true})"));
  EXPECT_TRUE(stdio_ready(R"({"ready": true, "pid": 5})"));
  EXPECT_FALSE(stdio_ready(R"({"ready":1})"));
  EXPECT_FALSE(stdio_ready("nesko child 1.0 starting"));
  EXPECT_FALSE(stdio_ready(R"([{"ready":true}])"));
}

// A null args or kwargs text leaves that member at its default. The id, task and 30000 ms timeout
// are fixed for every envelope built here.
envelope::Envelope envelope_with(const char* args, const char* kwargs, std::optional<std::uint64_t> soft) {
  envelope::Envelope env;
  env.id = "e1";
  env.task = "app.crunch";
  if (args != nullptr) env.args = *json::parse(args);
  if (kwargs != nullptr) env.kwargs = *json::parse(kwargs);
  env.soft_timeout_ms = soft;
  env.timeout_ms = 30000;
  return env;
}

TEST(Protocol, RequestLineMembersInOrderNumbersKept) {
  EXPECT_EQ(request_line("e1.1", envelope_with(R"([1.50, 123456789012345678901234567890, "\u00e9"])",
                                               R"({"b": 1e3, "a": null})", 2500)),
            R"({"id":"e1.1","task":"app.crunch","args":[1.50,123456789012345678901234567890,"é"],)"
            R"("kwargs":{"a":null,"b":1e3},"soft_timeout_ms":2500,"timeout_ms":30000})");
  EXPECT_EQ(request_line("e1.2", envelope_with(nullptr, nullptr, std::nullopt)),
            R"({"id":"e1.2","task":"app.crunch","args":[],"kwargs":{},"soft_timeout_ms":null,"timeout_ms":30000})");
}

// Only a string "id" member of the top-level object routes a response; an "id" nested in the
// result or inside an array is ignored. A line broken after its id is still routed so that its
// reader can report the damage, while an empty line has no id.
TEST(Protocol, ResponseIdIsTheTopLevelStringIdOnly) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"id":"e1.7","ok":true,"result":1})", "e1.7"},
      {R"({"ok":true,"result":{"id":"inner"},"id":"e1.8"})", "e1.8"},
      {R"({"ok":true,"result":["id","x"]})", std::nullopt},
      {R"({"id":7,"ok":true})", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"(["id","e1.9"])", std::nullopt},
      {R"("id")", std::nullopt},
      {R"({"id":"e1.10","ok":tru)", "e1.10"},  // broken after the id: routed, and its reader reports it
      {"", std::nullopt},
  };
  for (const auto& [line, id] : cases) EXPECT_EQ(response_id(line), id) << line;
}

// The message depends on both the stage being read and how the read ended. A read error appends
// the system's text and forms a two-link chain.
TEST(Protocol, TimedReadErrors) {
  EXPECT_EQ(timed_read_error(TimedRead::server_ready, ReadEnd::timed_out).display(),
            "timed out waiting for fork-server ready line");
  EXPECT_EQ(timed_read_error(TimedRead::server_ready, ReadEnd::closed).display(),
            "fork-server parent closed stdout before ready line");
  EXPECT_EQ(timed_read_error(TimedRead::fork_reply, ReadEnd::closed).display(), "fork-server parent closed stdout");
  Error e = timed_read_error(TimedRead::child_ready, ReadEnd::read_error, "Connection reset by peer");
  EXPECT_EQ(e.display(), "read child ready line: Connection reset by peer");
  EXPECT_EQ(e.chain().size(), 2u);
  EXPECT_EQ(timed_read_error(TimedRead::fork_reply, ReadEnd::timed_out).display(), "timed out waiting for fork reply");
  EXPECT_EQ(timed_read_error(TimedRead::child_ready, ReadEnd::closed).display(),
            "child closed connection before ready line");
}

}  // namespace
}  // namespace nesko::cpu
