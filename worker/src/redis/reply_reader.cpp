/*
 * Parses RESP2 step by step: feed() appends bytes to buf_, and next() consumes them from pos_ in
 * one of three modes, a header or status line, a bulk payload, or the CRLF closing that payload.
 * Open arrays sit on stack_ as Frames holding element counts and bytes kept; place() picks where
 * each new value lands, or returns null so the value is parsed but discarded, and value_done()
 * pops finished arrays until the root reply is whole. Once fail() records an error, feed() and
 * next() keep returning it until reset().
 */
#include "redis/reply_reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "redis/errors.h"

namespace nesko::redis {

namespace {

// The cost of one element, against its array's max_array_bytes.
constexpr std::size_t kElementCost = sizeof(Reply);
// Room made for an array's elements before any has arrived.
constexpr std::uint64_t kArrayReserve = 16;

// Accepts only a whole decimal number with an optional minus: "", "12x" and "+5" fail, as does a
// value out of int64 range.
bool parse_i64(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

// An error text shows at most 32 bytes of the offending line, with control, non-ASCII, quote and
// backslash bytes written as \xNN so the message stays one printable line.
std::string shown(std::string_view line) {
  std::string out;
  for (unsigned char c : line.substr(0, 32)) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (line.size() > 32) out += "...";
  return out;
}

}  // namespace

ReplyReader::ReplyReader(ReadLimits limits) : limits_(limits) {}

void ReplyReader::reset() {
  buf_.clear();
  pos_ = 0;
  mode_ = Mode::line;
  stack_.clear();
  root_ = Reply();
  bulk_ = nullptr;
  bulk_left_ = 0;
  bulk_keep_ = 0;
  crlf_seen_ = 0;
  error_.clear();
}

Error ReplyReader::fail(std::string what) {
  error_ = "redis protocol error: " + what;
  return Error(error_, codes::protocol);
}

Status ReplyReader::feed(std::string_view bytes) {
  if (!error_.empty()) return Error(error_, codes::protocol);
  // When every buffered byte was consumed, the buffer restarts empty instead of growing.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.append(bytes);
  return {};
}

Reply* ReplyReader::place() {
  if (stack_.empty()) return &root_;
  Frame& frame = stack_.back();
  if (frame.array == nullptr) return nullptr;
  // Each element is charged sizeof(Reply) before it is stored; once the next would pass
  // max_array_bytes the array is marked cut, and since kept never shrinks, this and every later
  // element of it is dropped while the frame still counts them.
  if (frame.kept + kElementCost > limits_.max_array_bytes) {
    frame.array->cut_ = true;
    return nullptr;
  }
  frame.kept += kElementCost;
  return &frame.array->elements_.emplace_back();
}

std::size_t ReplyReader::room() const {
  if (stack_.empty()) return limits_.max_string;
  const std::size_t kept = stack_.back().kept;
  // Text may use what is left of the innermost array's budget, never more than max_string; the
  // inner min keeps the subtraction from wrapping below zero.
  return std::min(limits_.max_string, limits_.max_array_bytes - std::min(kept, limits_.max_array_bytes));
}

void ReplyReader::kept_text(std::size_t bytes) {
  if (!stack_.empty()) stack_.back().kept += bytes;
}

bool ReplyReader::value_done() {
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    // Each finished value uses up one element of its array; an array finishes only with its last
    // element and then counts as one element of its parent, so a single scalar can close several
    // nested arrays.
    if (--top.left > 0) return false;
    // A cut array learns the count its header announced, so full_size() reports e.g. 1000 when
    // only 300 elements were kept.
    if (top.array != nullptr && top.array->cut_) top.array->full_size_ = top.count;
    stack_.pop_back();  // the array itself is now a finished element
  }
  return true;
}

void ReplyReader::start_bulk(std::uint64_t length) {
  Reply* slot = place();
  std::uint64_t keep = 0;
  if (slot != nullptr) {
    const std::size_t fits = room();
    const bool whole = length <= fits;
    // With room 1 MiB, a 2 MiB string keeps min(2 MiB, 4096, 1 MiB) = 4096 bytes; a 100-byte
    // string with room 50 keeps 50.
    keep = whole ? length : std::min<std::uint64_t>({length, kKeptHead, fits});
    // Only bytes already in the buffer are reserved, so a huge announced length that never arrives
    // allocates nothing.
    slot->kind_ = Reply::Kind::string;
    // Room for what has arrived; the rest grows as it comes.
    slot->text_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(keep, buf_.size() - pos_)));
    if (!whole) {
      slot->cut_ = true;
      slot->full_size_ = length;
    }
    kept_text(static_cast<std::size_t>(keep));
  }
  // bulk_ may be null: the payload is still consumed byte for byte to stay in step with the
  // stream, but keep is 0 so nothing is stored.
  bulk_ = slot;
  bulk_left_ = length;
  bulk_keep_ = keep;
  crlf_seen_ = 0;
  // A zero-length string has no payload, only its CRLF.
  mode_ = length == 0 ? Mode::bulk_end : Mode::bulk;
}

Result<bool> ReplyReader::read_line(bool& reply_done) {
  const std::size_t avail = buf_.size() - pos_;
  const char* begin = buf_.data() + pos_;
  std::string_view rest(begin, avail);
  // Without a CRLF the read fails once more than kMaxLine bytes wait, so a header that never ends
  // cannot grow the buffer.
  const std::size_t cr = rest.find("\r\n");
  // The same limit whether a line arrives whole or in pieces.
  if (cr == std::string_view::npos ? avail > kMaxLine : cr > kMaxLine) {
    return fail(fmt::format("a line longer than {} bytes", kMaxLine));
  }
  if (cr == std::string_view::npos) return false;
  if (cr == 0) return fail("an empty line where a reply was expected");
  const char type = rest[0];
  const std::string_view body = rest.substr(1, cr - 1);
  // The line is consumed before its type is dispatched; a failure below leaves the reader failed
  // anyway.
  pos_ += cr + 2;
  reply_done = false;

  switch (type) {
    case '+':
    case '-': {
      Reply* slot = place();
      if (slot != nullptr) {
        slot->kind_ = type == '+' ? Reply::Kind::status : Reply::Kind::error;
        slot->text_.assign(body);
        kept_text(body.size());
      }
      reply_done = value_done();
      return true;
    }
    case ':': {
      std::int64_t v = 0;
      if (!parse_i64(body, v)) return fail(fmt::format("bad integer \"{}\"", shown(body)));
      if (Reply* slot = place(); slot != nullptr) {
        slot->kind_ = Reply::Kind::integer;
        slot->integer_ = v;
      }
      reply_done = value_done();
      return true;
    }
    case '$': {
      std::int64_t n = 0;
      if (!parse_i64(body, n) || n < -1) {
        return fail(fmt::format("bad bulk length \"{}\"", shown(body)));
      }
      // A nil still takes its element slot, so later elements keep their positions in the array.
      if (n == -1) {
        (void)place();  // nil: a default Reply
        reply_done = value_done();
        return true;
      }
      start_bulk(static_cast<std::uint64_t>(n));
      return true;
    }
    case '*': {
      std::int64_t n = 0;
      if (!parse_i64(body, n) || n < -1) {
        return fail(fmt::format("bad array length \"{}\"", shown(body)));
      }
      // Placed before the nil check, so a nil array also occupies its slot as a default Reply.
      Reply* slot = place();
      if (n == -1) {
        reply_done = value_done();
        return true;
      }
      const auto count = static_cast<std::uint64_t>(n);
      if (slot != nullptr) {
        slot->kind_ = Reply::Kind::array;
        // Reserve is capped at kArrayReserve so a header announcing a huge count allocates nothing
        // for elements that may never arrive.
        slot->elements_.reserve(static_cast<std::size_t>(std::min(count, kArrayReserve)));
      }
      // An empty array is complete at once and pushes no frame.
      if (count == 0) {
        reply_done = value_done();
        return true;
      }
      // Bounds stack_ so a deeply nested stream cannot grow it without limit.
      if (stack_.size() >= kMaxDepth) {
        return fail(fmt::format("arrays nested deeper than {} levels", kMaxDepth));
      }
      // A dropped array (null slot) still gets a frame, so its elements are counted and skipped.
      stack_.push_back({slot, count, count, 0});
      return true;
    }
    default:
      return fail(fmt::format("unknown reply type in \"{}\"", shown(rest.substr(0, cr))));
  }
}

Result<bool> ReplyReader::next(Reply& out) {
  if (!error_.empty()) return Error(error_, codes::protocol);
  bool done = false;
  // Stops after one root reply even when more bytes wait; those stay in buf_ for the next call.
  while (!done) {
    const std::size_t avail = buf_.size() - pos_;
    if (avail == 0) break;
    switch (mode_) {
      case Mode::line: {
        auto got = read_line(done);
        if (!got) return std::move(got).error();
        if (!*got) goto need_more;
        break;
      }
      case Mode::bulk: {
        // With 10 bytes left in a string that may keep 4 more and 6 bytes buffered: take 6, keep
        // 4, leaving bulk_left_ 4 and bulk_keep_ 0.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(avail, bulk_left_));
        const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(take, bulk_keep_));
        if (keep != 0) bulk_->text_.append(buf_, pos_, keep);
        bulk_keep_ -= keep;
        bulk_left_ -= take;
        pos_ += take;
        if (bulk_left_ == 0) mode_ = Mode::bulk_end;
        break;
      }
      case Mode::bulk_end: {
        // crlf_seen_ lets the terminator itself arrive split across feeds.
        while (crlf_seen_ < 2 && pos_ < buf_.size()) {
          if (buf_[pos_] != "\r\n"[crlf_seen_]) return fail("a bulk string not followed by CRLF");
          ++pos_;
          ++crlf_seen_;
        }
        if (crlf_seen_ < 2) goto need_more;
        bulk_ = nullptr;
        mode_ = Mode::line;
        done = value_done();
        break;
      }
    }
  }
need_more:
  // Consumed bytes are dropped once they are most of the buffer, so a long
  // run of small replies does not move the rest for each one.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 4096 && pos_ * 2 > buf_.size()) {
    // pos_ 5000 of a 9000-byte buffer erases the first 5000 bytes; pos_ 3000 leaves the buffer as
    // it is.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  if (!done) return false;
  // Moving root_ out and resetting it leaves the reader ready for the next reply.
  out = std::move(root_);
  root_ = Reply();
  return true;
}

}  // namespace nesko::redis
