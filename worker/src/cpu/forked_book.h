// The bookkeeping of one forked child in a slot's service, without I/O: the
// requests written to it (the in-flight table and its submission order),
// which of them have a running hard limit, when the slot may write another,
// recycling, the write stall clock, and who gets which reply when the child
// is given up. Owned by one slot task; not thread-safe.
//
// A child of concurrency c runs c requests at once; up to P more are
// written ahead of time (prefetch) so it never waits a round trip between
// tasks. Only the c oldest unanswered requests, in the order they were
// written, have a running hard limit: a staged request's limit starts when
// an earlier one is answered.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/saturating.h"

namespace nesko::cpu {

using SteadyClock = std::chrono::steady_clock;

// now + ms, or now + 365 days when that cannot be represented.
SteadyClock::time_point deadline_after(SteadyClock::time_point now, std::uint64_t ms);

// A request's write budget: its timeout_ms, at most 5 seconds.
std::chrono::milliseconds write_budget(std::uint64_t timeout_ms);

// The slot's wait after losing a child: 100 ms, doubling to at most 2 s.
inline constexpr std::chrono::milliseconds kFirstBackoff{100};
inline std::chrono::milliseconds next_backoff(std::chrono::milliseconds delay) {
  return std::min(delay * 2, std::chrono::milliseconds(2000));
}

// How a request written to a given-up child ends.
enum class Loss : std::uint8_t { hard_timeout, child_died };

template <class Reply>
class ForkedBook {
 public:
  ForkedBook(std::uint64_t concurrency, std::uint64_t prefetch, std::uint64_t max_tasks_per_child)
      : concurrency_(std::max<std::uint64_t>(concurrency, 1)),
        limit_(sat_add(concurrency_, prefetch)),
        max_tasks_(max_tasks_per_child) {}

  // Whether a new request may be taken (there being no current write): the
  // table has room, and with recycling on, the child will not be sent more
  // than it may complete.
  bool accepts() const {
    if (table_.size() >= limit_) return false;
    return max_tasks_ == 0 || sat_add(completed_, table_.size()) < max_tasks_;
  }

  // A request's line was fully written: it enters the table, and hard
  // limits are armed.
  void written(std::string id, Reply reply, std::uint64_t timeout_ms, SteadyClock::time_point now) {
    order_.push_back(id);
    table_.insert_or_assign(std::move(id), Entry{std::move(reply), timeout_ms, std::nullopt});
    arm(now);
  }

  // A response for `id`: its reply, removed from the table, or nothing when
  // the id is not outstanding (unknown, or answered already).
  std::optional<Reply> answered(const std::string& id, SteadyClock::time_point now) {
    auto it = table_.find(id);
    if (it == table_.end()) return std::nullopt;
    Reply reply = std::move(it->second.reply);
    table_.erase(it);
    ++completed_;
    // Answered ids behind a long-running older one stay in the order until
    // it is answered: drop them once they outnumber the table.
    if (order_.size() > 2 * table_.size() + 16) {
      std::erase_if(order_, [this](const std::string& o) { return !table_.contains(o); });
    }
    arm(now);
    return reply;
  }

  // Recycling is due: the child completed its quota and nothing is left.
  bool recycle_due() const { return max_tasks_ != 0 && completed_ >= max_tasks_ && table_.empty(); }

  // The earliest running hard limit.
  std::optional<SteadyClock::time_point> earliest_deadline() const {
    std::optional<SteadyClock::time_point> out;
    for (const auto& [id, e] : table_) {
      if (e.deadline && (!out || *e.deadline < *out)) out = e.deadline;
    }
    return out;
  }
  bool any_armed() const { return earliest_deadline().has_value(); }

  // Empties the table for a child given up at `now`: with `hard_timeout`,
  // the armed requests whose limit has passed end as hard_timeout; all
  // others (also every staged one) as child_died.
  std::vector<std::pair<Reply, Loss>> give_up(bool hard_timeout, SteadyClock::time_point now) {
    std::vector<std::pair<Reply, Loss>> out;
    out.reserve(table_.size());
    for (const std::string& id : order_) {
      auto it = table_.find(id);
      if (it == table_.end()) continue;
      const bool expired = hard_timeout && it->second.deadline && *it->second.deadline <= now;
      out.emplace_back(std::move(it->second.reply), expired ? Loss::hard_timeout : Loss::child_died);
      table_.erase(it);
    }
    order_.clear();
    return out;
  }

  std::size_t size() const { return table_.size(); }
  std::uint64_t completed() const { return completed_; }
  std::uint64_t concurrency() const { return concurrency_; }
  // The request's running hard limit, if it has one (for tests and logs).
  std::optional<SteadyClock::time_point> deadline_of(const std::string& id) const {
    auto it = table_.find(id);
    return it == table_.end() ? std::nullopt : it->second.deadline;
  }

 private:
  struct Entry {
    Reply reply;
    std::uint64_t timeout_ms;
    std::optional<SteadyClock::time_point> deadline;
  };

  // Gives running limits to the oldest unarmed requests until c are armed.
  void arm(SteadyClock::time_point now) {
    std::uint64_t armed = 0;
    for (const auto& [id, e] : table_) armed += e.deadline ? 1 : 0;
    while (!order_.empty() && !table_.contains(order_.front())) order_.pop_front();
    for (const std::string& id : order_) {
      if (armed >= concurrency_) break;
      auto it = table_.find(id);
      if (it == table_.end() || it->second.deadline) continue;
      it->second.deadline = deadline_after(now, it->second.timeout_ms);
      ++armed;
    }
  }

  std::uint64_t concurrency_;
  std::uint64_t limit_;
  std::uint64_t max_tasks_;
  std::uint64_t completed_ = 0;
  std::map<std::string, Entry, std::less<>> table_;
  std::deque<std::string> order_;  // ids in the order they were written; may hold answered ids
};

// The stall clock of a slot's current write: it runs only while a write is
// pending and nothing written has a running hard limit (the child is idle
// and should be reading), and expires after the write's budget. While other
// requests execute, a slow write is never timed out.
class StallClock {
 public:
  // Call after every change of the write or of the armed requests.
  void update(bool writing, bool any_armed, std::chrono::milliseconds budget, SteadyClock::time_point now) {
    if (!writing || any_armed) {
      started_.reset();
      return;
    }
    if (!started_) started_ = now;
    budget_ = budget;
  }
  std::optional<SteadyClock::time_point> expires_at() const {
    if (!started_) return std::nullopt;
    return *started_ + budget_;
  }

 private:
  std::optional<SteadyClock::time_point> started_;
  std::chrono::milliseconds budget_{0};
};

}  // namespace nesko::cpu
