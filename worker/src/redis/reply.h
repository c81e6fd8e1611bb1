// One RESP2 reply as a value.
//
// A reply is nil, a status line, an error line, an integer, a bulk string or
// an array of replies. RESP2 does not tell a nil bulk string from a nil array,
// so both are nil. Accessors never crash on an unexpected shape: text() and
// integer() give empty values, operator[] past the end gives nil, and the
// as_*() accessors return an Error that names what arrived instead.
//
// A reply read under limits (ReplyReader) can be cut: a bulk string keeps
// only its head, an array only its first elements. cut() says so and
// full_size() gives the length or count the server sent; as_text() and
// as_array() refuse a cut value, so only code that checks cut() sees a part.
// Thread rule: plain values; any thread, one owner per value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nesko::redis {

class Reply {
 public:
  enum class Kind : std::uint8_t { nil, status, error, integer, string, array };

  Reply() = default;  // nil
  static Reply make_status(std::string text);
  static Reply make_error(std::string text);
  static Reply make_integer(std::int64_t value);
  static Reply make_string(std::string bytes);
  static Reply make_array(std::vector<Reply> elements);
  // A bulk string of `full_size` bytes of which only `head` was kept.
  static Reply make_cut_string(std::string head, std::uint64_t full_size);
  // An array of `full_count` elements of which only `kept` were kept.
  static Reply make_cut_array(std::vector<Reply> kept, std::uint64_t full_count);

  Kind kind() const { return kind_; }
  bool is_nil() const { return kind_ == Kind::nil; }
  bool is_status() const { return kind_ == Kind::status; }
  bool is_error() const { return kind_ == Kind::error; }
  bool is_integer() const { return kind_ == Kind::integer; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_array() const { return kind_ == Kind::array; }

  // The bytes of a status, error or bulk string reply; empty otherwise.
  std::string_view text() const { return text_; }
  // Moves the bytes out (status, error or bulk string).
  std::string take_text() { return std::move(text_); }
  // The value of an integer reply; 0 otherwise.
  std::int64_t integer() const { return integer_; }
  // The elements of an array reply; empty otherwise.
  const std::vector<Reply>& elements() const { return elements_; }
  std::vector<Reply>& elements() { return elements_; }
  std::size_t size() const { return elements_.size(); }
  // Element i of an array reply, or nil when there is no such element.
  const Reply& operator[](std::size_t i) const;

  // Whether only part of this string or array was kept.
  bool cut() const { return cut_; }
  // The bytes of a string or the elements of an array as the server sent
  // them: text().size() or size(), more when cut(); 0 for other kinds.
  std::uint64_t full_size() const;

  // The first word of an error reply ("NOGROUP", "WRONGTYPE", "ERR"); empty
  // for other replies.
  std::string_view error_code() const;
  // An error reply as an Error: the whole line as text, its first word as code.
  Error to_error() const;

  // Typed views that fail with a readable Error on any other shape.
  Result<std::int64_t> as_integer() const;
  // A bulk string or status text.
  Result<std::string_view> as_text() const;
  Result<const std::vector<Reply>*> as_array() const;

  // A rendering for diagnostics, e.g. `["a", 1, nil]`, of at most about
  // `max_bytes` (cut at a character boundary, ending in "..."), so a large
  // reply never makes a large error text or log line.
  std::string describe(std::size_t max_bytes = kDescribeBytes) const;
  static constexpr std::size_t kDescribeBytes = 200;

  friend bool operator==(const Reply&, const Reply&) = default;

 private:
  friend class ReplyReader;

  Kind kind_ = Kind::nil;
  bool cut_ = false;
  std::uint64_t full_size_ = 0;  // meaningful when cut_
  std::int64_t integer_ = 0;
  std::string text_;
  std::vector<Reply> elements_;
};

const char* kind_name(Reply::Kind kind);

// The first error reply among a pipeline's replies, as an Error; success when
// there is none.
Status first_error(const std::vector<Reply>& replies);

}  // namespace nesko::redis
