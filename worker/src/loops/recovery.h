// Crash recovery and the consumer reaper. Entries left pending in a queue's
// consumer group (their worker died, or their finishing write failed) are
// claimed once idle past the visibility timeout and run again, or
// dead-lettered after too many deliveries. Every 20th tick, consumers that
// have been idle for long and hold nothing are deleted from the group.
// Thread rule: one coroutine on the async runtime; never blocks, never takes the GIL.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "broker/replies.h"
#include "cli/args.h"
#include "ctx/context.h"
#include "envelope/envelope.h"
#include "redis/connection.h"

namespace nesko::loops {

struct RecoverySettings {
  std::uint64_t visibility_ms = 0;      // V: --visibility-timeout in ms
  std::chrono::milliseconds tick{500};  // max(500, V / 2)
  std::uint64_t redis_timeout_ms = 0;   // R: max(2000, --redis-timeout in ms)
  std::uint64_t stale_ms = 0;           // max(600000, 4 V)
};

// Saturating arithmetic throughout.
RecoverySettings recovery_settings(const cli::Args& args);

inline constexpr std::uint64_t kReaperEveryTicks = 20;
inline constexpr std::uint64_t kMaxRecoveryPage = 128;

// The reaper runs on ticks 0, 20, 40, ...
bool reaper_due(std::uint64_t tick);
// min(free io permits, 128), at least 1.
std::uint64_t recovery_page_size(std::uint64_t free_permits);
// "(" and the last id when the page came back full, none when the queue is
// done for this tick.
std::optional<std::string> next_page_cursor(const std::vector<broker::PendingEntry>& page,
                                            std::uint64_t page_size);
// How long an entry must have been idle to be reclaimed: V, or, for an
// envelope, max(V, timeout_ms + 2000 + R) so a long task is left alone.
std::uint64_t required_idle_ms(const RecoverySettings& settings, const envelope::Envelope* env);
// Deliveries an entry may have had and still run again: max(max_retries,
// 2) + 1, or 3 without an envelope. One delivered more often is
// dead-lettered.
std::uint64_t redelivery_limit(const envelope::Envelope* env);
// Idle at least `stale_ms`, holding nothing, and not this process.
bool reapable(const broker::ConsumerInfo& consumer, std::uint64_t stale_ms,
              std::string_view own_name);

// Where claimed entries go. The worker hands them to the dispatch pipeline.
struct Handoff {
  std::function<void(std::string queue, std::string entry_id, broker::EntryText e_field)> spawn;
  std::function<boost::asio::awaitable<void>(std::string queue, std::string entry_id,
                                             std::string payload)>
      dead_letter;  // reason "redelivery_limit"
};
Handoff dispatch_handoff(ctx::WorkerContext& ctx);

// Recovers one page of the queue's pending entries starting at `cursor`
// ("-", or "(" and an id): claims those idle long enough and not running
// here, re-executes or dead-letters them (awaiting each dead letter), and
// returns the next cursor. Redis failures are logged and return none.
boost::asio::awaitable<std::optional<std::string>> recover_page(
    ctx::WorkerContext& ctx, const RecoverySettings& settings, const std::string& queue,
    const std::string& cursor, std::uint64_t page_size, const Handoff& handoff);

// Waits, checking every 25 ms, for a free io permit and an empty cpu backlog
// (reporting the backlog whenever a permit is free). Returns the free
// permits, or 0 once shutdown is requested.
boost::asio::awaitable<std::uint64_t> wait_for_capacity(ctx::WorkerContext& ctx);

// XGROUP DELCONSUMER, done only while the consumer holds no pending entry
// (checked in the same atomic script): entries a consumer picked up after it
// was listed are never dropped from the pending list. Returns the entries
// the deleted consumer held (always 0), or -1 when it was kept.
boost::asio::awaitable<Result<std::int64_t>> delete_consumer_if_empty(redis::Connection& conn,
                                                                      std::string_view queue,
                                                                      std::string_view name);

// One reaper pass over every queue.
boost::asio::awaitable<void> reap_stale_consumers(ctx::WorkerContext& ctx, std::uint64_t stale_ms);

class Recovery {
 public:
  Recovery(ctx::WorkerContext& ctx, RecoverySettings settings, Handoff handoff);

  // One tick: nothing after shutdown; the reaper on every 20th tick from the
  // first; then passes over the queues, a page each, until every queue
  // came back short or failed.
  boost::asio::awaitable<void> tick();
  std::uint64_t ticks() const { return ticks_; }

 private:
  ctx::WorkerContext& ctx_;
  RecoverySettings settings_;
  Handoff handoff_;
  std::uint64_t ticks_ = 0;
};

// Ticks for the life of the process, the first at once; does nothing after
// shutdown is requested.
boost::asio::awaitable<void> run_recovery(ctx::WorkerContext& ctx);

}  // namespace nesko::loops
