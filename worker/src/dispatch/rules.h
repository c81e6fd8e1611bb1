// The decisions of the dispatch pipeline that need no Redis and no Python:
// envelope validity, expiry deadlines, idempotency keys, countdowns and the
// shortened texts that logs and dead letters carry.
// Thread rule: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "envelope/envelope.h"
#include "envelope/records.h"

namespace nesko::dispatch {

// Bytes of an entry's "e" text shown in log events.
inline constexpr std::size_t kPreviewBytes = 256;
// Bytes of an oversize "e" text kept in its dead letter, and the most a
// dead letter's payload is read to recover the task id.
inline constexpr std::size_t kPayloadBytes = 4096;
// How much a retry may add to an envelope: the worker writes a retry with
// every named member, so an envelope near --max-envelope-bytes comes back a
// few hundred bytes larger, and must still run.
inline constexpr std::uint64_t kRetryGrowthBytes = 64 * 1024;

// Whether an envelope text of `size` bytes is over every limit, retries
// included: it is never parsed.
bool too_large_to_parse(std::uint64_t size, std::uint64_t max_envelope_bytes);
// Whether a parsed envelope of `size` bytes is within the limit: at most
// `max_envelope_bytes`, or kRetryGrowthBytes more for a retry (retries > 0).
bool within_size_limit(std::uint64_t size, std::uint64_t max_envelope_bytes,
                       std::uint64_t retries);

// The envelope protocol versions this worker runs: 0 and 1.
inline constexpr std::uint32_t kSupportedVersion = 1;

// The first failing validity check of a parsed envelope, in pipeline order.
enum class Verdict : std::uint8_t {
  ok,
  unsupported_version,  // v > 1
  wrong_shape,          // args not null/array, or kwargs not null/object
  zero_timeout,         // timeout_ms 0
  invalid_identity,     // id not 32 lower-case hex characters, or task empty
};
Verdict validate(const envelope::Envelope& env);

// The queue's time to live: its own entry, else the "*" entry, else none.
std::optional<std::uint64_t> queue_ttl(const std::map<std::string, std::uint64_t>& ttls_ms,
                                       std::string_view queue);

// When the envelope stops being worth running: enqueued_at + TTL (when both
// are known, saturating), lowered to expires_at; else expires_at; else none.
std::optional<std::uint64_t> expiry_deadline(const envelope::Envelope& env,
                                             std::optional<std::uint64_t> ttl_ms);

// The deadline the envelope has passed when picked up at `now` (strictly
// later than the deadline), or none when it may still run.
std::optional<std::uint64_t> passed_deadline(const envelope::Envelope& env,
                                             std::optional<std::uint64_t> ttl_ms,
                                             std::uint64_t now);

// The "Expired" error of a task picked up at `now` after `deadline`.
envelope::ErrorJson expired_error(std::uint64_t deadline, std::uint64_t now);

// Lower-case hex of the first 16 bytes of SHA-256(key): the {key} of
// nesko:idemp:{key}.
std::string idempotency_hex(std::string_view key);

// Expiry of an idempotency claim in seconds: the application's idemp_ttl,
// but never shorter than the attempt's hard limit plus the async grace.
std::uint64_t idempotency_ex_s(std::uint64_t idemp_ttl_s, std::uint64_t timeout_ms);

// A task's countdown in seconds as whole milliseconds: negative and NaN are
// 0, halves round away from zero, too large saturates.
std::uint64_t countdown_ms(double seconds);

// The error a dead letter before the run puts in its result record when the
// caller gave none ("Malformed", "UnregisteredTask", ...).
envelope::ErrorJson unrun_error(envelope::DlqReason reason);

// Redis's default largest value (proto-max-bulk-len), assumed when the
// server does not say.
inline constexpr std::uint64_t kDefaultProtoMaxBulkLen = 512ull * 1024 * 1024;
// Room left below the server's limit.
inline constexpr std::uint64_t kResultRecordMargin = 64 * 1024;

// The largest result record the worker writes: below what the server accepts
// as one value (its proto-max-bulk-len, or Redis's default when unknown), so
// an oversized result is refused before it is written -- a value the server
// refuses closes the connection and fails the whole flush with it.
std::uint64_t result_record_limit(std::optional<std::uint64_t> proto_max_bulk_len);

// The task id of a dead letter's payload: its first kPayloadBytes (cut at a
// character boundary) parsed as an envelope whose id is valid; else none.
std::optional<std::string> recover_task_id(std::string_view payload);

}  // namespace nesko::dispatch
