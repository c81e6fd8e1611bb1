// The connection's protocol logic without any I/O, driven by the Asio layer
// (connection.cpp) and testable with plain bytes.
//
// Multiplexer keeps the requests of one connection:
// requests are queued with their encoded bytes, written in submission order
// (take_unwritten hands every queued request's bytes over at once, so many
// small requests leave in one socket write), and replies are matched to the
// requests first-in first-out. A pipeline is one request of several commands:
// its bytes are contiguous and its replies are collected into one array.
//
// Time-outs: expire() answers every request whose deadline has passed with a
// time-out error. A request that was not written yet is dropped and never
// sent; one already written stays in the queue, unanswered callers aside,
// until its replies arrive and are discarded, so a late reply never reaches
// the next caller. A written request still unanswered by the server a second
// time-out after its deadline means the server has stalled (a peer that
// keeps the connection open but never answers): stalled() says so, and the
// connection is dropped and dialled again.
// Thread rule: not thread-safe; each instance belongs to one connection strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "redis/reply.h"
#include "redis/reply_reader.h"

namespace nesko::redis {

using Clock = std::chrono::steady_clock;

// "5s", "1500ms": how a time-out reads in an error text.
std::string format_duration(std::chrono::milliseconds d);

class Multiplexer {
 public:
  struct Completion {
    std::uint64_t tag;
    // The reply (an error reply stays a Reply); for a request of several
    // commands, an array of their replies in order.
    Result<Reply> result;
  };

  // Replies are read under `limits` (see ReplyReader). A written request
  // stalls `stall_grace` (at least its own time-out) after its deadline.
  explicit Multiplexer(ReadLimits limits = {}, std::chrono::milliseconds stall_grace = {});
  ~Multiplexer();
  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;

  // Queues a request of `reply_count` (>= 1) commands whose RESP bytes are
  // `encoded`. `tag` is the caller's and comes back in its Completion.
  void submit(std::uint64_t tag, std::string_view encoded, std::uint32_t reply_count,
              Clock::time_point now, std::chrono::milliseconds timeout);

  // Whether requests wait to be written.
  bool has_unwritten() const { return unwritten_ != 0; }
  // Appends the bytes of every request not yet written to `out`, in order;
  // those requests now wait for their replies.
  void take_unwritten(std::string& out);

  // Matches the replies in `bytes` to the written requests. An error (bytes
  // that are not RESP2, or a reply nobody asked for) means the connection
  // cannot be trusted any more: the caller drops it and calls fail_all().
  Status feed(std::string_view bytes);

  // Answers every request whose deadline is at or before `now` with a
  // time-out error.
  void expire(Clock::time_point now);
  // Whether the oldest written request is still without its replies a
  // second time-out after its deadline.
  bool stalled(Clock::time_point now) const;
  // No deadline of a request still waiting, nor the time the oldest written
  // one counts as stalled, is earlier than this; time_point max when none
  // waits. It may be earlier than the true earliest (exact after expire()).
  Clock::time_point earliest_deadline() const { return earliest_; }

  // The connection is gone: answers every request, written or not, with
  // `error`, and forgets any partial reply.
  void fail_all(const Error& error);

  // Moves the answers produced so far into `out` (appended).
  void take_completions(std::vector<Completion>& out);

  // Requests queued or in flight, answered or not.
  std::size_t queued() const;

 private:
  struct Slot;
  class Ring;

  void on_reply(Reply reply);
  Clock::time_point stall_time(const Slot& slot) const;
  void finish(Slot& slot, Result<Reply> result);

  std::unique_ptr<Ring> slots_;  // written requests first, then unwritten ones
  std::size_t unwritten_ = 0;
  std::string pending_;  // bytes of the unwritten requests, in order
  ReplyReader reader_;
  std::chrono::milliseconds stall_grace_;
  Clock::time_point earliest_ = Clock::time_point::max();
  std::vector<Completion> completions_;
};

}  // namespace nesko::redis
