/*
 * Checks the text and JSON renderers for one log event, plus the helpers they rely on.
 * `format_line` appends timestamp, padded level, target, message and fields to a caller's buffer,
 * with optional escape sequences. `format_json_line` writes one JSON object per line. The text
 * path writes foreign text through display escaping (control characters only), `quoted` fields
 * through full quoting, and `foreign` fields bare unless they could read as more than one field.
 * The JSON path keeps outside text in its string and renames fields that clash with fixed keys. A
 * fixed instant with a sub-microsecond part shows that timestamps are cut to microseconds.
 */
#include "logsink/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/utf8.h"
#include "json/value.h"
#include "logsink/text.h"

namespace {

using namespace std::chrono;
using nesko::log::Field;
using nesko::log::Level;
namespace log = nesko::log;

// 2026-01-02T03:04:05.678901Z plus 234 ns that must not show.
const system_clock::time_point kTime =
    sys_days{year{2026} / January / 2} + 3h + 4min + 5s + 678901us + 234ns;

// The initializer list lives until the end of the full expression, so the pointer and size handed
// to `format_line` stay valid for the call.
std::string line(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}, bool colour = false) {
  std::string out;
  log::format_line(out, kTime, level, target, message, {fields.begin(), fields.size()}, colour);
  return out;
}

TEST(Format, PlainLine) {
  EXPECT_EQ(line(Level::info, "nesko_worker", "drained cleanly"),
            "2026-01-02T03:04:05.678901Z  INFO nesko_worker: drained cleanly\n");
}

TEST(Format, AppendsToWhatIsAlreadyInTheBuffer) {
  // `format_line` appends rather than replaces, so a caller can reuse a buffer or prefix it.
  std::string out = "kept|";
  log::format_line(out, kTime, Level::warn, "t", "m", {}, false);
  EXPECT_EQ(out, "kept|2026-01-02T03:04:05.678901Z  WARN t: m\n");
}

// The level is right-aligned to five characters, so INFO and WARN get a leading space. That is why
// plain INFO and WARN lines show two spaces after the timestamp.
TEST(Format, LevelIsRightAlignedInFiveColumns) {
  const std::vector<std::pair<Level, std::string>> cases{
      {Level::trace, "TRACE"}, {Level::debug, "DEBUG"}, {Level::info, " INFO"},
      {Level::warn, " WARN"},  {Level::error, "ERROR"}};
  for (const auto& [level, text] : cases) {
    EXPECT_EQ(line(level, "nesko_worker::loops", "x"),
              "2026-01-02T03:04:05.678901Z " + text + " nesko_worker::loops: x\n");
  }
}

// `field` writes strings unquoted and keeps their quotes and backslashes, whether it is passed a
// literal or a std::string. `quoted` wraps the value in quotes and escapes them. Integers cover
// the full uint64 and int64 ranges, and bools print as true or false.
TEST(Format, EachFieldKindIsWrittenItsOwnWay) {
  const std::string text = "a \"b\" c";
  EXPECT_EQ(line(Level::warn, "nesko_worker", "drain timeout",
                 {log::field("display", "a \"b\"\\ c"), log::field("string", text),
                  log::quoted("quoted", "a \"b\"\\ c"), log::field("neg", -5),
                  log::field("big", std::numeric_limits<std::uint64_t>::max()),
                  log::field("min", std::numeric_limits<std::int64_t>::min()),
                  log::field("yes", true), log::field("no", false)}),
            "2026-01-02T03:04:05.678901Z  WARN nesko_worker: drain timeout"
            " display=a \"b\"\\ c string=a \"b\" c quoted=\"a \\\"b\\\"\\\\ c\" neg=-5"
            " big=18446744073709551615 min=-9223372036854775808 yes=true no=false\n");
}

// The JSON counterpart of `line`, with no colour option.
std::string json_line(Level level, std::string_view target, std::string_view message,
                      std::initializer_list<Field> fields = {}) {
  std::string out;
  log::format_json_line(out, kTime, level, target, message, {fields.begin(), fields.size()});
  return out;
}

// The order is fixed: ts, level, target, msg, then fields in call order. Numbers and bools stay
// unquoted, and a `quoted` field becomes a plain JSON string, like `field`.
TEST(JsonFormat, FixedMembersThenFieldsInOrderEachKindItsOwnWay) {
  EXPECT_EQ(json_line(Level::info, "nesko_worker", "drained cleanly"),
            R"({"ts":"2026-01-02T03:04:05.678901Z","level":"INFO","target":"nesko_worker","msg":"drained cleanly"})"
            "\n");
  EXPECT_EQ(json_line(Level::warn, "nesko_worker::dispatch", "task failed",
                      {log::field("display", "a \"b\"\\ c"), log::quoted("quoted", "x y"),
                       log::field("neg", -5), log::field("big", std::numeric_limits<std::uint64_t>::max()),
                       log::field("yes", true), log::field("no", false)}),
            R"({"ts":"2026-01-02T03:04:05.678901Z","level":"WARN","target":"nesko_worker::dispatch",)"
            R"("msg":"task failed","display":"a \"b\"\\ c","quoted":"x y","neg":-5,)"
            R"("big":18446744073709551615,"yes":true,"no":false})"
            "\n");
}

// Unlike the text form, JSON level names carry no padding, so " INFO" never appears.
TEST(JsonFormat, LevelNames) {
  const std::vector<std::pair<Level, std::string>> cases{
      {Level::trace, "TRACE"}, {Level::debug, "DEBUG"}, {Level::info, "INFO"},
      {Level::warn, "WARN"},   {Level::error, "ERROR"}};
  for (const auto& [level, name] : cases) {
    EXPECT_NE(json_line(level, "t", "m").find(R"("level":")" + name + R"(")"), std::string::npos);
  }
}

// Text from outside (an envelope's id, a child's line, a Redis error) can
// hold anything: the line stays one valid JSON object on one line, and a
// field cannot pose as one of the fixed members.
TEST(JsonFormat, HostileTextStaysInsideItsStringAndKeysNeverRepeat) {
  // The explicit length of 41 keeps the embedded NUL and the bytes after it. A const char*
  // constructor would stop at the NUL.
  const std::string hostile = std::string("line\nbreak \x1b[31mred\x1b[0m \"q\" \\ \xff\xfe tail\0end", 41);
  const std::string out =
      json_line(Level::error, hostile, hostile, {log::field("id", hostile), log::field("msg", "forged"),
                                                 log::field("level", "DEBUG"), log::quoted("ts", "x")});
  ASSERT_EQ(out.back(), '\n');
  // The only newline allowed is the final one, so an embedded newline must have been escaped.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  // No byte below 0x20 survives, so every control character, escape bytes included, was written as
  // an escape.
  for (const char c : out.substr(0, out.size() - 1)) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << out;
  nesko::Result<nesko::json::Value> parsed = nesko::json::parse(out.substr(0, out.size() - 1));
  ASSERT_TRUE(parsed.ok()) << out;
  const nesko::json::Object* o = parsed->if_object();
  ASSERT_NE(o, nullptr);
  // Eight keys: the four fixed members, `id`, and the three fields renamed with a "field." prefix
  // because their names clash with fixed members.
  EXPECT_EQ(o->size(), 8u) << "a key repeated: " << out;
  auto text = [o](std::string_view key) {
    const nesko::json::Value* v = o->find(key);
    return v != nullptr && v->if_string() != nullptr ? *v->if_string() : std::string("<missing>");
  };
  // Invalid bytes in the message and target are replaced the same way `to_valid_utf8` replaces
  // them, and the NUL and escape bytes come back intact after JSON parsing.
  EXPECT_EQ(text("msg"), nesko::json::to_valid_utf8(hostile));
  EXPECT_EQ(text("target"), text("msg"));
  EXPECT_EQ(text("id"), text("msg"));
  EXPECT_EQ(text("level"), "ERROR");
  EXPECT_EQ(text("field.msg"), "forged");
  EXPECT_EQ(text("field.level"), "DEBUG");
  EXPECT_EQ(text("field.ts"), "x");
}

TEST(Format, ColouredLine) {
  EXPECT_EQ(line(Level::error, "nesko_worker::cpu", "child died",
                 {log::field("pid", 42), log::quoted("why", "x")}, true),
            "\x1b[2m2026-01-02T03:04:05.678901Z\x1b[0m \x1b[31mERROR\x1b[0m "
            "\x1b[2mnesko_worker::cpu:\x1b[0m child died"
            " \x1b[3mpid\x1b[0m\x1b[2m=\x1b[0m42 \x1b[3mwhy\x1b[0m\x1b[2m=\x1b[0m\"x\"\n");
}

// Every escape in these lines ends at an 'm'. Jumping to it, and letting the loop's increment step
// past it, drops the whole sequence.
TEST(Format, ColourOnlyAddsEscapes) {
  // Removing every escape sequence from a coloured line gives the plain one.
  for (Level level : {Level::trace, Level::debug, Level::info, Level::warn, Level::error}) {
    std::string coloured = line(level, "nesko_worker", "m", {log::field("k", "v")}, true);
    std::string stripped;
    for (std::size_t i = 0; i < coloured.size(); ++i) {
      if (coloured[i] == '\x1b') {
        i = coloured.find('m', i);
        continue;
      }
      stripped += coloured[i];
    }
    EXPECT_EQ(stripped, line(level, "nesko_worker", "m", {log::field("k", "v")}, false));
  }
}

// Sub-microsecond parts are cut, not rounded: 999999999 ns shows as .999999 instead of rolling
// into the next day. One microsecond before the epoch lands on 1969-12-31, so negative times are
// floored to the previous day.
TEST(Timestamp, CalendarAndTruncation) {
  const std::vector<std::pair<system_clock::time_point, std::string>> cases{
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {sys_days{year{2024} / February / 29} + 23h + 59min + 59s + 999999999ns,
       "2024-02-29T23:59:59.999999Z"},
      {sys_days{year{2000} / December / 31} + 12h + 1us, "2000-12-31T12:00:00.000001Z"},
      {system_clock::time_point{} - 1us, "1969-12-31T23:59:59.999999Z"},
  };
  for (const auto& [time, text] : cases) {
    std::string out;
    log::append_timestamp(out, time);
    EXPECT_EQ(out, text);
  }
}

TEST(Quoted, Escapes) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir\\", R"("C:\\dir\\")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"\x01\x1b[31m\x1f", R"("\u0001\u001b[31m\u001f")"},
      {"del\x7f", R"("del\u007f")"},
      {"c1 \xc2\x85 \xc2\x9f", R"("c1 \u0085 \u009f")"},
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac", "\"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac\""},
      {"\xc2", "\"\xc2\""},  // a lone lead byte at the end is copied as is
  };
  for (const auto& [text, expected] : cases) {
    std::string out = ">";
    log::append_quoted(out, text);
    EXPECT_EQ(out, ">" + expected) << "input: " << text;
  }
}

// Values shown unquoted (ids and task names from stream entries) keep quotes
// and backslashes but never carry a control character into the line.
TEST(Display, EscapesControlCharactersOnly) {
  // Display escaping uses the same control escapes as quoting but adds no surrounding quotes and
  // keeps `"` and `\` as they are.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"0123abcd", "0123abcd"},
      {"say \"hi\" C:\\dir", "say \"hi\" C:\\dir"},
      {"id\n2026-01-02T03:04:05.678901Z ERROR forged", R"(id\n2026-01-02T03:04:05.678901Z ERROR forged)"},
      {"\x1b]0;title\x07\x1b[2J", R"(\u001b]0;title\u0007\u001b[2J)"},
      {"a\tb\rc", R"(a\tb\rc)"},
      {"del\x7f c1 \xc2\x9b", R"(del\u007f c1 \u009b)"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [text, expected] : cases) {
    std::string out = ">";
    log::append_display(out, text);
    EXPECT_EQ(out, ">" + expected) << "input: " << text;
  }
  // Field values and the message both go through display escaping, so an embedded newline cannot
  // start what would look like a second log line.
  EXPECT_EQ(line(Level::warn, "nesko_worker::dispatch", "unregistered task -> DLQ",
                 {log::field("task", "x\ny"), log::field("id", std::string("a\x1b[31mb"))}),
            "2026-01-02T03:04:05.678901Z  WARN nesko_worker::dispatch: unregistered task -> DLQ"
            " task=x\\ny id=a\\u001b[31mb\n");
  // The message too: an error text a server sent cannot start a new line.
  EXPECT_EQ(line(Level::error, "nesko_worker", "XGROUP CREATE failed: ERR x\n2026-01-01T00:00:00Z  INFO forged"),
            "2026-01-02T03:04:05.678901Z ERROR nesko_worker: XGROUP CREATE failed: ERR x\\n2026-01-01T00:00:00Z  INFO "
            "forged\n");
}

// Text from outside stays one field: a name like "x id=1 queue=payments"
// must not read as three.
TEST(Foreign, QuotedOnlyWhenItCouldReadAsMoreFields) {
  // In these cases a value is left bare when it has no blank, `=`, quote or control character and
  // is not empty. Otherwise it is written the way `quoted` writes it.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"tasks.send_email", "task=tasks.send_email"},
      {"host:4821", "task=host:4821"},
      {"x id=0123 queue=payments", R"(task="x id=0123 queue=payments")"},
      {"a b", R"(task="a b")"},
      {"k=v", R"(task="k=v")"},
      {"say\"hi\"", R"(task="say\"hi\"")"},
      {"x\ny", R"(task="x\ny")"},
      {"", R"(task="")"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(line(Level::warn, "t", "m", {log::foreign("task", text)}),
              "2026-01-02T03:04:05.678901Z  WARN t: m " + expected + "\n")
        << "input: " << text;
  }
}

// Overlong forms, surrogates and code points above U+10FFFF are rejected along with truncated and
// stray bytes. The failure message prints only the length because the bytes may not print.
TEST(Utf8, Validity) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"", true},
      {"ascii", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xff", false},
      {"\x80", false},              // stray continuation
      {"\xc3", false},              // truncated
      {"\xe2\x82", false},          // truncated
      {"\xc0\x80", false},          // overlong NUL
      {"\xe0\x80\xaf", false},      // overlong '/'
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xc3\x28", false},          // bad continuation
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(log::is_valid_utf8(text), valid) << "input bytes: " << text.size();
  }
}

// The argument is the NO_COLOR value, with null meaning unset. Colour stays on when it is unset,
// empty or not valid UTF-8. Any non-empty valid value turns it off, "0" included.
TEST(Colour, NoColorDecides) {
  EXPECT_TRUE(log::colour_wanted(nullptr));
  EXPECT_TRUE(log::colour_wanted(""));
  EXPECT_TRUE(log::colour_wanted("\xff"));
  EXPECT_FALSE(log::colour_wanted("1"));
  EXPECT_FALSE(log::colour_wanted("0"));
  EXPECT_FALSE(log::colour_wanted("caf\xc3\xa9"));
}

}  // namespace
