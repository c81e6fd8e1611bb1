/*
 * Pairs encoded requests with their RESP replies in submission order for one connection. submit()
 * appends a request's bytes to pending_ and a slot to the ring; take_unwritten() hands those bytes
 * to the writer; feed() parses replies and gives each to the oldest written slot. expire() times
 * out slots and drops expired unwritten ones, and fail_all() ends everything. Results leave
 * through take_completions(). The first size minus unwritten_ slots are written and the rest
 * unwritten, an order every method relies on.
 */
#include "redis/protocol.h"

#include <algorithm>
#include <iterator>

#include "redis/errors.h"

namespace nesko::redis {

std::string format_duration(std::chrono::milliseconds d) {
  // For example, 5000 gives "5s" and 1500 gives "1500ms".
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// ---------------------------------------------------------------------------
// Multiplexer

struct Multiplexer::Slot {
  std::uint64_t tag = 0;
  // Replies the request waits for: one for a command, one per command for a pipeline.
  std::uint32_t expected = 0;
  std::uint32_t received = 0;
  // The caller has its answer (a time-out); replies still due are discarded.
  bool answered = false;
  Clock::time_point deadline;
  // Kept for the time-out message and for working out the stall time.
  std::chrono::milliseconds timeout{};
  // The request's bytes in pending_ while it is unwritten.
  std::size_t offset = 0;
  std::size_t length = 0;
  Reply reply;
};

// A FIFO of slots on one growing array: no allocation per request once warm.
class Multiplexer::Ring {
 public:
  std::size_t size() const { return size_; }
  // The mask wraps because buf_ has a power-of-two size; push_back grows before writing, so an
  // empty buffer is never indexed.
  Slot& operator[](std::size_t i) { return buf_[(head_ + i) & (buf_.size() - 1)]; }
  Slot& front() { return (*this)[0]; }

  void push_back(Slot&& slot) {
    if (size_ == buf_.size()) grow();
    (*this)[size_] = std::move(slot);
    ++size_;
  }
  void pop_front() {
    // Resets the slot so its reply's memory is freed at once.
    front() = Slot();
    head_ = (head_ + 1) & (buf_.size() - 1);
    --size_;
  }
  // Keeps the first n slots.
  void truncate(std::size_t n) {
    while (size_ > n) {
      (*this)[size_ - 1] = Slot();
      --size_;
    }
  }

 private:
  void grow() {
    // Sizes go 0, 16, 32 and so on; slots are copied in FIFO order, so head_ starts again at 0.
    std::vector<Slot> bigger(std::max<std::size_t>(16, 2 * buf_.size()));
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move((*this)[i]);
    buf_.swap(bigger);
    head_ = 0;
  }

  std::vector<Slot> buf_;  // size is 0 or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

Multiplexer::Multiplexer(ReadLimits limits, std::chrono::milliseconds stall_grace)
    : slots_(std::make_unique<Ring>()), reader_(limits), stall_grace_(stall_grace) {}
Multiplexer::~Multiplexer() = default;

namespace {

Clock::time_point deadline_after(Clock::time_point now, std::chrono::milliseconds timeout) {
  // A non-positive time-out expires at the next expire() call.
  if (timeout.count() <= 0) return now;
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  // Saturates instead of overflowing the time_point.
  if (timeout >= room) return Clock::time_point::max();
  return now + timeout;
}

}  // namespace

Clock::time_point Multiplexer::stall_time(const Slot& slot) const {
  // For example, a deadline at t+5s with a 5s time-out and a 2s grace stalls at t+10s.
  return deadline_after(slot.deadline, std::max(slot.timeout, stall_grace_));
}

void Multiplexer::submit(std::uint64_t tag, std::string_view encoded, std::uint32_t reply_count,
                         Clock::time_point now, std::chrono::milliseconds timeout) {
  if (reply_count == 0) fatal("redis::Multiplexer::submit: a request without commands");
  Slot slot;
  slot.tag = tag;
  slot.expected = reply_count;
  slot.deadline = deadline_after(now, timeout);
  slot.timeout = timeout;
  // Offsets matter only while unwritten: take_unwritten() clears pending_, and unwritten_ then
  // becomes zero.
  slot.offset = pending_.size();
  slot.length = encoded.size();
  // A pipeline collects into an array; a single command's reply is stored as it is.
  if (reply_count > 1) {
    std::vector<Reply> replies;
    replies.reserve(reply_count);
    slot.reply = Reply::make_array(std::move(replies));
  }
  earliest_ = std::min(earliest_, slot.deadline);
  pending_ += encoded;
  slots_->push_back(std::move(slot));
  ++unwritten_;
}

void Multiplexer::take_unwritten(std::string& out) {
  if (out.empty()) {
    // Swapping avoids a copy when the writer's buffer is empty.
    out.swap(pending_);  // hands the bytes over; pending_ keeps out's old buffer
  } else {
    out += pending_;
  }
  pending_.clear();
  unwritten_ = 0;
}

Status Multiplexer::feed(std::string_view bytes) {
  if (auto st = reader_.feed(bytes); !st) return st;
  Reply reply;
  for (;;) {
    auto got = reader_.next(reply);
    if (!got) return std::move(got).error();
    if (!*got) return {};
    // No written slot is waiting, so the reply belongs to no request.
    if (slots_->size() == unwritten_) {
      // An error line reads as the server wrote it, cut like any rendering.
      std::string what = reply.is_error() ? Reply::make_status(reply.take_text()).describe()
                                          : reply.describe();
      return Error("unexpected reply from redis: " + what, codes::protocol);
    }
    on_reply(std::move(reply));
    reply = Reply();
  }
}

void Multiplexer::on_reply(Reply reply) {
  Slot& slot = slots_->front();
  // A timed-out slot still counts its replies, so later replies line up with their own slots.
  if (!slot.answered) {
    if (slot.expected == 1) {
      slot.reply = std::move(reply);
    } else {
      slot.reply.elements().push_back(std::move(reply));
    }
  }
  if (++slot.received < slot.expected) return;
  if (!slot.answered) completions_.push_back({slot.tag, std::move(slot.reply)});
  slots_->pop_front();
}

void Multiplexer::finish(Slot& slot, Result<Reply> result) {
  // The slot stays queued, so its late replies are still consumed.
  completions_.push_back({slot.tag, std::move(result)});
  slot.answered = true;
  slot.reply = Reply();
}

void Multiplexer::expire(Clock::time_point now) {
  Ring& slots = *slots_;
  const std::size_t written = slots.size() - unwritten_;
  Clock::time_point earliest = Clock::time_point::max();
  auto timed_out = [](const Slot& s) {
    return Error("redis response timed out after " + format_duration(s.timeout), codes::timeout);
  };

  for (std::size_t i = 0; i < written; ++i) {
    Slot& s = slots[i];
    if (s.answered) continue;
    if (s.deadline <= now) {
      finish(s, timed_out(s));
    } else {
      earliest = std::min(earliest, s.deadline);
    }
  }
  // Replies come in order: only the oldest written request can stall.
  if (written != 0) earliest = std::min(earliest, stall_time(slots.front()));

  // Unwritten requests that expired are dropped: their bytes never leave.
  bool dropped = false;
  for (std::size_t i = written; i < slots.size(); ++i) {
    Slot& s = slots[i];
    if (s.deadline <= now) {
      finish(s, timed_out(s));
      dropped = true;
    } else {
      earliest = std::min(earliest, s.deadline);
    }
  }
  if (dropped) {
    // Rebuilds pending_ from the surviving unwritten slots. For example, slots with offsets and
    // lengths (0,10), (10,5) and (15,7), where the second expired, become (0,10) and (10,7), and
    // the ring is truncated to match.
    std::string kept;
    std::size_t keep = written;
    for (std::size_t i = written; i < slots.size(); ++i) {
      Slot& s = slots[i];
      // Only slots finished just above can be answered here; their bytes are left out.
      if (s.answered) continue;
      std::size_t offset = kept.size();
      kept.append(pending_, s.offset, s.length);
      s.offset = offset;
      if (keep != i) slots[keep] = std::move(s);
      ++keep;
    }
    slots.truncate(keep);
    unwritten_ = keep - written;
    pending_.swap(kept);
  }
  earliest_ = earliest;
}

bool Multiplexer::stalled(Clock::time_point now) const {
  // Only a written front slot can stall; the caller then drops the connection.
  const std::size_t written = slots_->size() - unwritten_;
  return written != 0 && stall_time((*slots_)[0]) <= now;
}

void Multiplexer::fail_all(const Error& error) {
  Ring& slots = *slots_;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].answered) finish(slots[i], error);
  }
  slots.truncate(0);
  unwritten_ = 0;
  pending_.clear();
  // Partial reply bytes belong to the lost connection and must not be carried into the next one.
  reader_.reset();
  earliest_ = Clock::time_point::max();
}

void Multiplexer::take_completions(std::vector<Completion>& out) {
  if (out.empty()) {
    // Swapping hands over the completions without copying them.
    out.swap(completions_);
  } else {
    std::move(completions_.begin(), completions_.end(), std::back_inserter(out));
    completions_.clear();
  }
}

// Counts written and unwritten slots, including timed-out ones still waiting for their replies.
std::size_t Multiplexer::queued() const { return slots_->size(); }

}  // namespace nesko::redis
