// The entry task: checks, expiry, idempotency, the attempt and the one
// terminal write that ends the entry.
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "broker/broker.h"
#include "clock/clock.h"
#include "rt/spawn.h"
#include "dispatch/dispatch.h"
#include "dispatch/ending.h"
#include "dispatch/rules.h"
#include "envelope/keys.h"
#include "exec/lanes.h"
#include "json/utf8.h"
#include "logsink/log.h"
#include "pyrt/runtime.h"

namespace nesko::dispatch {

namespace {

namespace asio = boost::asio;
using envelope::DlqReason;
using envelope::Envelope;

// Log target shared by every event this file emits.
constexpr const char* kTarget = "nesko_worker::dispatch";

// An entry's place in the in-flight count and its queue's in-flight set,
// taken when the entry is spawned and given back when its task's frame goes
// away: on every path, also when the task is destroyed before it ran.
class EntryHold {
 public:
  // Both places are taken at construction, so a hold built before the spawn counts the entry from
  // that moment; registered_ keeps what insert returned, and the destructor removes the id from
  // the set only when this hold put it there.
  EntryHold(ctx::WorkerContext& ctx, const std::string& queue, const std::string& entry_id)
      : ctx_(&ctx), queue_(queue), entry_id_(entry_id) {
    ctx.entries.enter();
    registered_ = ctx.inflight.insert(queue_, entry_id_);
  }
  // Clears the source's ctx_, so only one hold gives the places back, however many times it is
  // moved on its way into the coroutine's frame; each moved-from hold is destroyed without effect.
  EntryHold(EntryHold&& o) noexcept
      : ctx_(std::exchange(o.ctx_, nullptr)),
        queue_(std::move(o.queue_)),
        entry_id_(std::move(o.entry_id_)),
        registered_(o.registered_) {}
  // Only construction transfers a hold; a hold cannot be assigned.
  EntryHold& operator=(EntryHold&&) = delete;
  ~EntryHold() {
    // A moved-from hold owns nothing.
    if (ctx_ == nullptr) return;
    // The set first: once the count reaches 0 nothing is registered.
    if (registered_) ctx_->inflight.remove(queue_, entry_id_);
    ctx_->entries.leave();
  }

 private:
  ctx::WorkerContext* ctx_;
  std::string queue_;
  std::string entry_id_;
  bool registered_ = false;
};

// Read from the Python runtime's config on every call, once for each result record written.
std::uint64_t result_ttl(const ctx::WorkerContext& ctx) { return ctx.python.config().result_ttl; }

// The event of checks 3 and 7.
void warn_unparseable(const std::string& queue, const std::string& entry_id,
                      const std::string& text) {
  // The preview is cut by utf8_prefix to kPreviewBytes, so an entry of any size logs at most 256
  // bytes of its text.
  NESKO_WARN(kTarget, "envelope unparseable or its id/task is invalid -> DLQ",
             {log::quoted("queue", queue), log::field("entry", entry_id),
              log::quoted("preview", json::utf8_prefix(text, kPreviewBytes))});
}

// Whether the envelope passed its deadline; if so it is dead-lettered.
asio::awaitable<bool> expire_if_late(ctx::WorkerContext& ctx, const std::string& queue,
                                     const std::string& entry_id, const Envelope& env,
                                     const std::string& text) {
  // One reading of the clock serves the check, the log and the record, so late_ms and the stored
  // error agree; e.g. enqueued_at 1000 with a 500 ms queue TTL gives deadline 1500, so now 1500
  // still runs and now 1501 is expired, 1 ms late.
  const std::uint64_t now = clock::now_ms();
  const std::optional<std::uint64_t> deadline =
      passed_deadline(env, queue_ttl(ctx.queue_ttl_ms, queue), now);
  if (!deadline) co_return false;

  NESKO_WARN(
      kTarget, "task expired before execution -> DLQ",
      {log::field("task", env.task), log::field("id", env.id), log::field("deadline", *deadline),
       log::field("now", now), log::field("late_ms", now - *deadline)});
  // The dead letter carries the entry's original text, not a re-serialised envelope, and an empty
  // error text.
  std::vector<redis::Command> writes =
      broker::dlq_writes(queue, text, envelope::reason_text(DlqReason::expired), "");
  if (env.store_result) {
    writes.push_back(broker::result_write(
        env.id, envelope::expired_record(expired_error(*deadline, now), now), result_ttl(ctx)));
  }
  (void)co_await finish_entry(ctx, queue, env.task, entry_id, std::move(writes), Ending::expired,
                              log::field("id", env.id));
  // The task is not run even when the writes failed; finish_entry has already logged that, and the
  // entry stays pending.
  co_return true;
}

// Claims the envelope's idempotency key. Whether the key is held by another
// envelope; if so this entry is finished as a duplicate. A failed claim lets
// the task run.
asio::awaitable<bool> finish_if_duplicate(ctx::WorkerContext& ctx, const std::string& queue,
                                          const std::string& entry_id, const Envelope& env) {
  // 32 hex characters from the first 16 bytes of the key's SHA-256, so a key of any length maps to
  // a key name of fixed size.
  const std::string hex = idempotency_hex(*env.idempotency_key);
  // e.g. idemp_ttl 10 s and timeout_ms 30000: 30000 + 2000 = 32000 ms gives 32 s, which wins over
  // 10 s.
  const std::uint64_t ex = idempotency_ex_s(ctx.python.config().idemp_ttl, env.timeout_ms);
  Result<broker::IdempClaim> claim = co_await ctx.broker.idemp_claim(hex, env.id, ex);
  if (!claim.ok()) {
    NESKO_WARN(
        kTarget,
        fmt::format("idempotency SET failed ({}); executing anyway", claim.error().display()),
        {log::field("id", env.id)});
    co_return false;
  }
  // Only the held state makes a duplicate; every other claim state lets the task run.
  if (claim->state != broker::IdempClaim::State::held) co_return false;

  // Workers write task ids into idempotency keys; anything else was written
  // by someone else, and is neither logged nor copied into the record (it
  // could be large enough to make the server refuse the whole flush).
  const std::string_view claimant = envelope::is_task_id(claim->holder) ? std::string_view(claim->holder)
                                                                         : std::string_view();
  // claimant is empty when the holder was not a task id.
  NESKO_DEBUG(kTarget, "idempotency key held -> duplicate",
              {log::field("id", env.id), log::foreign("claimant", claimant)});
  // With store_result off no record is written, yet finish_entry still ends the entry.
  std::vector<redis::Command> writes;
  if (env.store_result) {
    writes.push_back(broker::result_write(
        env.id, envelope::duplicate_record(claimant, clock::now_ms()), result_ttl(ctx)));
  }
  (void)co_await finish_entry(ctx, queue, env.task, entry_id, std::move(writes), Ending::duplicate,
                              log::field("id", env.id));
  co_return true;
}

// A dead letter after an attempt: the envelope as it stands, the attempt's
// error in the DLQ record and, when results are stored, in a failure record.
asio::awaitable<void> dead_letter_after_run(ctx::WorkerContext& ctx, const std::string& queue,
                                            const std::string& entry_id, const Envelope& env,
                                            DlqReason reason, const envelope::ErrorJson& error) {
  // The envelope is re-serialised rather than taken from the entry's text, so the dead letter
  // shows its state after the attempt, with the attempt's error as the DLQ error text.
  std::vector<redis::Command> writes =
      broker::dlq_writes(queue, envelope::serialise_envelope(env), envelope::reason_text(reason),
                         envelope::error_json(error));
  if (env.store_result) {
    writes.push_back(broker::result_write(env.id, envelope::failure_record(error, clock::now_ms()),
                                          result_ttl(ctx)));
  }
  (void)co_await finish_entry(ctx, queue, env.task, entry_id, std::move(writes), Ending::dead_lettered,
                              log::field("id", env.id));
}

// Performs the terminal action the attempt's outcome calls for.
asio::awaitable<void> end_after_attempt(ctx::WorkerContext& ctx, const std::string& queue,
                                        const std::string& entry_id, Envelope env, Outcome outcome) {
  // The success record is built before decide so that its size can turn the success into a
  // failure, which decide then judges like any other outcome.
  std::optional<std::string> record;
  if (const Outcome::Success* success = outcome.if_success(); success != nullptr && env.store_result) {
    record = envelope::success_record(success->value, clock::now_ms());
    // The whole serialised record is measured, timestamp included, not the bare value.
    if (record->size() > ctx.max_result_record_bytes) {
      NESKO_WARN(kTarget, "task result too large to store -> DLQ",
                 {log::field("task", env.task), log::field("id", env.id),
                  log::field("bytes", static_cast<std::uint64_t>(record->size())),
                  log::field("limit", ctx.max_result_record_bytes)});
      // The replacing outcome names both the record's size and the limit in its message.
      outcome = Outcome::worker_failure(
          "ResultTooLarge",
          fmt::format("result record of {} bytes exceeds the {}-byte limit below the largest value the "
                      "Redis server accepts",
                      record->size(), ctx.max_result_record_bytes),
          false);
      // No record reaches the terminal writes once the result was refused.
      record.reset();
    }
  }
  // Besides the ending, terminal carries the countdown for a retry and the reason for a dead
  // letter.
  const Terminal terminal = decide(env, outcome);
  switch (terminal.ending) {
    case Ending::succeeded: {
      std::vector<redis::Command> writes;
      // record is set only for a success with store_result on, so a success without it ends with
      // no writes.
      if (record) writes.push_back(broker::result_write(env.id, std::move(*record), result_ttl(ctx)));
      (void)co_await finish_entry(ctx, queue, env.task, entry_id, std::move(writes), Ending::succeeded,
                                  log::field("id", env.id));
      break;
    }
    // env is moved because nothing reads it once the retry is scheduled.
    case Ending::retried:
      (void)co_await schedule_retry(ctx, queue, entry_id, std::move(env), terminal.countdown_ms);
      break;
    case Ending::dead_lettered:
      co_await dead_letter_after_run(ctx, queue, entry_id, env, terminal.reason,
                                     attempt_error(outcome));
      break;
    default:
      // expired, duplicate and unrun endings belong to paths before an attempt; decide returning
      // one of them here is fatal.
      fatal("an attempt ended without a terminal action");
  }
}

// The checks run in a fixed order, and each failure returns after one terminal write: the "e"
// field, its size, parsing, the size allowed for the parsed retries count, validity, the task's
// registration, expiry and the idempotency claim, then the attempt.
asio::awaitable<void> run_entry(ctx::WorkerContext& ctx, const std::string& queue,
                                const std::string& entry_id, const broker::EntryText& e_field) {
  // An entry without "e" is dead-lettered with an empty payload.
  if (!e_field.text) {
    NESKO_WARN(kTarget, "stream entry has no \"e\" field -> DLQ",
               {log::quoted("queue", queue), log::field("entry", entry_id)});
    co_await dead_letter_unrun(ctx, queue, entry_id, std::string(), DlqReason::malformed,
                               std::nullopt);
    co_return;
  }
  const std::string& text = *e_field.text;

  // When the field was cut on read, text holds only part of it and e_field.size its full length,
  // so every size check below uses the full length.
  const std::uint64_t len = e_field.cut ? e_field.size : text.size();
  // The oversize dead letter keeps only the first kPayloadBytes (4096) of the text, cut at a
  // character boundary, not the whole text.
  auto oversize = [&]() -> asio::awaitable<void> {
    NESKO_WARN(kTarget, "envelope exceeds max size -> DLQ",
               {log::field("len", len), log::field("cap", ctx.args.max_envelope_bytes)});
    co_await dead_letter_unrun(ctx, queue, entry_id,
                               std::string(json::utf8_prefix(text, kPayloadBytes)),
                               DlqReason::malformed, std::nullopt);
  };
  // e.g. with max_envelope_bytes 1048576, any cut text, or any text over 1048576 + 65536 = 1114112
  // bytes, is never parsed.
  if (e_field.cut || too_large_to_parse(len, ctx.args.max_envelope_bytes)) {
    co_await oversize();
    co_return;
  }

  Result<Envelope> parsed = envelope::parse_envelope(text);
  // Between the limit and the retry margin a parsed retries above 0 is needed: 1050000 bytes with
  // max 1048576 runs at retries 1 and is oversize at retries 0.
  if (parsed.ok() && !within_size_limit(len, ctx.args.max_envelope_bytes, parsed->retries)) {
    co_await oversize();
    co_return;
  }
  if (!parsed.ok()) {
    // An unparseable text has no retries count, so the plain limit applies, and an oversize one
    // gets the truncated payload.
    if (len > ctx.args.max_envelope_bytes) {
      co_await oversize();
      co_return;
    }
    warn_unparseable(queue, entry_id, text);
    co_await dead_letter_unrun(ctx, queue, entry_id, text, DlqReason::malformed, std::nullopt);
    co_return;
  }
  Envelope env = std::move(parsed).value();

  // Each failing verdict only logs in the switch; the one dead letter after it serves them all.
  const Verdict verdict = validate(env);
  switch (verdict) {
    case Verdict::ok:
      break;
    case Verdict::unsupported_version:
      NESKO_WARN(kTarget, "envelope protocol version unsupported -> DLQ",
                 {log::field("v", env.v), log::field("supported", kSupportedVersion),
                  log::field("id", env.id)});
      break;
    case Verdict::wrong_shape:
      NESKO_WARN(kTarget, "args/kwargs wrong shape (must be array/object or null) -> DLQ",
                 {log::field("id", env.id)});
      break;
    case Verdict::zero_timeout:
      NESKO_WARN(kTarget, "timeout_ms 0 rejected -> DLQ", {log::field("id", env.id)});
      break;
    case Verdict::invalid_identity:
      // A bad id or an empty task gets the same event as a parse failure.
      warn_unparseable(queue, entry_id, text);
      break;
  }
  if (verdict != Verdict::ok) {
    co_await dead_letter_unrun(ctx, queue, entry_id, text, DlqReason::malformed, std::nullopt);
    co_return;
  }

  const auto& tasks = ctx.python.config().tasks;
  // The found entry also picks the attempt's lane below.
  const auto registered = tasks.find(env.task);
  if (registered == tasks.end()) {
    NESKO_WARN(kTarget, "unregistered task -> DLQ",
               {log::foreign("task", env.task), log::field("id", env.id)});
    co_await dead_letter_unrun(ctx, queue, entry_id, text, DlqReason::unregistered, std::nullopt);
    co_return;
  }

  // Expiry comes before the idempotency claim, so an expired envelope never takes the key.
  if (co_await expire_if_late(ctx, queue, entry_id, env, text)) co_return;
  // The claim is made only for envelopes that carry a key.
  if (env.idempotency_key && co_await finish_if_duplicate(ctx, queue, entry_id, env)) co_return;

  // The wait is measured from the time in the stream entry's id; a clock behind that time records
  // 0 rather than wrapping.
  if (auto added = envelope::entry_id_ms(entry_id)) {
    const std::uint64_t now = clock::now_ms();
    ctx.task_counts.record_wait(queue, std::chrono::milliseconds(now > *added ? now - *added : 0));
  }
  Outcome outcome = co_await exec::run_attempt(ctx, exec::lane_for(registered->second), env);
  // env and outcome are moved in; end_after_attempt makes the entry's terminal write.
  co_await end_after_attempt(ctx, queue, entry_id, std::move(env), std::move(outcome));
}

asio::awaitable<void> entry_task(ctx::WorkerContext& ctx, EntryHold hold, std::string queue,
                                 std::string entry_id, broker::EntryText e_field) {
  (void)hold;  // released with this frame
  // run_entry takes these strings by reference; they live in this frame for its whole run.
  co_await run_entry(ctx, queue, entry_id, e_field);
}

}  // namespace

// The fetched count and the hold are taken before the task is spawned, so the entry counts as in
// flight before its task first runs; the hold then travels into the task's frame.
void spawn_entry(ctx::WorkerContext& ctx, std::string queue, std::string entry_id,
                 broker::EntryText e_field) {
  // Counted once per entry handed over, whatever its ending.
  ctx.stats.fetched.fetch_add(1, std::memory_order_relaxed);
  EntryHold hold(ctx, queue, entry_id);
  rt::spawn_sequential_task(
      ctx.executor, "entry task",
      entry_task(ctx, std::move(hold), std::move(queue), std::move(entry_id), std::move(e_field)));
}

// Ends an entry that never ran; payload is what the dead letter stores: the whole text, its
// truncated prefix or nothing. Its counts go under stats::kUnregisteredTask, as no task of the
// payload was accepted.
asio::awaitable<void> dead_letter_unrun(ctx::WorkerContext& ctx, std::string queue,
                                        std::string entry_id, std::string payload, DlqReason reason,
                                        std::optional<envelope::ErrorJson> error) {
  const std::string_view reason_text = envelope::reason_text(reason);
  // Without an error the DLQ error text is empty.
  std::vector<redis::Command> writes = broker::dlq_writes(
      queue, payload, reason_text, error ? envelope::error_json(*error) : std::string());
  // The result record goes to the id the payload names, whatever its
  // store_result says: a client waiting on it learns why it never ran.
  if (std::optional<std::string> id = recover_task_id(payload)) {
    // A caller's error goes into the record; else unrun_error gives the reason's own error.
    const envelope::ErrorJson record_error = error ? *error : unrun_error(reason);
    writes.push_back(broker::result_write(
        *id, envelope::failure_record(record_error, clock::now_ms()), result_ttl(ctx)));
  }
  (void)co_await finish_entry(ctx, queue, stats::kUnregisteredTask, std::move(entry_id), std::move(writes),
                              Ending::dead_lettered_unrun, log::quoted("reason", reason_text));
}

// The one point where an entry ends: ctx.acks.finish gets the entry id with its writes, and the
// returned status decides whether the ending is counted for the task and whether an error is
// logged. Of the callers shown, only schedule_retry uses the status.
asio::awaitable<Status> finish_entry(ctx::WorkerContext& ctx, const std::string& queue,
                                     std::string_view task, std::string entry_id,
                                     std::vector<redis::Command> writes, Ending ending, log::Field about) {
  Status st = co_await ctx.acks.finish(queue, std::move(entry_id), std::move(writes));
  // The ending is counted either way, with st.ok() telling a written ending from a failed one.
  count_ending(ctx.stats, ending, st.ok());
  // An ending not written leaves the entry pending: it is counted when it
  // ends again after recovery.
  if (st.ok()) ctx.task_counts.add(queue, task, metric_outcome(ending));
  if (!st.ok()) {
    NESKO_ERROR(kTarget, fmt::format("{}: {}", write_failed_text(ending), st.error().display()),
                {about});
  }
  co_return st;
}

}  // namespace nesko::dispatch
