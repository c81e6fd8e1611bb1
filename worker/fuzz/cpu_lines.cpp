// Fuzz target: the cpu child protocol's line framing and message readers
// (cpu::LineFramer, response_id, and the ready and fork readers).
//
// The input is what a cpu child or the fork server writes to the worker.
// Properties:
// - Framing: fed whole, one byte at a time or in pseudo-random chunks, the
//   framer gives the same events: the lines the bytes hold by the framing
//   rule ("\n" ends a line and is dropped, with one "\r" before it; a final
//   unterminated line comes from finish(); an invalid UTF-8 line is an
//   error), then Closed. What is buffered is exactly what follows the last
//   "\n". Socket reads split lines anywhere.
// - response_id never crashes, on any line or on the raw bytes. On a line
//   that parses as an object with exactly one top-level "id" member, it
//   returns that member when it is a string and nothing otherwise; on one
//   without a top-level "id", nothing. The pool matches responses to
//   requests by this id.
// - The ready and fork readers never crash on a line that is a JSON object
//   (anything else they refuse at json::parse), and what they accept is in
//   range: a pid of at least 2 that fits an int32, a concurrency from 1 to
//   the configured child threads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check.h"
#include "cpu/protocol.h"
#include "json/parse.h"
#include "json/sax.h"
#include "json/utf8.h"

namespace {

namespace cpu = nesko::cpu;
namespace json = nesko::json;
using nesko::fuzz::printable;

// An event as comparable text: "L:<line>", "E:<error>" or "C".
std::string show(const cpu::LineFramer::Event& ev) {
  if (const auto* line = std::get_if<std::string>(&ev)) return "L:" + *line;
  if (const auto* err = std::get_if<nesko::Error>(&ev)) return "E:" + err->display();
  return "C";
}

// The events the framing rule gives for the whole stream.
std::vector<std::string> expected_events(std::string_view data) {
  auto as_line = [](std::string_view line) {
    return json::is_valid_utf8(line) ? "L:" + std::string(line) : std::string("E:line is not valid UTF-8");
  };
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n', start)) {
    std::string_view line = data.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(as_line(line));
    start = nl + 1;
  }
  if (start < data.size()) out.push_back(as_line(data.substr(start)));
  out.push_back("C");
  return out;
}

std::vector<std::string> frame(std::string_view data, const std::vector<std::size_t>& cuts) {
  cpu::LineFramer framer;
  std::vector<std::string> out;
  std::size_t at = 0;
  std::size_t line_start = 0;  // just past the last "\n" fed
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] : data.size();
    const std::string_view piece = data.substr(at, end - at);
    framer.feed(piece);
    if (const std::size_t nl = piece.rfind('\n'); nl != std::string_view::npos) line_start = at + nl + 1;
    at = end;
    while (std::optional<cpu::LineFramer::Event> ev = framer.next()) {
      FUZZ_CHECK(!std::holds_alternative<cpu::LineFramer::Closed>(*ev), "next() gave Closed");
      out.push_back(show(*ev));
    }
    const std::size_t rest = at - line_start;
    FUZZ_CHECK(framer.buffered() == rest,
               "buffered " + std::to_string(framer.buffered()) + " bytes, expected " + std::to_string(rest));
  }
  out.push_back(show(framer.finish()));
  if (out.back() != "C") {
    FUZZ_CHECK(std::holds_alternative<cpu::LineFramer::Closed>(framer.finish()), "a second finish() gave a line");
    out.push_back("C");
  }
  return out;
}

std::string joined(const std::vector<std::string>& events) {
  std::string s;
  for (const std::string& e : events) s += "[" + e + "] ";
  return printable(s, 2000);
}

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// `parsed` is json::parse(line), an object.
void check_response_id(std::string_view line, const nesko::Result<json::Value>& parsed) {
  const std::optional<std::string> id = cpu::response_id(line);
  nesko::fuzz::TopLevelKeyCount counter{"id"};
  if (!json::parse_events(line, counter).ok() || counter.count > 1) return;
  const json::Value* member = parsed->if_object()->find("id");
  const std::string* expected = member != nullptr ? member->if_string() : nullptr;
  FUZZ_CHECK(id.has_value() == (expected != nullptr) && (!id || *id == *expected),
             "line " + printable(line) + ": response_id gave " + (id ? printable(*id) : std::string("nothing")));
}

void check_readers(std::string_view line) {
  (void)cpu::check_server_ready(line);
  (void)cpu::stdio_ready(line);
  if (nesko::Result<cpu::ForkReply> reply = cpu::read_fork_reply(line); reply) {
    if (const auto* forked = std::get_if<cpu::Forked>(&*reply)) {
      FUZZ_CHECK(forked->pid >= 2, "fork reply " + printable(line) + " gave pid " + std::to_string(forked->pid));
    }
  }
  // No kernel pid, a usable one, one out of range; no, one and several
  // child threads.
  struct Case {
    std::int64_t kernel_pid;
    std::uint64_t threads;
  };
  constexpr Case kCases[] = {{0, 8}, {4242, 1}, {std::numeric_limits<std::int64_t>::max(), 0}};
  for (const auto [kernel_pid, threads] : kCases) {
    nesko::Result<cpu::ChildIdentity> child = cpu::read_child_ready(line, kernel_pid, threads);
    if (!child) continue;
    FUZZ_CHECK(child->pid >= 2, "ready line " + printable(line) + " gave pid " + std::to_string(child->pid));
    FUZZ_CHECK(child->concurrency >= 1 && child->concurrency <= std::max<std::uint64_t>(threads, 1),
               "ready line " + printable(line) + " gave concurrency " + std::to_string(child->concurrency));
    FUZZ_CHECK(!child->claimed_pid || *child->claimed_pid != static_cast<std::uint64_t>(child->pid),
               "ready line " + printable(line) + " claims the pid it was given");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const std::vector<std::string> expected = expected_events(data);

  std::vector<std::size_t> cuts;
  const std::vector<std::string> whole = frame(data, cuts);
  FUZZ_CHECK(whole == expected, "fed whole\n  got:      " + joined(whole) + "\n  expected: " + joined(expected));
  for (std::size_t i = 1; i < size; ++i) cuts.push_back(i);
  const std::vector<std::string> bytewise = frame(data, cuts);
  FUZZ_CHECK(bytewise == expected, "byte by byte\n  got:      " + joined(bytewise) + "\n  expected: " + joined(expected));
  std::uint64_t state = size;
  for (unsigned char c : data) state = state * 1099511628211ull ^ c;
  for (int round = 0; round < 2; ++round) {
    cuts.clear();
    for (std::size_t at = 1 + splitmix(state) % 32; at < size; at += 1 + splitmix(state) % 32) cuts.push_back(at);
    const std::vector<std::string> chunked = frame(data, cuts);
    FUZZ_CHECK(chunked == expected, "in chunks\n  got:      " + joined(chunked) + "\n  expected: " + joined(expected));
  }

  // Every reader starts with json::parse (fuzzed on its own by the json
  // target) and refuses what is not an object: their own logic begins
  // with an object, so only those lines are worth their time.
  (void)cpu::response_id(data);
  for (const std::string& ev : expected) {
    if (!ev.starts_with("L:")) continue;
    const std::string_view line = std::string_view(ev).substr(2);
    const nesko::Result<json::Value> parsed = json::parse(line);
    if (!parsed || parsed->if_object() == nullptr) {
      (void)cpu::response_id(line);
      continue;
    }
    check_response_id(line, parsed);
    check_readers(line);
  }
  return 0;
}
