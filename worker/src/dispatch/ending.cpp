/*
 * Maps an attempt's outcome and the envelope's retry counts to a terminal ending, then maps
 * endings to counters, metric labels and error-line text. decide is the only function that reads
 * the envelope; the others switch over Ending alone, and those that return a value fall through to
 * fatal for a value outside the enum.
 */
#include "dispatch/ending.h"

#include "base/result.h"
#include "dispatch/rules.h"

namespace nesko::dispatch {

Terminal decide(const envelope::Envelope& env, const Outcome& outcome) {
  if (outcome.if_success() != nullptr) return {Ending::succeeded, std::nullopt, {}};
  // For example, retries 2 with max_retries 3 leaves a retry, while retries 3 does not. A Retry
  // with none left is dead-lettered with max_retries even though the task asked to retry.
  const bool retries_left = env.retries < env.max_retries;
  if (const Outcome::Retry* retry = outcome.if_retry()) {
    if (!retries_left) return {Ending::dead_lettered, std::nullopt, envelope::DlqReason::max_retries};
    std::optional<std::uint64_t> countdown;
    // Without a countdown of its own, the retry takes the envelope's backoff later, when it is
    // scheduled.
    if (retry->countdown) countdown = countdown_ms(*retry->countdown);
    return {Ending::retried, countdown, {}};
  }
  // Neither a success nor a retry, so the outcome is taken to be a failure and is dereferenced
  // without a check.
  const Outcome::Failure& failure = *outcome.if_failure();
  if (!failure.retryable) return {Ending::dead_lettered, std::nullopt, envelope::DlqReason::not_retryable};
  if (retries_left) return {Ending::retried, std::nullopt, {}};
  return {Ending::dead_lettered, std::nullopt, envelope::DlqReason::max_retries};
}

const envelope::ErrorJson& attempt_error(const Outcome& outcome) {
  if (const Outcome::Retry* retry = outcome.if_retry()) return retry->error;
  if (const Outcome::Failure* failure = outcome.if_failure()) return failure->error;
  fatal("attempt_error called for a successful outcome");
}

void count_ending(stats::Stats& s, Ending ending, bool written) {
  auto bump = [](std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); };
  // A refused write leaves the entry pending, to be ended and counted again after recovery; only a
  // success is counted now, as failed.
  if (!written) {
    if (ending == Ending::succeeded) bump(s.failed);
    return;
  }
  switch (ending) {
    case Ending::succeeded:
      bump(s.ok);
      break;
    // Some endings move two counters: a duplicate counts as ok as well, and an expired or
    // dead-lettered entry also counts as a dead letter.
    case Ending::duplicate:
      bump(s.ok);
      bump(s.duplicate);
      break;
    case Ending::expired:
      bump(s.expired);
      bump(s.dlq);
      break;
    case Ending::retried:
      bump(s.retried);
      break;
    case Ending::dead_lettered:
      bump(s.failed);
      bump(s.dlq);
      break;
    case Ending::dead_lettered_unrun:
      bump(s.dlq);
      break;
  }
}

stats::Outcome metric_outcome(Ending ending) {
  switch (ending) {
    case Ending::succeeded: return stats::Outcome::ok;
    case Ending::duplicate: return stats::Outcome::duplicate;
    case Ending::expired: return stats::Outcome::expired;
    case Ending::retried: return stats::Outcome::retried;
    case Ending::dead_lettered: return stats::Outcome::failed;
    case Ending::dead_lettered_unrun: return stats::Outcome::dead_lettered;
  }
  fatal("unknown ending");
}

const char* write_failed_text(Ending ending) {
  switch (ending) {
    case Ending::succeeded:
      return "success finish write failed";
    case Ending::duplicate:
      return "duplicate finish write failed";
    case Ending::expired:
      return "expired finish write failed";
    case Ending::retried:
      return "retry write failed";
    case Ending::dead_lettered:
      return "dlq write failed";
    case Ending::dead_lettered_unrun:
      return "terminal dlq write failed";
  }
  fatal("unknown ending");
}

}  // namespace nesko::dispatch
