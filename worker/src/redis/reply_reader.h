// Turns the bytes a Redis server sends into Reply values (RESP2). Bytes may
// arrive cut anywhere; a reply is built as its bytes come in.
//
// Memory follows the bytes received and stays within ReadLimits whatever the
// server sends, so one hostile stream entry (any client of the server can
// write one) cannot exhaust the worker or break its connection:
//  - a bulk string longer than max_string keeps only its first kKeptHead
//    bytes (no more than max_string);
//  - an array keeps its direct elements while they fit in max_array_bytes
//    (each costs sizeof(Reply) plus the bytes of its text): once full, a
//    string keeps only the head that still fits and later elements are read
//    and dropped. Each array has its own room, so a huge entry never costs
//    the entries beside it in the same reply their place.
// What was not kept is marked (Reply::cut(), with the size the server sent)
// and skipped as it arrives, never buffered, so the connection stays in step
// with its replies. Bytes that are not RESP2, a line longer than kMaxLine
// and nesting deeper than kMaxDepth are errors: the connection cannot be
// trusted any more.
//
// hiredis's reader cannot do this: it buffers every bulk string whole before
// handing it over and refuses an over-long array instead of skipping it,
// which fails every request on the connection.
// Thread rule: not thread-safe; one instance per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "redis/reply.h"

namespace nesko::redis {

struct ReadLimits {
  std::size_t max_string = std::size_t{512} << 20;  // the server's own default maximum
  std::size_t max_array_bytes = std::size_t{2} << 30;
};

class ReplyReader {
 public:
  // The head a cut string keeps: enough to show and to dead-letter.
  static constexpr std::size_t kKeptHead = 4096;
  // Status and error lines, and the headers of every other reply.
  static constexpr std::size_t kMaxLine = std::size_t{1} << 20;
  static constexpr std::size_t kMaxDepth = 32;

  explicit ReplyReader(ReadLimits limits = {});

  // Adds bytes received from the server.
  Status feed(std::string_view bytes);
  // Moves the next complete reply into `out` and returns true; false when
  // more bytes are needed. An error means the stream is not RESP2 (or breaks
  // a fixed limit above); the reader then stays failed until reset().
  Result<bool> next(Reply& out);
  // Forgets all input, for a new connection.
  void reset();

 private:
  struct Frame {
    Reply* array;         // null when the array is being dropped
    std::uint64_t count;  // elements its header announced
    std::uint64_t left;   // elements still to come
    std::size_t kept;     // bytes its elements keep
  };
  enum class Mode : std::uint8_t { line, bulk, bulk_end };

  Error fail(std::string what);
  // Where the next value goes: the root, an array's new last element, or
  // null when it is dropped (a dropped array, or its room spent).
  Reply* place();
  // Bytes of text the next value may keep.
  std::size_t room() const;
  // Counts text bytes kept against the innermost array's room.
  void kept_text(std::size_t bytes);
  // A value just ended; true when it completed the root reply.
  bool value_done();
  // One header or line starting at pos_; false when its line is incomplete.
  Result<bool> read_line(bool& reply_done);
  void start_bulk(std::uint64_t length);

  ReadLimits limits_;
  std::string buf_;
  std::size_t pos_ = 0;  // bytes of buf_ consumed
  Mode mode_ = Mode::line;
  std::vector<Frame> stack_;
  Reply root_;
  // The bulk string being read.
  Reply* bulk_ = nullptr;
  std::uint64_t bulk_left_ = 0;   // payload bytes still to come
  std::uint64_t bulk_keep_ = 0;   // of which still to keep
  std::uint8_t crlf_seen_ = 0;    // of its terminating "\r\n"
  std::string error_;  // set once the stream failed
};

}  // namespace nesko::redis
