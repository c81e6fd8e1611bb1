/*
 * Turns raw child output into checked lines and typed protocol results, and builds the outgoing
 * request line. LineFramer keeps a buffer across feed() calls and hands out UTF-8-checked lines;
 * the read functions then parse each whole line through parse_object and check only the members
 * they need. Pids count only as plain digit literals from 2 to the largest int32. response_id
 * instead walks the line as JSON events and stops at the top-level "id". Apart from the framer's
 * buffer, nothing is shared between calls.
 */
#include "cpu/protocol.h"

#include <limits>

#include "json/number.h"
#include "json/parse.h"
#include "json/sax.h"
#include "json/utf8.h"
#include "json/write.h"

namespace nesko::cpu {

std::optional<LineFramer::Event> LineFramer::next() {
  // Searching from start_ + scanned_ skips bytes already known to hold no newline. Example: "ab"
  // buffered sets scanned_ to 2; after feeding "c\n" the search starts at 2 and finds the newline
  // at 3.
  const std::size_t nl = pending_.find('\n', start_ + scanned_);
  if (nl == std::string::npos) {
    // Marks every buffered byte as scanned, so after the next feed() only the new bytes are
    // searched.
    scanned_ = pending_.size() - start_;
    // Keep the buffer from growing by the lines already handed out.
    if (start_ != 0 && start_ >= pending_.size() / 2) {
      pending_.erase(0, start_);
      start_ = 0;
    }
    return std::nullopt;
  }
  std::size_t end = nl;
  // The end > start_ guard looks at a "\r" only inside this line: "a\r\n" yields "a", and "\r\n"
  // yields an empty line.
  if (end > start_ && pending_[end - 1] == '\r') --end;
  std::string line = pending_.substr(start_, end - start_);
  start_ = nl + 1;
  scanned_ = 0;
  // When the line used up the whole buffer, the buffer is reset at once instead of waiting for the
  // half-buffer compaction.
  if (start_ == pending_.size()) {
    pending_.clear();
    start_ = 0;
  }
  return checked(std::move(line));
}

LineFramer::Event LineFramer::finish() {
  // Unlike next(), this does not strip a trailing "\r" from the final unterminated line.
  if (buffered() == 0) return Closed{};
  std::string line = pending_.substr(start_);
  pending_.clear();
  start_ = scanned_ = 0;
  return checked(std::move(line));
}

LineFramer::Event LineFramer::checked(std::string line) {
  // An invalid line becomes an Error event instead of being dropped, so later lines are still
  // framed.
  if (!json::is_valid_utf8(line)) return Error("line is not valid UTF-8");
  return line;
}

namespace {

Result<json::Object> parse_object(std::string_view line, const char* unparseable, const std::string& bad) {
  Result<json::Value> v = json::parse(line);
  // A parse failure is wrapped with the caller's `unparseable` text. Valid JSON that is not an
  // object gets the `bad` text instead.
  if (!v) return v.error().wrap(unparseable);
  json::Object* o = v->if_object();
  if (o == nullptr) return Error(bad);
  return std::move(*o);
}

// A JSON integer literal of digits only (no sign, fraction or exponent).
std::optional<std::uint64_t> digits_only(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  const std::string* text = v->if_number();
  // Rejects "-1", "2.0" and "1e3". Conversion of the accepted digits, including values too large
  // for 64 bits, is left to json::number_to_u64.
  if (text == nullptr || text->empty()) return std::nullopt;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return json::number_to_u64(*text);
}

bool is_true(const json::Value* v) {
  // Only the literal true counts; 1 and "true" do not.
  return v != nullptr && v->if_bool() != nullptr && *v->if_bool();
}

// Pids are stored as int32, so this is 2147483647.
constexpr std::uint64_t kMaxPid = std::numeric_limits<std::int32_t>::max();

}  // namespace

Status check_server_ready(std::string_view line) {
  const std::string bad = "bad fork-server ready line: " + std::string(line);
  Result<json::Object> o = parse_object(line, "unparseable fork-server ready line", bad);
  if (!o) return o.error();
  if (!is_true(o->find("server"))) return Error(bad);
  return {};
}

Result<ForkReply> read_fork_reply(std::string_view line) {
  const std::string bad = "unexpected fork reply: " + std::string(line);
  Result<json::Object> o = parse_object(line, "unparseable fork reply", bad);
  if (!o) return o.error();
  // A "forked" of 0, 1, above kMaxPid or not plain digits is ignored; the reply then counts only
  // if it has an "error" member. For example, {"forked":1} alone is the unexpected-reply error.
  if (auto pid = digits_only(o->find("forked")); pid && *pid >= 2 && *pid <= kMaxPid) {
    return ForkReply(Forked{static_cast<std::int32_t>(*pid)});
  }
  if (const json::Value* e = o->find("error")) {
    if (const std::string* s = e->if_string()) return ForkReply(Refused{*s});
    // A non-string error is serialized, so a refusal always carries text.
    return ForkReply(Refused{json::to_string(*e)});
  }
  return Error(bad);
}

Result<ChildIdentity> read_child_ready(std::string_view line, std::int64_t kernel_pid,
                                       std::uint64_t child_threads) {
  const std::string bad = "bad ready line: " + std::string(line);
  Result<json::Object> o = parse_object(line, "unparseable ready line", bad);
  if (!o) return o.error();
  if (!is_true(o->find("ready"))) return Error(bad);

  std::optional<std::uint64_t> claimed = digits_only(o->find("pid"));
  const bool claimed_usable = claimed && *claimed >= 2 && *claimed <= kMaxPid;
  ChildIdentity child{};
  // The kernel's pid wins when it is in range; the claimed pid is kept only when it differs.
  // Kernel 4321 with claim 4322 gives pid 4321 and claimed_pid 4322; kernel 0 with claim 4322
  // gives pid 4322.
  if (kernel_pid >= 2 && kernel_pid <= static_cast<std::int64_t>(kMaxPid)) {
    child.pid = static_cast<std::int32_t>(kernel_pid);
    if (claimed_usable && *claimed != static_cast<std::uint64_t>(kernel_pid)) child.claimed_pid = claimed;
  } else if (claimed_usable) {
    child.pid = static_cast<std::int32_t>(*claimed);
  } else {
    return Error("ready line without a usable pid: " + std::string(line));
  }

  std::uint64_t c = 1;
  if (auto reported = digits_only(o->find("concurrency")); reported && *reported != 0) c = *reported;
  // Reported 8 with child_threads 4 gives 4; missing or 0 gives 1; child_threads 0 is treated as
  // 1.
  child.concurrency = std::min(c, std::max<std::uint64_t>(child_threads, 1));
  return child;
}

bool stdio_ready(std::string_view line) {
  Result<json::Value> v = json::parse(line);
  // Any parse failure is simply not ready; no error text is kept.
  if (!v) return false;
  const json::Object* o = v->if_object();
  return o != nullptr && is_true(o->find("ready"));
}

std::string request_line(std::string_view request_id, const envelope::Envelope& env) {
  std::string out;
  out.reserve(64 + request_id.size() + env.task.size());
  json::Writer w(out);
  w.begin_object();
  w.key("id");
  w.string(request_id);
  w.key("task");
  w.string(env.task);
  w.key("args");
  // Null args and kwargs become [] and {}; any other value is written unchanged, unchecked.
  if (env.args.is_null()) {
    w.begin_array();
    w.end_array();
  } else {
    w.value(env.args);
  }
  w.key("kwargs");
  if (env.kwargs.is_null()) {
    w.begin_object();
    w.end_object();
  } else {
    w.value(env.kwargs);
  }
  w.key("soft_timeout_ms");
  // With no soft timeout the key is still written, as null.
  if (env.soft_timeout_ms) {
    w.u64(*env.soft_timeout_ms);
  } else {
    w.null();
  }
  w.key("timeout_ms");
  w.u64(env.timeout_ms);
  w.end_object();
  return out;
}

namespace {

// Finds the top-level "id" string and stops there.
class IdFinder {
 public:
  bool on_null() { return value(); }
  bool on_bool(bool) { return value(); }
  bool on_number(std::string_view) { return value(); }
  bool on_string(std::string_view s) {
    // A string is the id only as the value right after the top-level key "id"; returning false
    // ends parse_events.
    if (depth_ == 1 && at_id_) {
      id = std::string(s);
      return false;  // found: the rest is not read
    }
    return value();
  }
  bool on_key(std::string_view k) {
    // Any value clears at_id_, and so does starting a nested object or array. So {"id":{"x":"y"}}
    // yields no id.
    at_id_ = depth_ == 1 && k == "id";
    return true;
  }
  bool on_start_object() {
    // Only an object at the top carries an id.
    if (depth_ == 0 && !first_) return false;
    if (too_deep()) return false;
    first_ = false;
    at_id_ = false;
    ++depth_;
    return true;
  }
  bool on_end_object(std::size_t) {
    --depth_;
    return true;
  }
  bool on_start_array() {
    // A top-level array is refused, as is a second top-level value.
    if (depth_ == 0 || too_deep()) return false;
    at_id_ = false;
    ++depth_;
    return true;
  }
  bool on_end_array(std::size_t) {
    --depth_;
    return true;
  }
  std::string_view stop_reason() const { return "stopped"; }

  std::optional<std::string> id;

 private:
  bool value() {
    if (depth_ == 0) return false;  // a top-level scalar
    at_id_ = false;
    return true;
  }
  // The reader recurses once per level, so the search must stop where
  // json::parse does: a line nested without bound would overflow the stack.
  bool too_deep() const { return depth_ > json::kMaxDepth; }
  std::size_t depth_ = 0;
  bool first_ = true;
  bool at_id_ = false;
};

}  // namespace

std::optional<std::string> response_id(std::string_view line) {
  IdFinder finder;
  (void)json::parse_events(line, finder);
  return std::move(finder.id);
}

Error timed_read_error(TimedRead what, ReadEnd end, std::string_view system) {
  struct Texts {
    const char* timed_out;
    const char* read_error;
    const char* closed;
  };
  static constexpr Texts kTexts[] = {
      {"timed out waiting for fork-server ready line", "read fork-server ready line",
       "fork-server parent closed stdout before ready line"},
      {"timed out waiting for fork reply", "read fork reply", "fork-server parent closed stdout"},
      {"timed out waiting for child ready line", "read child ready line",
       "child closed connection before ready line"},
  };
  // Rows follow TimedRead's order (server_ready, fork_reply, child_ready) and the fields follow
  // ReadEnd's, so reordering either enum mismatches the texts.
  const Texts& t = kTexts[static_cast<std::size_t>(what)];
  switch (end) {
    case ReadEnd::timed_out: return Error(t.timed_out);
    case ReadEnd::read_error: return Error(std::string(system)).wrap(t.read_error);
    case ReadEnd::closed: return Error(t.closed);
  }
  // Reached only for a ReadEnd value outside its three enumerators.
  fatal("timed_read_error: unknown end");
}

}  // namespace nesko::cpu
