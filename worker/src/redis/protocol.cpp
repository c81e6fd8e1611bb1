#include "redis/protocol.h"

#include <hiredis/read.h>

#include <algorithm>
#include <iterator>
#include <new>

#include "redis/errors.h"

namespace nesko::redis {

std::string format_duration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// ---------------------------------------------------------------------------
// ReplyReader: hiredis parses, these callbacks build Reply values in place.
// The root reply lives in the reader; each element is appended to its
// parent's vector as it arrives, so memory follows the bytes received, never
// the count an array header claims. Appending is safe for the pointers
// hiredis keeps: it holds the chain of open arrays only, and an array gets
// its next element only after the previous one (and everything inside it)
// is complete.

// Arrays larger than this are refused rather than allocated.
constexpr int kMaxArrayElements = 1 << 24;
// Room made for an array's elements before any has arrived.
constexpr int kArrayReserve = 16;

struct ReplyReader::Callbacks {
  static Reply* place(const redisReadTask* task) {
    if (task->parent == nullptr) {
      auto* self = static_cast<ReplyReader*>(task->privdata);
      if (self == nullptr) fatal("redis::ReplyReader: hiredis task without privdata");
      return &self->root_;
    }
    auto* parent = static_cast<Reply*>(task->parent->obj);
    std::vector<Reply>& elements = parent->elements();
    if (static_cast<std::size_t>(task->idx) != elements.size()) {
      fatal("redis::ReplyReader: array elements out of order");
    }
    elements.emplace_back();
    return &elements.back();
  }

  // hiredis is C: nothing may throw through it. A null result makes it report
  // "out of memory", which ends the connection.
  template <class Make>
  static void* build(const redisReadTask* task, Make make) noexcept {
    try {
      Reply* slot = place(task);
      *slot = make();
      return slot;
    } catch (...) {
      return nullptr;
    }
  }

  static void* create_string(const redisReadTask* task, char* str, size_t len) {
    return build(task, [&] {
      std::string bytes(str, len);
      switch (task->type) {
        case REDIS_REPLY_STATUS: return Reply::make_status(std::move(bytes));
        case REDIS_REPLY_ERROR: return Reply::make_error(std::move(bytes));
        default: return Reply::make_string(std::move(bytes));
      }
    });
  }

  static void* create_array(const redisReadTask* task, int elements) {
    if (elements < 0 || elements > kMaxArrayElements) return nullptr;
    return build(task, [&] {
      std::vector<Reply> none;
      none.reserve(static_cast<std::size_t>(std::min(elements, kArrayReserve)));
      return Reply::make_array(std::move(none));
    });
  }

  static void* create_integer(const redisReadTask* task, long long value) {
    return build(task, [&] { return Reply::make_integer(value); });
  }

  static void* create_nil(const redisReadTask* task) {
    return build(task, [] { return Reply(); });
  }

  // Only ever called on the root, which the reader owns.
  static void free_object(void* obj) { *static_cast<Reply*>(obj) = Reply(); }

  static inline redisReplyObjectFunctions table = {&create_string, &create_array, &create_integer,
                                                   &create_nil, &free_object};
};

ReplyReader::ReplyReader() { reset(); }

ReplyReader::~ReplyReader() {
  if (reader_ != nullptr) redisReaderFree(reader_);
}

void ReplyReader::reset() {
  if (reader_ != nullptr) redisReaderFree(reader_);
  root_ = Reply();
  reader_ = redisReaderCreateWithFunctions(&Callbacks::table);
  if (reader_ == nullptr) fatal("redis::ReplyReader: cannot allocate a hiredis reader");
  reader_->privdata = this;
}

Status ReplyReader::feed(std::string_view bytes) {
  if (redisReaderFeed(reader_, bytes.data(), bytes.size()) != REDIS_OK) {
    return Error(std::string("redis protocol error: ") + reader_->errstr, codes::protocol);
  }
  return {};
}

Result<bool> ReplyReader::next(Reply& out) {
  void* obj = nullptr;
  if (redisReaderGetReply(reader_, &obj) != REDIS_OK) {
    return Error(std::string("redis protocol error: ") + reader_->errstr, codes::protocol);
  }
  if (obj == nullptr) return false;
  out = std::move(root_);
  root_ = Reply();
  return true;
}

// ---------------------------------------------------------------------------
// Multiplexer

struct Multiplexer::Slot {
  std::uint64_t tag = 0;
  std::uint32_t expected = 0;
  std::uint32_t received = 0;
  // The caller has its answer (a time-out); replies still due are discarded.
  bool answered = false;
  Clock::time_point deadline;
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
  Slot& operator[](std::size_t i) { return buf_[(head_ + i) & (buf_.size() - 1)]; }
  Slot& front() { return (*this)[0]; }

  void push_back(Slot&& slot) {
    if (size_ == buf_.size()) grow();
    (*this)[size_] = std::move(slot);
    ++size_;
  }
  void pop_front() {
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
    std::vector<Slot> bigger(std::max<std::size_t>(16, 2 * buf_.size()));
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move((*this)[i]);
    buf_.swap(bigger);
    head_ = 0;
  }

  std::vector<Slot> buf_;  // size is 0 or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

Multiplexer::Multiplexer() : slots_(std::make_unique<Ring>()) {}
Multiplexer::~Multiplexer() = default;

namespace {

Clock::time_point deadline_after(Clock::time_point now, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return now;
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (timeout >= room) return Clock::time_point::max();
  return now + timeout;
}

}  // namespace

void Multiplexer::submit(std::uint64_t tag, std::string_view encoded, std::uint32_t reply_count,
                         Clock::time_point now, std::chrono::milliseconds timeout) {
  if (reply_count == 0) fatal("redis::Multiplexer::submit: a request without commands");
  Slot slot;
  slot.tag = tag;
  slot.expected = reply_count;
  slot.deadline = deadline_after(now, timeout);
  slot.timeout = timeout;
  slot.offset = pending_.size();
  slot.length = encoded.size();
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
    if (slots_->size() == unwritten_) {
      std::string what = reply.is_error() ? std::string(reply.text()) : reply.describe();
      if (what.size() > 200) what.resize(200);
      return Error("unexpected reply from redis: " + what, codes::protocol);
    }
    on_reply(std::move(reply));
    reply = Reply();
  }
}

void Multiplexer::on_reply(Reply reply) {
  Slot& slot = slots_->front();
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
    std::string kept;
    std::size_t keep = written;
    for (std::size_t i = written; i < slots.size(); ++i) {
      Slot& s = slots[i];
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

void Multiplexer::fail_all(const Error& error) {
  Ring& slots = *slots_;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].answered) finish(slots[i], error);
  }
  slots.truncate(0);
  unwritten_ = 0;
  pending_.clear();
  reader_.reset();
  earliest_ = Clock::time_point::max();
}

void Multiplexer::take_completions(std::vector<Completion>& out) {
  if (out.empty()) {
    out.swap(completions_);
  } else {
    std::move(completions_.begin(), completions_.end(), std::back_inserter(out));
    completions_.clear();
  }
}

std::size_t Multiplexer::queued() const { return slots_->size(); }

}  // namespace nesko::redis
