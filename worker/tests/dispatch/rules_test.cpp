// The pipeline's pure decisions: validity, deadlines, idempotency keys,
// countdowns, pre-run errors and task id recovery.
#include "dispatch/rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nesko::dispatch {
namespace {

using envelope::DlqReason;
using envelope::Envelope;

// Thirty-two lower-case hex digits, the only id form that validate and recover_task_id accept.
const std::string kId = "0123456789abcdef0123456789abcdef";

// Parses a case's text, calling fatal instead of returning when it does not parse. A mistyped case
// then stops the run rather than passing for a wrong verdict.
Envelope parsed(const std::string& text) {
  Result<Envelope> env = envelope::parse_envelope(text);
  if (!env) fatal("test envelope does not parse");
  return std::move(env).value();
}

// From the cases, validate checks in this order. It first rejects v other than 0 or 1, where
// absent is accepted. It then requires args to be an array or null and kwargs an object or null.
// Next it rejects timeout_ms 0. Last it checks the id is 32 lower-case hex digits and the task is
// non-empty. The final three cases each break several rules, and the earliest check decides the
// verdict.
TEST(Validate, ChecksInPipelineOrder) {
  const std::string id = "\"id\":\"" + kId + "\"";
  // The same digits in upper case, so it fails only the id check.
  const std::string upper = "\"id\":\"0123456789ABCDEF0123456789ABCDEF\"";
  const std::vector<std::pair<std::string, Verdict>> cases = {
      {"{" + id + ",\"task\":\"t\"}", Verdict::ok},
      {"{\"v\":0," + id + ",\"task\":\"t\"}", Verdict::ok},
      {"{\"v\":1," + id + ",\"task\":\"t\"}", Verdict::ok},
      {"{\"v\":2," + id + ",\"task\":\"t\"}", Verdict::unsupported_version},
      {"{" + id + ",\"task\":\"t\",\"args\":null,\"kwargs\":null}", Verdict::ok},
      {"{" + id + ",\"task\":\"t\",\"args\":[1],\"kwargs\":{\"a\":1}}", Verdict::ok},
      {"{" + id + ",\"task\":\"t\",\"args\":{\"a\":1}}", Verdict::wrong_shape},
      {"{" + id + ",\"task\":\"t\",\"kwargs\":[1]}", Verdict::wrong_shape},
      {"{" + id + ",\"task\":\"t\",\"args\":\"x\"}", Verdict::wrong_shape},
      {"{" + id + ",\"task\":\"t\",\"kwargs\":3}", Verdict::wrong_shape},
      {"{" + id + ",\"task\":\"t\",\"timeout_ms\":0}", Verdict::zero_timeout},
      {"{" + id + ",\"task\":\"t\",\"timeout_ms\":1}", Verdict::ok},
      {"{" + upper + ",\"task\":\"t\"}", Verdict::invalid_identity},
      {"{\"id\":\"0123456789abcdef0123456789abcde\",\"task\":\"t\"}", Verdict::invalid_identity},
      {"{\"id\":\"0123456789abcdef0123456789abcdef0\",\"task\":\"t\"}", Verdict::invalid_identity},
      {"{\"id\":\"0123456789abcdef0123456789abcdeg\",\"task\":\"t\"}", Verdict::invalid_identity},
      {"{" + id + ",\"task\":\"\"}", Verdict::invalid_identity},
      // Earlier checks win: a bad id with a zero timeout is a zero timeout,
      // with a wrong shape a wrong shape, with version 2 a version problem.
      {"{" + upper + ",\"task\":\"t\",\"timeout_ms\":0}", Verdict::zero_timeout},
      {"{" + upper + ",\"task\":\"\",\"args\":{}}", Verdict::wrong_shape},
      {"{\"v\":2," + upper + ",\"task\":\"t\",\"args\":{},\"timeout_ms\":0}",
       Verdict::unsupported_version},
  };
  // Each text must first get through the parser, so these cases cover only what the parser lets
  // reach validate.
  for (const auto& [text, want] : cases) EXPECT_EQ(validate(parsed(text)), want) << text;
}

// queue_ttl takes the queue's own entry first and the "*" entry only as a fallback. With neither
// it returns empty, as it does for an empty map.
TEST(QueueTtl, OwnEntryThenStarThenNone) {
  const std::map<std::string, std::uint64_t> both{{"a", 10}, {"*", 99}};
  EXPECT_EQ(queue_ttl(both, "a"), 10u);
  EXPECT_EQ(queue_ttl(both, "b"), 99u);
  const std::map<std::string, std::uint64_t> own{{"a", 10}};
  EXPECT_EQ(queue_ttl(own, "a"), 10u);
  EXPECT_EQ(queue_ttl(own, "b"), std::nullopt);
  EXPECT_EQ(queue_ttl({}, "a"), std::nullopt);
}

// The deadline is enqueued_at plus the ttl, lowered to expires_at when that is earlier: 1000 + 300
// = 1300 against 5000 gives 1300, and against 1200 gives 1200. With no ttl only expires_at counts.
// An enqueued_at of 0 is treated as unknown, so the ttl is ignored. The sum saturates: max - 5
// plus 300 gives max, not a wrapped small number.
TEST(ExpiryDeadline, TtlFromEnqueueLoweredToExpiresAt) {
  struct Case {
    std::uint64_t enqueued_at;
    std::optional<std::uint64_t> expires_at;
    std::optional<std::uint64_t> ttl;
    std::optional<std::uint64_t> want;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {0, std::nullopt, std::nullopt, std::nullopt},
      {1000, std::nullopt, std::nullopt, std::nullopt},
      {0, 5000, std::nullopt, 5000},
      {1000, 5000, std::nullopt, 5000},
      {1000, std::nullopt, 300, 1300},
      {1000, 5000, 300, 1300},
      {1000, 1200, 300, 1200},
      {1000, 1300, 300, 1300},
      // An unknown enqueue time leaves only expires_at.
      {0, std::nullopt, 300, std::nullopt},
      {0, 5000, 300, 5000},
      {max - 5, std::nullopt, 300, max},
  };
  for (const Case& c : cases) {
    Envelope env;
    env.enqueued_at = c.enqueued_at;
    env.expires_at = c.expires_at;
    EXPECT_EQ(expiry_deadline(env, c.ttl), c.want) << c.enqueued_at;
  }
}

// Returns the deadline only once now is strictly past it: at 5000 an entry due at 5000 is still
// live, and at 5001 the result is 5000. With enqueue 1000 and ttl 300 the deadline is 1300. With
// no expires_at and an unknown enqueue time there is no deadline, so even the largest clock value
// never expires the entry.
TEST(PassedDeadline, ExpiredOnlyStrictlyAfterTheDeadline) {
  Envelope env;
  env.expires_at = 5000;
  EXPECT_EQ(passed_deadline(env, std::nullopt, 4999), std::nullopt);
  EXPECT_EQ(passed_deadline(env, std::nullopt, 5000), std::nullopt);
  EXPECT_EQ(passed_deadline(env, std::nullopt, 5001), 5000u);
  env.enqueued_at = 1000;
  EXPECT_EQ(passed_deadline(env, 300, 1300), std::nullopt);
  EXPECT_EQ(passed_deadline(env, 300, 1301), 1300u);
  env.expires_at.reset();
  env.enqueued_at = 0;
  EXPECT_EQ(passed_deadline(env, 300, ~std::uint64_t{0}), std::nullopt);
}

TEST(ExpiredError, NamesDeadlinePickupAndLateness) {
  // The lateness in the message is pickup minus deadline, 1250 - 1000 = 250. The error has no
  // traceback and names the worker as its origin.
  envelope::ErrorJson e = expired_error(1000, 1250);
  EXPECT_EQ(e.type, "Expired");
  EXPECT_EQ(
      e.message,
      "task expired at 1000 (picked up at 1250, 250ms late) and was discarded without running");
  EXPECT_EQ(e.traceback, "");
  EXPECT_EQ(e.origin, "worker");
}

// The hash is SHA-256 of the text, of which only the first 16 bytes are kept, written as 32
// lower-case hex characters. The expected strings are the first halves of the standard digests for
// these inputs, the empty input included.
TEST(IdempotencyHex, FirstHalfOfSha256InLowerCaseHex) {
  // SHA-256 test vectors (FIPS 180-2).
  EXPECT_EQ(idempotency_hex("abc"), "ba7816bf8f01cfea414140de5dae2223");
  EXPECT_EQ(idempotency_hex(""), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(idempotency_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039");
}

// The expiry in seconds is the ttl, raised to a floor derived from the timeout in milliseconds.
// The floor is the timeout rounded up to whole seconds plus two: 300000 gives 302, 1001 gives 4,
// and 1 or 998 give 3. A maximal timeout gives max / 1000 + 1 instead of overflowing. A ttl above
// the floor wins, so 5 against 1000 ms stays 5.
TEST(IdempotencyExpiry, TtlButNeverBelowTheHardLimitPlusGrace) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> cases = {
      {86400, 300000, 86400}, {30, 300000, 302},    {0, 1, 3},
      {0, 1000, 3},           {0, 1001, 4},         {0, 998, 3},
      {5, 1000, 5},           {0, 86400000, 86402}, {0, max, max / 1000 + 1},
  };
  for (const auto& [ttl, timeout, want] : cases) {
    EXPECT_EQ(idempotency_ex_s(ttl, timeout), want) << ttl << " " << timeout;
  }
}

// Seconds times 1000, rounded to the nearest millisecond with a half going up: 1.5 ms becomes 2,
// while 0.4 ms becomes 0. Negative values, negative zero, NaN and negative infinity give 0.
// Products beyond the range, and positive infinity, saturate at the largest value.
TEST(CountdownMs, RoundedAwayFromZeroAndSaturating) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::pair<double, std::uint64_t>> cases = {
      {0.0, 0},
      {-0.0, 0},
      {-3.0, 0},
      {std::nan(""), 0},
      {1.5, 1500},
      {0.0004, 0},
      {0.0015, 2},
      {2.0004, 2000},
      {3456000.0, 3456000000},
      {1e30, max},
      {std::numeric_limits<double>::infinity(), max},
      {-std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& [seconds, want] : cases) EXPECT_EQ(countdown_ms(seconds), want) << seconds;
}

// The reasons malformed, unregistered and redelivery_limit each get their own error type, and the
// other three share DeadLettered. Every message carries the reason's name, so the shared type
// still tells them apart.
TEST(UnrunError, TypeByReasonWithTheReasonInTheMessage) {
  const std::vector<std::tuple<DlqReason, std::string, std::string>> cases = {
      {DlqReason::malformed, "Malformed", "malformed"},
      {DlqReason::unregistered, "UnregisteredTask", "unregistered"},
      {DlqReason::redelivery_limit, "RedeliveryLimitExceeded", "redelivery_limit"},
      {DlqReason::expired, "DeadLettered", "expired"},
      {DlqReason::not_retryable, "DeadLettered", "not_retryable"},
      {DlqReason::max_retries, "DeadLettered", "max_retries"},
  };
  for (const auto& [reason, type, text] : cases) {
    envelope::ErrorJson e = unrun_error(reason);
    EXPECT_EQ(e.type, type);
    EXPECT_EQ(e.message, "task was dead lettered before it ran (reason " + text + ")");
    EXPECT_EQ(e.traceback, "");
    EXPECT_EQ(e.origin, "worker");
  }
}

// Up to kMax plus kRetryGrowthBytes is parsed, and anything larger is refused before parsing. Once
// parsed, a first attempt must fit kMax exactly, while an entry with retries may use the extra
// growth room: kMax + 1 fails at retries 0 but passes at retries 1.
TEST(SizeLimit, ARetryMayOutgrowTheLimitByItsGrowthOnly) {
  constexpr std::uint64_t kMax = 2000;
  struct Case {
    std::uint64_t size;
    std::uint64_t retries;
    bool parsed, within;
  };
  const Case cases[] = {
      {kMax, 0, true, true},
      {kMax + 1, 0, true, false},  // a first attempt gets no room
      {kMax + 1, 1, true, true},
      {kMax + kRetryGrowthBytes, 3, true, true},
      {kMax + kRetryGrowthBytes + 1, 3, false, false},  // never parsed
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.size);
    EXPECT_EQ(!too_large_to_parse(tc.size, kMax), tc.parsed);
    EXPECT_EQ(within_size_limit(tc.size, kMax, tc.retries), tc.within);
  }
  // A limit of UINT64_MAX plus the growth room would wrap, and must saturate instead, so even the
  // largest size is still parsed.
  EXPECT_FALSE(too_large_to_parse(UINT64_MAX, UINT64_MAX));  // saturates
}

TEST(RecoverTaskId, OnlyFromAParsableEnvelopeOfAtMost4096BytesWithAValidId) {
  const std::string head = "{\"id\":\"" + kId + "\",\"task\":\"t\",\"pad\":\"";
  // Builds an envelope exactly total bytes long: the head, then filler, then the two closing
  // characters of the quote and the brace.
  auto padded = [&](std::size_t total) {
    return head + std::string(total - head.size() - 2, 'x') + "\"}";
  };
  // Only the id has to be valid: an empty task, version 7 and an object args are all accepted,
  // because recovery skips validate.
  EXPECT_EQ(recover_task_id("{\"id\":\"" + kId + "\",\"task\":\"\"}"), kId);
  EXPECT_EQ(recover_task_id("{\"v\":7,\"id\":\"" + kId + "\",\"task\":\"t\",\"args\":{}}"), kId);
  EXPECT_EQ(recover_task_id(padded(4096)), kId);
  // One byte over 4096 is refused even though the id is well formed.
  EXPECT_EQ(recover_task_id(padded(4097)), std::nullopt);
  EXPECT_EQ(recover_task_id("{\"id\":\"0123456789ABCDEF0123456789ABCDEF\",\"task\":\"t\"}"),
            std::nullopt);
  // Without a task member the parser rejects the text, so no id is recovered.
  EXPECT_EQ(recover_task_id("{\"id\":\"" + kId + "\"}"), std::nullopt);
  EXPECT_EQ(recover_task_id("not json"), std::nullopt);
  EXPECT_EQ(recover_task_id(""), std::nullopt);
}

}  // namespace
}  // namespace nesko::dispatch

namespace nesko::dispatch {
namespace {

// The cases give the server's bulk limit less 64 KiB, with two bounds. An unknown limit, or one
// above 512 MiB, uses 512 MiB less 64 KiB. A limit of 100 KiB keeps half, 50 KiB, rather than 36
// KiB. Zero stays zero.
TEST(ResultRecordLimit, BelowWhatTheServerAcceptsAsOneValue) {
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> cases[] = {
      {std::nullopt, 512ull * 1024 * 1024 - 64 * 1024},       // unknown: Redis's default
      {1024 * 1024, 1024 * 1024 - 64 * 1024},                  // --proto-max-bulk-len 1mb
      {4ull * 1024 * 1024 * 1024, 512ull * 1024 * 1024 - 64 * 1024},  // never above the default
      {100 * 1024, 50 * 1024},                                 // a tiny server limit keeps half
      {0, 0},
  };
  for (const auto& [server, want] : cases) {
    EXPECT_EQ(result_record_limit(server), want) << (server ? std::to_string(*server) : "none");
    if (server) {
      // The record must stay strictly below the server's limit. A limit of zero is compared with
      // 1, so a zero result passes.
      EXPECT_LT(result_record_limit(server), std::max<std::uint64_t>(*server, 1));
    }
  }
}

}  // namespace
}  // namespace nesko::dispatch
