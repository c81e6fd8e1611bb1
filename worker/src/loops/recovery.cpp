/*
 * Reclaims entries stuck in the queues' consumer-group pending lists and deletes stale consumers.
 * run_recovery builds the settings and a Handoff into the dispatch pipeline, then calls
 * Recovery::tick once per period. A tick may first reap consumers. It then goes round the queues
 * one page at a time. Before each page, wait_for_capacity waits for a free io permit and an empty
 * cpu backlog. recover_page then lists the idle pending entries and peeks their envelopes to
 * choose each entry's idle threshold and redelivery limit. It claims the remaining entries and
 * re-runs or dead-letters each one. The cursor it returns for each queue keeps the loop going.
 */
#include "loops/recovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/saturating.h"
#include "broker/scripts.h"
#include "clock/clock.h"
#include "rt/periodic.h"
#include "dispatch/dispatch.h"
#include "dispatch/rules.h"
#include "envelope/keys.h"
#include "json/utf8.h"
#include "logsink/log.h"
#include "redis/script.h"

namespace nesko::loops {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "nesko_worker::loops";
constexpr std::chrono::milliseconds kCapacityPoll{25};
// Keeps a tick representable however large the visibility timeout is.
constexpr std::uint64_t kMaxTickMs = std::uint64_t{1} << 40;

// The entry's "e" value, when it has one.
const std::string* e_field(const broker::StreamEntry& entry) {
  return entry.field(envelope::kEnvelopeField);
}

struct Candidate {
  broker::PendingEntry pending;
  std::optional<envelope::Envelope> env;
};

}  // namespace

RecoverySettings recovery_settings(const cli::Args& args) {
  RecoverySettings s;
  // Example: --visibility-timeout 30 gives V = 30000 ms, a tick of 15000 ms, and stale_ms =
  // max(600000, 120000) = 600000. A huge timeout saturates instead of wrapping, and the tick is
  // then capped at kMaxTickMs.
  s.visibility_ms = sat_mul(args.visibility_timeout, 1000);
  const std::uint64_t tick = std::max<std::uint64_t>(500, s.visibility_ms / 2);
  s.tick = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(tick, kMaxTickMs)));
  s.redis_timeout_ms = std::max<std::uint64_t>(2000, sat_mul(args.redis_timeout, 1000));
  s.stale_ms = std::max<std::uint64_t>(600'000, sat_mul(s.visibility_ms, 4));
  return s;
}

bool reaper_due(std::uint64_t tick) { return tick % kReaperEveryTicks == 0; }

std::uint64_t recovery_page_size(std::uint64_t free_permits) {
  // Zero free permits still gives a page of 1, and 300 free permits give 128.
  return at_least_1(std::min(free_permits, kMaxRecoveryPage));
}

std::optional<std::string> next_page_cursor(const std::vector<broker::PendingEntry>& page,
                                            std::uint64_t page_size) {
  // A short page means the pending list is used up. The "(" prefix makes the next XPENDING start
  // just after the last id. Example: 128 of 128 entries with the last id "5-0" gives "(5-0".
  if (page.empty() || page.size() < page_size) return std::nullopt;
  return "(" + page.back().id;
}

std::uint64_t required_idle_ms(const RecoverySettings& settings, const envelope::Envelope* env) {
  if (env == nullptr) return settings.visibility_ms;
  // Example: V 30000, timeout_ms 60000 and R 2000 give 64000, so a task that may still be inside
  // its timeout is not taken from its worker.
  const std::uint64_t own = sat_add(sat_add(env->timeout_ms, 2000), settings.redis_timeout_ms);
  return std::max(settings.visibility_ms, own);
}

std::uint64_t redelivery_limit(const envelope::Envelope* env) {
  if (env == nullptr) return 3;
  // Example: max_retries 5 gives 6; max_retries 0 or 1 gives 3, the same as an entry without an
  // envelope.
  return std::max<std::uint64_t>(env->max_retries, 2) + 1;
}

bool reapable(const broker::ConsumerInfo& consumer, std::uint64_t stale_ms,
              std::string_view own_name) {
  // A consumer that still holds entries is never chosen, so those entries stay where recover_page
  // can claim them.
  return consumer.pending == 0 && consumer.idle_ms >= stale_ms && consumer.name != own_name;
}

Handoff dispatch_handoff(ctx::WorkerContext& ctx) {
  Handoff h;
  // Both lambdas capture ctx by reference, so the context must outlive the Handoff.
  h.spawn = [&ctx](std::string queue, std::string entry_id, broker::EntryText e) {
    dispatch::spawn_entry(ctx, std::move(queue), std::move(entry_id), std::move(e));
  };
  h.dead_letter = [&ctx](std::string queue, std::string entry_id,
                         std::string payload) -> asio::awaitable<void> {
    return dispatch::dead_letter_unrun(ctx, std::move(queue), std::move(entry_id),
                                       std::move(payload), envelope::DlqReason::redelivery_limit,
                                       std::nullopt);
  };
  return h;
}

asio::awaitable<std::optional<std::string>> recover_page(
    ctx::WorkerContext& ctx, const RecoverySettings& settings, const std::string& queue,
    const std::string& cursor, std::uint64_t page_size, const Handoff& handoff) {
  const std::uint64_t v = settings.visibility_ms;
  auto page = co_await ctx.broker.pending_page(queue, v, cursor, page_size);
  if (!page) {
    NESKO_WARN(kTarget, fmt::format("XPENDING failed: {}", page.error().display()),
               {log::field("queue", queue)});
    co_return std::nullopt;
  }
  // The cursor is taken before the loop below moves each pending entry out of the page, because it
  // reads page.back().id.
  std::optional<std::string> next = next_page_cursor(*page, page_size);
  if (page->empty()) co_return next;

  std::vector<std::string> ids;
  ids.reserve(page->size());
  for (const auto& p : *page) ids.push_back(p.id);
  std::vector<Candidate> candidates;
  {
    // The peeked entries are let go before the claim brings them again.
    auto peeked = co_await ctx.broker.peek_entries(queue, ids);
    if (!peeked) {
      NESKO_WARN(kTarget,
                 fmt::format("peek (pipelined XRANGE) failed: {}", peeked.error().display()),
                 {log::field("queue", queue)});
      co_return std::nullopt;
    }
    // The peek results are matched to the ids by position, so a count mismatch would pair entries
    // with the wrong envelopes.
    if (peeked->size() != page->size()) fatal("recovery: peek answered a different number of ids");

    for (std::size_t i = 0; i < page->size(); ++i) {
      Candidate c;
      c.pending = std::move((*page)[i]);
      // A missing entry, or one cut by the reader, gets no envelope and falls back to V and the
      // default limit of 3.
      if (const auto& entry = (*peeked)[i]; entry && !entry->cut) {
        // An oversized text is never parsed: it counts as unreadable, and the
        // dispatch pipeline dead-letters it when it is re-executed.
        if (const std::string* e = e_field(*entry);
            e != nullptr && !dispatch::too_large_to_parse(e->size(), ctx.args.max_envelope_bytes)) {
          auto env = envelope::parse_envelope(*e);
          // An envelope that parses but fails the size limit for its retry count is handled as
          // unreadable as well.
          if (env.ok() && dispatch::within_size_limit(e->size(), ctx.args.max_envelope_bytes, env->retries)) {
            c.env = std::move(env).value();
          }
        }
      }
      const envelope::Envelope* env = c.env ? &*c.env : nullptr;
      // Example: an entry idle for 40000 ms whose envelope gives a threshold of 64000 is skipped
      // on this tick and checked again on a later one.
      if (c.pending.idle_ms < required_idle_ms(settings, env)) continue;
      // Running here right now: its idle time only says it has not finished.
      if (ctx.inflight.contains(queue, c.pending.id)) continue;
      candidates.push_back(std::move(c));
    }
  }
  if (candidates.empty()) co_return next;

  ids.clear();
  for (const auto& c : candidates) ids.push_back(c.pending.id);
  auto claimed = co_await ctx.broker.claim_entries(queue, v, ids);
  if (!claimed) {
    NESKO_WARN(kTarget, fmt::format("pipelined XCLAIM failed: {}", claimed.error().display()),
               {log::field("queue", queue)});
    co_return std::nullopt;
  }
  if (claimed->size() != candidates.size())
    fatal("recovery: XCLAIM answered a different number of ids");

  // The claim results are positional too, one per candidate.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto& entry = (*claimed)[i];
    if (!entry) continue;  // another worker won it, or it no longer exists
    const Candidate& c = candidates[i];
    const std::uint64_t limit = redelivery_limit(c.env ? &*c.env : nullptr);
    // This is the delivery count the pending page reported before this claim. Example: max_retries
    // 1 gives a limit of 3, so 3 deliveries runs again and 4 is dead-lettered.
    const std::uint64_t deliveries = c.pending.deliveries;
    if (deliveries <= limit) {
      NESKO_INFO(kTarget, "claimed pending entry; re-executing",
                 {log::field("queue", queue), log::field("entry", c.pending.id),
                  log::field("idle", c.pending.idle_ms), log::field("delivery_count", deliveries)});
      handoff.spawn(queue, c.pending.id, broker::take_entry_text(*entry));
    } else {
      NESKO_WARN(kTarget, "redelivery limit exceeded -> DLQ",
                 {log::field("queue", queue), log::field("entry", c.pending.id),
                  log::field("delivery_count", deliveries), log::field("limit", limit)});
      // The bytes as they are, so nothing is lost, except that an entry
      // over --max-envelope-bytes (or cut by the reader) keeps only its
      // head, as on the fetch path. Named before the co_await (README:
      // toolchain traps).
      const bool oversize = entry->cut || entry->e_size > ctx.args.max_envelope_bytes;
      const std::string* e = e_field(*entry);
      // A claimed entry without an "e" field is dead-lettered with an empty payload.
      std::string payload = e != nullptr ? *e : std::string();
      if (oversize) {
        // Valid UTF-8 goes through utf8_prefix; any other bytes are cut plainly at kPayloadBytes.
        payload = json::is_valid_utf8(payload) ? std::string(json::utf8_prefix(payload, dispatch::kPayloadBytes))
                                               : payload.substr(0, dispatch::kPayloadBytes);
      }
      // Each dead letter is awaited, so they are written one at a time, in page order, before the
      // page returns.
      co_await handoff.dead_letter(queue, c.pending.id, std::move(payload));
    }
  }
  co_return next;
}

asio::awaitable<std::uint64_t> wait_for_capacity(ctx::WorkerContext& ctx) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!ctx.shutdown.requested()) {
    const std::uint64_t free = ctx.io_admission.available();
    if (free < 1) {
      // This waits at most kCapacityPoll, then checks shutdown and the permits again.
      co_await ctx.io_admission.wait_available(1, kCapacityPoll);
      continue;
    }
    const std::uint64_t backlog = ctx.cpu_backlog();
    // The backlog is reported only while a permit is free, because the branch above skips this
    // line otherwise.
    ctx.stats.set_backlog(backlog, clock::now_ms());
    if (backlog != 0) {
      timer.expires_after(kCapacityPoll);
      co_await timer.async_wait(asio::use_awaitable);
      continue;
    }
    // The free count becomes the page size, so a page never asks for more entries than io can
    // admit now.
    co_return free;
  }
  // 0 means shutdown, and Recovery::tick returns when it sees it.
  co_return 0;
}

asio::awaitable<Result<std::int64_t>> delete_consumer_if_empty(redis::Connection& conn,
                                                               std::string_view queue,
                                                               std::string_view name) {
  const std::string key = envelope::queue_key(queue);
  const std::string_view keys[] = {key};
  const std::string_view args[] = {envelope::kGroupName, name};
  auto reply = co_await conn.eval_script(broker::delete_idle_consumer_script(), keys, args);
  // A transport failure comes back as it is, and a Redis error reply is turned into an Error on
  // the next line.
  if (!reply) co_return std::move(reply).error();
  if (reply->is_error()) co_return reply->to_error();
  co_return reply->as_integer();
}

asio::awaitable<void> reap_stale_consumers(ctx::WorkerContext& ctx, std::uint64_t stale_ms) {
  const std::string& own = ctx.broker.consumer();
  for (const std::string& queue : ctx.queues) {
    auto consumers = co_await ctx.broker.list_consumers(queue);
    if (!consumers) {
      NESKO_WARN(kTarget,
                 fmt::format("XINFO CONSUMERS failed, not reaping this tick: {}",
                             consumers.error().display()),
                 {log::field("queue", queue)});
      continue;
    }
    for (const auto& c : *consumers) {
      // Only idle, empty consumers other than this process are tried. The script checks again that
      // the consumer is still empty.
      if (!reapable(c, stale_ms, own)) continue;
      auto held = co_await delete_consumer_if_empty(ctx.broker.connection(), queue, c.name);
      if (!held) {
        NESKO_WARN(kTarget, fmt::format("XGROUP DELCONSUMER failed: {}", held.error().display()),
                   {log::field("queue", queue), log::foreign("consumer", c.name)});
      } else if (*held == 0) {
        NESKO_INFO(kTarget, "reaped stale stream consumer (no pending entries)",
                   {log::field("queue", queue), log::foreign("consumer", c.name),
                    log::field("idle_ms", c.idle_ms)});
      } else if (*held > 0) {
        NESKO_WARN(kTarget,
                   fmt::format("reaped a consumer that took {} pending entries with it; those "
                               "entries are no longer in any pending entries list and will not "
                               "be redelivered",
                               *held),
                   {log::field("queue", queue), log::foreign("consumer", c.name),
                    log::field("pending", *held)});
      } else {
        // A negative result means the script kept the consumer, because it held entries by then.
        NESKO_DEBUG(kTarget, "stale consumer picked up pending entries since it was listed; kept",
                    {log::field("queue", queue), log::foreign("consumer", c.name)});
      }
    }
  }
}

Recovery::Recovery(ctx::WorkerContext& ctx, RecoverySettings settings, Handoff handoff)
    : ctx_(ctx), settings_(settings), handoff_(std::move(handoff)) {}

asio::awaitable<void> Recovery::tick() {
  if (ctx_.shutdown.requested()) co_return;
  // ticks_ is checked before it is incremented, so the reaper runs on the very first tick and then
  // on every 20th.
  if (reaper_due(ticks_)) co_await reap_stale_consumers(ctx_, settings_.stale_ms);
  ++ticks_;

  std::vector<std::pair<std::string, std::optional<std::string>>> cursors;
  cursors.reserve(ctx_.queues.size());
  // "-" is the lowest possible id, so every queue starts from the beginning of its pending list.
  for (const auto& q : ctx_.queues) cursors.emplace_back(q, std::string("-"));

  bool more = !cursors.empty();
  while (more) {
    more = false;
    // Each pass gives every queue that still has a cursor one page, so a long pending list in one
    // queue does not hold back the others.
    for (auto& [queue, cursor] : cursors) {
      if (!cursor) continue;
      // Capacity is awaited before every page, not once per tick.
      const std::uint64_t free = co_await wait_for_capacity(ctx_);
      if (free == 0) co_return;  // shutdown
      cursor = co_await recover_page(ctx_, settings_, queue, *cursor, recovery_page_size(free),
                                     handoff_);
      // A short or failed page leaves the cursor empty, which drops that queue from the later
      // passes of this tick.
      if (cursor) more = true;
    }
  }
}

asio::awaitable<void> run_recovery(ctx::WorkerContext& ctx) {
  const RecoverySettings settings = recovery_settings(ctx.args);
  Recovery recovery(ctx, settings, dispatch_handoff(ctx));
  rt::Periodic ticker(co_await asio::this_coro::executor, settings.tick);
  while (true) {
    co_await ticker.tick();
    // Each tick is awaited in full before the ticker is awaited again.
    co_await recovery.tick();
  }
}

}  // namespace nesko::loops
