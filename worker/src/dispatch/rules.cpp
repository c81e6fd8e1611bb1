/*
 * Pure functions over envelopes, sizes and texts for the dispatch pipeline; none touches Redis or
 * Python. Sizes and deadlines use saturating addition, so an extreme input gives the largest value
 * rather than a wrapped one.
 */
#include "dispatch/rules.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>

#include "base/result.h"
#include "base/saturating.h"
#include "json/utf8.h"
#include "pyjson/outcome.h"

namespace nesko::dispatch {

// Checks run in Verdict order and stop at the first failure: v 2 with timeout_ms 0 reports
// unsupported_version.
Verdict validate(const envelope::Envelope& env) {
  if (env.v > kSupportedVersion) return Verdict::unsupported_version;
  const bool args_ok = env.args.is_null() || env.args.if_array() != nullptr;
  const bool kwargs_ok = env.kwargs.is_null() || env.kwargs.if_object() != nullptr;
  if (!args_ok || !kwargs_ok) return Verdict::wrong_shape;
  if (env.timeout_ms == 0) return Verdict::zero_timeout;
  if (!envelope::is_task_id(env.id) || env.task.empty()) return Verdict::invalid_identity;
  return Verdict::ok;
}

std::optional<std::uint64_t> queue_ttl(const std::map<std::string, std::uint64_t>& ttls_ms,
                                       std::string_view queue) {
  auto it = ttls_ms.find(std::string(queue));
  if (it == ttls_ms.end()) it = ttls_ms.find("*");
  if (it == ttls_ms.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> expiry_deadline(const envelope::Envelope& env,
                                             std::optional<std::uint64_t> ttl_ms) {
  // enqueued_at 0 counts as unknown, leaving only expires_at. E.g. enqueued_at 1000, TTL 500 and
  // expires_at 1200 give 1200; expires_at 1600 gives 1500.
  if (ttl_ms && env.enqueued_at != 0) {
    std::uint64_t deadline = sat_add(env.enqueued_at, *ttl_ms);
    if (env.expires_at && *env.expires_at < deadline) deadline = *env.expires_at;
    return deadline;
  }
  return env.expires_at;
}

std::optional<std::uint64_t> passed_deadline(const envelope::Envelope& env,
                                             std::optional<std::uint64_t> ttl_ms,
                                             std::uint64_t now) {
  const std::optional<std::uint64_t> deadline = expiry_deadline(env, ttl_ms);
  if (!deadline || now <= *deadline) return std::nullopt;
  return deadline;
}

envelope::ErrorJson expired_error(std::uint64_t deadline, std::uint64_t now) {
  return worker_error("Expired",
                      fmt::format("task expired at {} (picked up at {}, {}ms late) and was "
                                  "discarded without running",
                                  deadline, now, now - deadline));
}

std::string idempotency_hex(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A len under 16 would leave the loop below reading digest bytes that were never filled.
  if (EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 16) {
    fatal("SHA-256 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // High nibble first, two characters per byte: 32 in all.
  for (int i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

std::uint64_t idempotency_ex_s(std::uint64_t idemp_ttl_s, std::uint64_t timeout_ms) {
  const std::uint64_t ms = sat_add(timeout_ms, 2000);
  // Rounds up to whole seconds: 30500 + 2000 = 32500 ms gives 33 s.
  const std::uint64_t s = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
  return std::max(idemp_ttl_s, s);
}

std::uint64_t countdown_ms(double seconds) {
  // Written as !(> 0) so that NaN, which fails every comparison, also gives 0.
  if (!(seconds > 0.0)) return 0;  // negative, zero or NaN
  const double ms = std::round(seconds * 1000.0);
  // 2^64 is exact as a double; casting any value at or above it to u64 would be undefined.
  if (ms >= 18446744073709551616.0) return kU64Max;  // 2^64, infinity included
  return static_cast<std::uint64_t>(ms);
}

envelope::ErrorJson unrun_error(envelope::DlqReason reason) {
  using envelope::DlqReason;
  // Reasons without a case keep "DeadLettered".
  const char* type = "DeadLettered";
  switch (reason) {
    case DlqReason::malformed:
      type = "Malformed";
      break;
    case DlqReason::unregistered:
      type = "UnregisteredTask";
      break;
    case DlqReason::redelivery_limit:
      type = "RedeliveryLimitExceeded";
      break;
    default:
      break;
  }
  return worker_error(type, fmt::format("task was dead lettered before it ran (reason {})",
                                        envelope::reason_text(reason)));
}

std::uint64_t result_record_limit(std::optional<std::uint64_t> proto_max_bulk_len) {
  // A reported limit above Redis's default is capped at the default. E.g. the 512 MiB default
  // gives 536870912 − 65536 = 536805376; a server limit of 100000, below 131072, gives 50000.
  const std::uint64_t server = std::min(proto_max_bulk_len.value_or(kDefaultProtoMaxBulkLen), kDefaultProtoMaxBulkLen);
  // A server limit below twice the margin keeps half of itself.
  return server > 2 * kResultRecordMargin ? server - kResultRecordMargin : server / 2;
}

std::optional<std::string> recover_task_id(std::string_view payload) {
  Result<envelope::Envelope> env =
      envelope::parse_envelope(json::utf8_prefix(payload, kPayloadBytes));
  if (!env || !envelope::is_task_id(env->id)) return std::nullopt;
  return std::move(env->id);
}

bool too_large_to_parse(std::uint64_t size, std::uint64_t max_envelope_bytes) {
  // e.g. max 1048576: 1114112 bytes is still parsed, 1114113 is not.
  return size > sat_add(max_envelope_bytes, kRetryGrowthBytes);
}

bool within_size_limit(std::uint64_t size, std::uint64_t max_envelope_bytes,
                       std::uint64_t retries) {
  // Only retries above 0 earn the kRetryGrowthBytes margin; a first attempt does not.
  if (size <= max_envelope_bytes) return true;
  return retries > 0 && !too_large_to_parse(size, max_envelope_bytes);
}

}  // namespace nesko::dispatch
