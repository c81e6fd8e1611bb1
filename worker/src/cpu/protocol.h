// The cpu child wire protocol without any I/O: line framing, the messages the
// worker writes, and the reading of every message it gets back, with the
// error texts the pool logs. Pure functions and one plain class; any thread.
//
// Every message is one JSON object on one line. Fork-server mode: the worker
// talks to the fork-server parent over its stdin/stdout ({"server":true},
// {"cmd":"fork"} -> {"forked":pid} | {"error":...}) and to each forked child
// over a Unix socket (ready line, then request and response lines matched by
// "id"). Stdio mode: one child per slot over its stdin/stdout, one request
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "envelope/envelope.h"

namespace nesko::cpu {

// Each reading side reads through a buffer of this size; a line may be
// longer and is accumulated until its terminator.
inline constexpr std::size_t kReadBufferSize = 8192;

// Splits a byte stream into lines: "\n" ends a line and is removed, with a
// "\r" before it; at end of stream a final unterminated line is still a
// line. A line that is not valid UTF-8 is an error.
class LineFramer {
 public:
  struct Closed {};  // end of stream with nothing pending
  // A line, an invalid line (its error), or Closed.
  using Event = std::variant<std::string, Error, Closed>;

  void feed(std::string_view bytes) { pending_.append(bytes); }
  // The next complete line, if one is buffered.
  std::optional<Event> next();
  // After end of stream: the unterminated rest as a line, else Closed.
  Event finish();
  // Bytes buffered and not yet returned as a line.
  std::size_t buffered() const { return pending_.size() - start_; }

 private:
  static Event checked(std::string line);
  std::string pending_;
  std::size_t start_ = 0;  // where the next line begins in pending_
  std::size_t scanned_ = 0;  // bytes past start_ known to hold no "\n"
};

// The fork command, "\n" included.
inline constexpr std::string_view kForkCommand = "{\"cmd\":\"fork\"}\n";

// The fork-server parent's ready line: an object whose "server" is true.
// Errors: "unparseable fork-server ready line" (wrapping the parse error),
// "bad fork-server ready line: {line}".
Status check_server_ready(std::string_view line);

// A fork reply: the forked child's pid, or a refusal by a healthy parent.
struct Forked {
  std::int32_t pid;
};
struct Refused {
  std::string text;
};
using ForkReply = std::variant<Forked, Refused>;
// Errors: "unparseable fork reply" (wrapping the parse error), "unexpected
// fork reply: {line}".
Result<ForkReply> read_fork_reply(std::string_view line);

// A forked child as its handshake establishes it.
struct ChildIdentity {
  std::int32_t pid;
  std::uint64_t concurrency;  // 1 to the configured child threads
  // Set when the ready line claimed another pid than the kernel's.
  std::optional<std::uint64_t> claimed_pid;
};
// A forked child's ready line, checked against the kernel-reported pid
// (0 when the kernel gave none). Concurrency: the "concurrency" member, 1
// when absent, not an unsigned integer or 0, then at most `child_threads`.
// Errors: "unparseable ready line" (wrapping the parse error), "bad ready
// line: {line}", "ready line without a usable pid: {line}".
Result<ChildIdentity> read_child_ready(std::string_view line, std::int64_t kernel_pid,
                                       std::uint64_t child_threads);

// Whether a stdio child's ready line is an object whose "ready" is true.
bool stdio_ready(std::string_view line);

// The request line of one cpu attempt, without "\n": id, task, args ([] when
// null), kwargs ({} when null), soft_timeout_ms (null when none), in that
// order.
std::string request_line(std::string_view request_id, const envelope::Envelope& env);

// The top-level "id" of a response line when it is a string; the rest of
// the line is not examined beyond what reaching "id" takes.
std::optional<std::string> response_id(std::string_view line);

// How a timed read of one line ended, for the texts below.
enum class ReadEnd : std::uint8_t { timed_out, read_error, closed };

// The error of a timed read of the fork-server ready line, a fork reply or a
// forked child's ready line that ended without a line; `system` is the
// system error text for read_error.
enum class TimedRead : std::uint8_t { server_ready, fork_reply, child_ready };
Error timed_read_error(TimedRead what, ReadEnd end, std::string_view system = {});

}  // namespace nesko::cpu
