// Every Redis operation the worker issues, with its exact arguments, on the
// shared multiplexed connection (the fetch read has a connection of its own).
// Operations never retry: callers decide what a failure means.
// Thread rule: any coroutine on any runtime thread; a Broker holds no mutable state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "broker/replies.h"
#include "redis/command.h"
#include "redis/connection.h"

namespace nesko::broker {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

// The fetch read: XREADGROUP GROUP nesko {consumer} BLOCK {block_ms}
// COUNT {count} STREAMS {keys...} {">" per key}. Never NOACK.
redis::Command fetch_command(std::string_view consumer, const std::vector<std::string>& queues,
                             std::uint64_t block_ms, std::uint64_t count);
Awaitable<Result<std::vector<StreamBatch>>> fetch_read(redis::Connection& fetch,
                                                       std::string_view consumer,
                                                       const std::vector<std::string>& queues,
                                                       std::uint64_t block_ms,
                                                       std::uint64_t count);

// The extra writes that travel with an acknowledgement.
redis::Command result_write(std::string_view id, std::string_view record, std::uint64_t ttl_s);
redis::Command retry_zadd(std::string_view queue, std::uint64_t due_ms, std::string_view envelope);
// XADD to the dead-letter stream (capped near 1000) and its 7-day EXPIRE.
std::vector<redis::Command> dlq_writes(std::string_view queue, std::string_view payload,
                                       std::string_view reason, std::string_view error);

class Broker {
 public:
  Broker(redis::Connection& shared, std::string consumer);

  const std::string& consumer() const { return consumer_; }
  redis::Connection& connection() { return shared_; }

  // XGROUP CREATE nesko:q:{queue} nesko 0 MKSTREAM for each queue in order;
  // an existing group counts as success; stops at the first other error.
  Awaitable<Status> create_groups(const std::vector<std::string>& queues);
  // INFO cluster, as text.
  Awaitable<Result<std::string>> cluster_probe();
  // The server's largest accepted value (CONFIG GET proto-max-bulk-len);
  // none when the server does not say (CONFIG may be renamed or refused).
  Awaitable<Result<std::optional<std::uint64_t>>> proto_max_bulk_len();
  // TIME as (seconds, microseconds) texts.
  Awaitable<Result<std::pair<std::string, std::string>>> redis_time();
  Awaitable<Result<IdempClaim>> idemp_claim(std::string_view key_hex, std::string_view id,
                                            std::uint64_t ex_s);
  // Moves up to `limit` due members of the queue's delayed set into its
  // stream; the number moved.
  Awaitable<Result<std::int64_t>> move_due(std::string_view queue, std::uint64_t now_ms,
                                           std::uint64_t limit);
  Awaitable<Result<std::optional<std::string>>> oldest_pending(std::string_view queue);
  Awaitable<Result<std::vector<PendingEntry>>> pending_page(std::string_view queue,
                                                            std::uint64_t min_idle_ms,
                                                            std::string_view start,
                                                            std::uint64_t count);
  // Per id, its entry or none when it no longer exists.
  Awaitable<Result<std::vector<std::optional<StreamEntry>>>> peek_entries(
      std::string_view queue, const std::vector<std::string>& ids);
  // Per id, the claimed entry or none when it was not claimed.
  Awaitable<Result<std::vector<std::optional<StreamEntry>>>> claim_entries(
      std::string_view queue, std::uint64_t min_idle_ms, const std::vector<std::string>& ids);
  Awaitable<Result<std::vector<ConsumerInfo>>> list_consumers(std::string_view queue);
  Awaitable<Result<std::int64_t>> delete_consumer(std::string_view queue, std::string_view name);
  Awaitable<Result<std::vector<GroupInfo>>> group_info(std::string_view queue);
  // XLEN of the queue's stream.
  Awaitable<Result<std::uint64_t>> stream_length(std::string_view queue);
  // The first entry after `last_delivered`, or none.
  Awaitable<Result<std::optional<std::string>>> oldest_undelivered(std::string_view queue,
                                                                   std::string_view last_delivered);
  // XTRIM nesko:q:{queue} MINID {min_id}, exact.
  Awaitable<Status> trim(std::string_view queue, std::string_view min_id);
  // Resets the idle time of the listed entries this consumer still owns and
  // that have been idle at least `min_idle_ms` (see renew_owned_script);
  // the count renewed.
  Awaitable<Result<std::int64_t>> renew_owned(std::string_view queue, const std::vector<std::string>& ids,
                                              std::uint64_t min_idle_ms);

 private:
  redis::Connection& shared_;
  std::string consumer_;
};

}  // namespace nesko::broker
