// How an attempt's outcome ends its entry, and what each ending counts.
#include "dispatch/ending.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace nesko::dispatch {
namespace {

using envelope::DlqReason;

// Each row fixes retries and max_retries against one outcome. A retry or a retryable failure is
// retried while retries is below max_retries (0, 1 and 2 of 3), and dead-lettered with reason
// max_retries once it reaches or passes it (3 of 3, 9 of 3, and 0 of 0). A non-retryable failure
// dead-letters at its first attempt. Success is stored even at 3 of 3.
TEST(Decide, OutcomeAndRetriesLeftChooseTheTerminalAction) {
  const envelope::ErrorJson boom = worker_error("Boom", "boom");
  struct Case {
    const char* name;
    Outcome outcome;
    std::uint32_t retries, max_retries;
    Ending want;
    // Empty means decide leaves the delay to the backoff. A value comes only from a retry that
    // carried its own seconds: 1.5 gives 1500, and -4.0 gives 0 rather than an empty value.
    std::optional<std::uint64_t> countdown_ms;
    // Only checked for dead-lettered rows; the other rows leave it default.
    DlqReason reason;
  };
  const Case cases[] = {
      {"success stores, retries or not", Outcome::success(json::Value()), 3, 3, Ending::succeeded, {}, {}},
      {"retry with retries left keeps its countdown", Outcome::retry(1.5, boom), 0, 3, Ending::retried, 1500, {}},
      {"retry without countdown uses the backoff", Outcome::retry(std::nullopt, boom), 2, 3, Ending::retried, {}, {}},
      {"negative countdown is 0, not the backoff", Outcome::retry(-4.0, boom), 0, 3, Ending::retried, 0, {}},
      {"retry out of retries dead-letters", Outcome::retry(1.0, boom), 3, 3, Ending::dead_lettered, {},
       DlqReason::max_retries},
      {"retry with max_retries 0 dead-letters", Outcome::retry(1.0, boom), 0, 0, Ending::dead_lettered, {},
       DlqReason::max_retries},
      {"retryable failure retries with backoff", Outcome::failure(boom, true), 1, 3, Ending::retried, {}, {}},
      {"retryable failure out of retries", Outcome::failure(boom, true), 3, 3, Ending::dead_lettered, {},
       DlqReason::max_retries},
      {"retries past max still dead-letter", Outcome::failure(boom, true), 9, 3, Ending::dead_lettered, {},
       DlqReason::max_retries},
      {"non-retryable failure dead-letters at once", Outcome::failure(boom, false), 0, 3, Ending::dead_lettered, {},
       DlqReason::not_retryable},
  };
  for (const Case& c : cases) {
    // Only retries and max_retries are set, so the ending can depend on nothing but those two
    // counts and the outcome.
    envelope::Envelope env;
    env.retries = c.retries;
    env.max_retries = c.max_retries;
    const Terminal t = decide(env, c.outcome);
    EXPECT_EQ(t.ending, c.want) << c.name;
    EXPECT_EQ(t.countdown_ms, c.countdown_ms) << c.name;
    if (c.want == Ending::dead_lettered) {
      EXPECT_EQ(t.reason, c.reason) << c.name;
      // A dead-lettered entry keeps the attempt's own error, so attempt_error must return the
      // outcome's Boom error and not one built by decide.
      EXPECT_EQ(attempt_error(c.outcome).type, "Boom") << c.name;
    }
  }
}

// With the write accepted, duplicate counts as ok and duplicate, and expired counts as dlq and
// expired. Dead_lettered counts failed and dlq, and dead_lettered_unrun counts dlq alone. With the
// write refused, only succeeded moves a counter, and that counter is failed; every other ending
// leaves all six at zero.
TEST(CountEnding, EachEndingMovesItsCountersAndARefusedWriteOnlyFailsASuccess) {
  // ok, failed, retried, dlq, duplicate, expired
  using Counts = std::array<std::uint64_t, 6>;
  // Loads each atomic in the order named in the comment above, so one array comparison checks all
  // six counters at once.
  auto counts = [](const stats::Stats& s) {
    return Counts{s.ok.load(), s.failed.load(), s.retried.load(), s.dlq.load(), s.duplicate.load(), s.expired.load()};
  };
  struct Case {
    Ending ending;
    bool written;
    Counts want;
  };
  const Case cases[] = {
      {Ending::succeeded, true, {1, 0, 0, 0, 0, 0}},
      {Ending::duplicate, true, {1, 0, 0, 0, 1, 0}},
      {Ending::expired, true, {0, 0, 0, 1, 0, 1}},
      {Ending::retried, true, {0, 0, 1, 0, 0, 0}},
      {Ending::dead_lettered, true, {0, 1, 0, 1, 0, 0}},
      {Ending::dead_lettered_unrun, true, {0, 0, 0, 1, 0, 0}},
      {Ending::succeeded, false, {0, 1, 0, 0, 0, 0}},
      {Ending::duplicate, false, {0, 0, 0, 0, 0, 0}},
      {Ending::expired, false, {0, 0, 0, 0, 0, 0}},
      {Ending::retried, false, {0, 0, 0, 0, 0, 0}},
      {Ending::dead_lettered, false, {0, 0, 0, 0, 0, 0}},
      {Ending::dead_lettered_unrun, false, {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // A fresh Stats per row, so each row shows one ending's effect alone.
    stats::Stats s;
    count_ending(s, c.ending, c.written);
    EXPECT_EQ(counts(s), c.want) << static_cast<int>(c.ending) << " written=" << c.written;
    // Every ending, whether written or not, must have a non-empty text for a failed write.
    EXPECT_NE(std::string(write_failed_text(c.ending)), "");
  }
}

}  // namespace
}  // namespace nesko::dispatch
