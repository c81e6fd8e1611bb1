// The task envelope: the JSON object a client puts in a queue stream entry.
//
// parse_envelope() checks only JSON types, ranges, duplicate members and the
// two required members; whether the values make sense (version, id shape,
// args/kwargs shapes, timeout 0, ...) is the dispatch pipeline's business.
// serialise_envelope() writes every named member in a fixed order, then the
// members it did not know, so nothing a client sent is lost on a retry or a
// dead letter.
// Thread rule: plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace nesko::envelope {

// timeout_ms and soft_timeout_ms values above this (24 hours) are lowered to
// it when parsed.
inline constexpr std::uint64_t kMaxTimeoutMs = 86'400'000;

struct Envelope {
  std::uint32_t v = 1;
  std::string id;
  std::string task;
  json::Value args;    // as sent; null when absent
  json::Value kwargs;  // as sent; null when absent
  std::string queue = "default";
  std::string kind = "io";
  std::uint32_t retries = 0;
  std::uint32_t max_retries = 3;
  std::uint64_t backoff_base_ms = 500;
  double backoff_factor = 2.0;
  std::uint64_t backoff_max_ms = 60'000;
  bool jitter = true;
  std::uint64_t timeout_ms = 300'000;
  std::optional<std::uint64_t> soft_timeout_ms;
  std::optional<std::string> idempotency_key;
  bool store_result = true;
  std::uint64_t enqueued_at = 0;
  std::optional<double> not_before;
  std::optional<std::uint64_t> expires_at;
  // Members with other names, with their values, in byte-wise key order.
  json::Object extra;
};

// Strict: one JSON object and nothing after it. Integers must be JSON
// integers (no fraction or exponent, not negative) within the member's range;
// backoff_factor and not_before take any number (one beyond the double range
// is held as the largest finite double of its sign, so it writes back as a
// number); null only where the member is optional and for args and kwargs.
// A named member given twice, or a missing id or task, fails. Among unknown
// members a later duplicate replaces an earlier one.
Result<Envelope> parse_envelope(std::string_view text);

// Compact JSON, members in the fixed order, absent optionals as null, the
// extra members last. Cannot fail.
std::string serialise_envelope(const Envelope& env);

// A task id: exactly 32 characters, each 0-9 or a-f.
bool is_task_id(std::string_view id);

}  // namespace nesko::envelope
