// How an entry ends, as plain decisions: which terminal write an attempt's
// outcome calls for, and which counters a written (or failed) terminal write
// moves. No Redis, no Python; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "envelope/envelope.h"
#include "envelope/records.h"
#include "pyjson/outcome.h"
#include "stats/stats.h"
#include "stats/task_counts.h"

namespace nesko::dispatch {

enum class Ending : std::uint8_t {
  succeeded,            // result stored (when asked for) and acknowledged
  duplicate,            // another envelope holds the idempotency key
  expired,              // past its deadline before it ran: dead letter
  retried,              // back into the delayed set, retries one higher
  dead_lettered,        // dead letter after an attempt
  dead_lettered_unrun,  // dead letter before any attempt (checks, recovery)
};

// The terminal action an attempt's outcome calls for.
struct Terminal {
  Ending ending = Ending::succeeded;
  // retried: the task's own countdown, else the envelope's backoff applies.
  std::optional<std::uint64_t> countdown_ms;
  // dead_lettered: why.
  envelope::DlqReason reason = envelope::DlqReason::max_retries;
};

// Success stores; Retry retries with its countdown while retries are left;
// a retryable failure retries with backoff while retries are left; a failure
// that is not retryable dead-letters at once; out of retries dead-letters
// with max_retries.
Terminal decide(const envelope::Envelope& env, const Outcome& outcome);

// The error a dead letter after an attempt carries: the Retry's or the
// Failure's. Must not be called for a Success.
const envelope::ErrorJson& attempt_error(const Outcome& outcome);

// Moves the counters of an ending whose terminal write was accepted
// (`written`) or refused. A refused write counts only for a success (as
// failed): the other entries stay pending and end again after recovery.
void count_ending(stats::Stats& stats, Ending ending, bool written);

// The outcome label of a written ending: a task dead-lettered after it ran
// "failed", one dead-lettered without running "dead_lettered".
stats::Outcome metric_outcome(Ending ending);

// The ERROR line's text when an ending's terminal write fails.
const char* write_failed_text(Ending ending);

}  // namespace nesko::dispatch
