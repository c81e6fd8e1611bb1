/*
 * Speaks the worker's Redis stream protocol: free functions build the commands for fetching and
 * for finishing an entry, and Broker sends the rest over the shared connection. Each call passes
 * its reply through checked, so an error reply becomes an Error, then hands the reply to a read_*
 * parser or reads an integer or text itself. Script calls pass keys and arguments as separate
 * arrays.
 */
#include "broker/broker.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "broker/scripts.h"
#include "envelope/keys.h"
#include "redis/errors.h"

namespace nesko::broker {

using envelope::kGroupName;
using envelope::queue_key;
using redis::Command;
using redis::Pipeline;
using redis::Reply;

namespace {

// An error reply becomes an Error; other shapes pass through.
Result<Reply> checked(Result<Reply> r) {
  // Only a delivered reply of error type is converted; a transport failure is already an Error and
  // passes unchanged.
  if (r && r->is_error()) return r->to_error();
  return r;
}

}  // namespace

Command fetch_command(std::string_view consumer, const std::vector<std::string>& queues,
                      std::uint64_t block_ms, std::uint64_t count) {
  Command c("XREADGROUP", "GROUP", kGroupName, consumer, "BLOCK", block_ms, "COUNT", count,
            "STREAMS");
  // XREADGROUP wants every stream key before any ID, and one ID per key: queues {a, b} give
  // STREAMS key(a) key(b) > >, where > asks for entries never delivered to the group.
  for (const auto& q : queues) c.arg(queue_key(q));
  for (std::size_t i = 0; i < queues.size(); ++i) c.arg(">");
  return c;
}

Awaitable<Result<std::vector<StreamBatch>>> fetch_read(redis::Connection& fetch,
                                                       std::string_view consumer,
                                                       const std::vector<std::string>& queues,
                                                       std::uint64_t block_ms,
                                                       std::uint64_t count) {
  Command cmd = fetch_command(consumer, queues, block_ms, count);
  // The wait for the reply is bounded by the same block_ms the command asks Redis to block for.
  auto reply = checked(
      co_await fetch.blocking_command(cmd, std::chrono::milliseconds(block_ms)));
  if (!reply) co_return std::move(reply).error();
  co_return read_xreadgroup(std::move(reply).value());
}

Command result_write(std::string_view id, std::string_view record, std::uint64_t ttl_s) {
  return Command("SET", envelope::result_key(id), record, "EX", ttl_s);
}

Command retry_zadd(std::string_view queue, std::uint64_t due_ms, std::string_view envelope) {
  return Command("ZADD", envelope::delayed_key(queue), due_ms, envelope);
}

std::vector<Command> dlq_writes(std::string_view queue, std::string_view payload,
                                std::string_view reason, std::string_view error) {
  std::string key = envelope::dlq_key(queue);
  std::vector<Command> out;
  // MAXLEN ~ 1000 lets Redis trim the dead-letter stream to roughly its newest 1000 entries; *
  // lets Redis pick the entry ID.
  out.emplace_back("XADD", key, "MAXLEN", "~", "1000", "*", "e", payload, "reason", reason,
                   "error", error);
  // Each dead letter resets the stream's lifetime to 604800 seconds, seven days, from this write.
  out.emplace_back("EXPIRE", key, "604800");
  return out;
}

Broker::Broker(redis::Connection& shared, std::string consumer)
    : shared_(shared), consumer_(std::move(consumer)) {}

Awaitable<Status> Broker::create_groups(const std::vector<std::string>& queues) {
  for (const auto& q : queues) {
    // Starting the group at 0 makes it see entries already in the stream, and MKSTREAM creates an
    // empty stream when none exists.
    auto r = checked(co_await shared_.command(
        Command("XGROUP", "CREATE", queue_key(q), kGroupName, "0", "MKSTREAM")));
    // An error that is_busy_group accepts is skipped, so running this again passes; any other
    // error returns at once, leaving later queues without a group.
    if (!r && !redis::is_busy_group(r.error())) {
      co_return r.error();
    }
  }
  co_return Status();
}

Awaitable<Result<std::string>> Broker::cluster_probe() {
  auto r = checked(co_await shared_.command(Command("INFO", "cluster")));
  if (!r) co_return std::move(r).error();
  co_return std::string(r->text());
}

Awaitable<Result<std::optional<std::uint64_t>>> Broker::proto_max_bulk_len() {
  auto r = checked(co_await shared_.command(Command("CONFIG", "GET", "proto-max-bulk-len")));
  if (!r) co_return std::move(r).error();
  // CONFIG GET answers a name and value pair; any other shape gives no value rather than an error.
  if (!r->is_array() || r->size() != 2) co_return std::optional<std::uint64_t>();
  const std::string_view text = (*r)[1].text();
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text that is not wholly a number also gives no value rather than an error.
  if (ec != std::errc{} || end != text.data() + text.size()) co_return std::optional<std::uint64_t>();
  co_return std::optional<std::uint64_t>(value);
}

Awaitable<Result<std::pair<std::string, std::string>>> Broker::redis_time() {
  auto r = checked(co_await shared_.command(Command("TIME")));
  if (!r) co_return std::move(r).error();
  if (!r->is_array() || r->size() != 2) {
    co_return Error(fmt::format("unexpected TIME reply: {}", r->describe()),
                    redis::codes::unexpected_reply);
  }
  // TIME's two parts, seconds and microseconds, are handed back as text, unparsed.
  co_return std::pair<std::string, std::string>((*r)[0].text(), (*r)[1].text());
}

Awaitable<Result<IdempClaim>> Broker::idemp_claim(std::string_view key_hex, std::string_view id,
                                                  std::uint64_t ex_s) {
  std::string key = envelope::idemp_key(key_hex);
  std::string ex = std::to_string(ex_s);
  // The millisecond form saturates: 60 gives "60000", while a count whose product would exceed 64
  // bits gives the largest value.
  std::string px = std::to_string(ex_s > UINT64_MAX / 1000 ? UINT64_MAX : ex_s * 1000);
  const std::string_view keys[] = {key};
  const std::string_view args[] = {id, ex, px};
  // The claim key is the script's only key; the id and both expiry forms are its arguments, in
  // that order.
  auto r = checked(co_await shared_.eval_script(idemp_claim_script(), keys, args));
  if (!r) co_return std::move(r).error();
  co_return read_idemp_claim(*r);
}

Awaitable<Result<std::int64_t>> Broker::move_due(std::string_view queue, std::uint64_t now_ms,
                                                 std::uint64_t limit) {
  std::string delayed = envelope::delayed_key(queue);
  std::string stream = queue_key(queue);
  std::string now = std::to_string(now_ms);
  std::string lim = std::to_string(limit);
  // The script gets the delayed set first and the stream second, with the time and the move limit
  // as arguments; its integer reply is returned.
  const std::string_view keys[] = {delayed, stream};
  const std::string_view args[] = {now, lim};
  auto r = checked(co_await shared_.eval_script(move_due_script(), keys, args));
  if (!r) co_return std::move(r).error();
  co_return r->as_integer();
}

Awaitable<Result<std::int64_t>> Broker::renew_owned(std::string_view queue,
                                                    const std::vector<std::string>& ids,
                                                    std::uint64_t min_idle_ms) {
  const std::string stream = queue_key(queue);
  const std::string min_idle = std::to_string(min_idle_ms);
  const std::string_view keys[] = {stream};
  // Arguments are the group, this worker's consumer name and the idle floor, then one per entry
  // id, so the script sees ids from its fourth argument on.
  std::vector<std::string_view> args{kGroupName, consumer_, min_idle};
  args.reserve(3 + ids.size());
  for (const auto& id : ids) args.push_back(id);
  auto r = checked(co_await shared_.eval_script(renew_owned_script(), keys, args));
  if (!r) co_return std::move(r).error();
  co_return r->as_integer();
}

Awaitable<Result<std::optional<std::string>>> Broker::oldest_pending(std::string_view queue) {
  auto r = checked(
      co_await shared_.command(Command("XPENDING", queue_key(queue), kGroupName, "-", "+", "1")));
  if (!r) co_return std::move(r).error();
  auto page = read_pending(*r);
  if (!page) co_return std::move(page).error();
  // No pending entries gives no ID rather than an error.
  if (page->empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(page->front().id));
}

Awaitable<Result<std::vector<PendingEntry>>> Broker::pending_page(std::string_view queue,
                                                                  std::uint64_t min_idle_ms,
                                                                  std::string_view start,
                                                                  std::uint64_t count) {
  // IDLE keeps only entries idle at least min_idle_ms; start is inclusive, so passing the last ID
  // already seen returns that entry again.
  auto r = checked(co_await shared_.command(Command("XPENDING", queue_key(queue), kGroupName,
                                                    "IDLE", min_idle_ms, start, "+", count)));
  if (!r) co_return std::move(r).error();
  co_return read_pending(*r);
}

Awaitable<Result<std::vector<std::optional<StreamEntry>>>> Broker::peek_entries(
    std::string_view queue, const std::vector<std::string>& ids) {
  std::vector<std::optional<StreamEntry>> out;
  // No ids returns an empty list without a round trip.
  if (ids.empty()) co_return out;
  std::string key = queue_key(queue);
  Pipeline p;
  // Each id is read as a one-entry range, so reply i belongs to ids[i] and out keeps that order.
  for (const auto& id : ids) p.add("XRANGE", key, id, id);
  auto r = co_await shared_.pipeline(p);
  if (!r) co_return std::move(r).error();
  for (Reply& reply : *r) {
    // One error reply fails the whole call; entries read before it are dropped.
    if (reply.is_error()) co_return reply.to_error();
    auto e = read_single_range(std::move(reply));
    if (!e) co_return std::move(e).error();
    out.push_back(std::move(e).value());
  }
  co_return out;
}

Awaitable<Result<std::vector<std::optional<StreamEntry>>>> Broker::claim_entries(
    std::string_view queue, std::uint64_t min_idle_ms, const std::vector<std::string>& ids) {
  std::vector<std::optional<StreamEntry>> out;
  if (ids.empty()) co_return out;
  std::string key = queue_key(queue);
  Pipeline p;
  // XCLAIM with the idle floor takes only entries still idle that long, so an entry delivered or
  // claimed more recently stays where it is.
  for (const auto& id : ids) p.add("XCLAIM", key, kGroupName, consumer_, min_idle_ms, id);
  auto r = co_await shared_.pipeline(p);
  if (!r) co_return std::move(r).error();
  for (Reply& reply : *r) {
    if (reply.is_error()) co_return reply.to_error();
    auto e = read_claim(std::move(reply));
    if (!e) co_return std::move(e).error();
    out.push_back(std::move(e).value());
  }
  co_return out;
}

Awaitable<Result<std::vector<ConsumerInfo>>> Broker::list_consumers(std::string_view queue) {
  auto r = checked(
      co_await shared_.command(Command("XINFO", "CONSUMERS", queue_key(queue), kGroupName)));
  if (!r) co_return std::move(r).error();
  co_return read_consumers(*r);
}

Awaitable<Result<std::int64_t>> Broker::delete_consumer(std::string_view queue,
                                                        std::string_view name) {
  auto r = checked(co_await shared_.command(
      Command("XGROUP", "DELCONSUMER", queue_key(queue), kGroupName, name)));
  if (!r) co_return std::move(r).error();
  // DELCONSUMER answers with how many entries the consumer still had pending, which are discarded
  // along with it.
  co_return r->as_integer();
}

Awaitable<Result<std::vector<GroupInfo>>> Broker::group_info(std::string_view queue) {
  auto r = checked(co_await shared_.command(Command("XINFO", "GROUPS", queue_key(queue))));
  if (!r) co_return std::move(r).error();
  co_return read_groups(*r);
}

Awaitable<Result<std::uint64_t>> Broker::stream_length(std::string_view queue) {
  auto r = checked(co_await shared_.command(Command("XLEN", queue_key(queue))));
  if (!r) co_return std::move(r).error();
  auto n = r->as_integer();
  if (!n) co_return std::move(n).error();
  // A negative integer is clamped to 0 rather than wrapping to a huge unsigned value.
  co_return static_cast<std::uint64_t>(std::max<std::int64_t>(0, *n));
}

Awaitable<Result<std::optional<std::string>>> Broker::oldest_undelivered(
    std::string_view queue, std::string_view last_delivered) {
  auto r = checked(co_await shared_.command(Command(
      "XRANGE", queue_key(queue), fmt::format("({}", last_delivered), "+", "COUNT", "1")));
  if (!r) co_return std::move(r).error();
  auto e = read_single_range(std::move(r).value());
  if (!e) co_return std::move(e).error();
  if (!*e) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move((*e)->id));
}

Awaitable<Status> Broker::trim(std::string_view queue, std::string_view min_id) {
  // MINID removes every entry whose ID is below min_id, exactly, since no ~ is given.
  auto r = checked(co_await shared_.command(Command("XTRIM", queue_key(queue), "MINID", min_id)));
  if (!r) co_return std::move(r).error();
  co_return Status();
}

}  // namespace nesko::broker
