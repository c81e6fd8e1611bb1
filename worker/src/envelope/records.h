// The records the worker writes: result records (nesko:result:{id}), the
// error record they and dead letters carry, and dead-letter stream entries.
// Member orders are wire formats and fixed.
// Thread rule: pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace nesko::envelope {

struct ErrorJson {
  std::string type;       // error class name, e.g. "TimeLimitExceeded"
  std::string message;
  std::string traceback;  // may be empty
  std::string origin;     // e.g. "worker"; left out of the text when empty
};

// {"type","message","traceback"[,"origin"]}
std::string error_json(const ErrorJson& e);

// Result records; `finished_at` in ms since the Unix epoch.
// {"status":"success","result":<value>,"error":null,"finished_at":N}
std::string success_record(const json::Value& value, std::uint64_t finished_at);
// {"status":"failure","result":null,"error":<error_json>,"finished_at":N}
std::string failure_record(const ErrorJson& error, std::uint64_t finished_at);
// {"error":{"message","origin","traceback","type"},"finished_at":N,"result":null,"status":"expired"}
std::string expired_record(const ErrorJson& error, std::uint64_t finished_at);
// {"claimant_id":<text, or null when empty>,"error":null,"finished_at":N,"result":null,"status":"duplicate"}
std::string duplicate_record(std::string_view claimant_id, std::uint64_t finished_at);

enum class DlqReason : std::uint8_t { malformed, unregistered, expired, redelivery_limit, not_retryable, max_retries };

// "malformed", "unregistered", "expired", "redelivery_limit",
// "not_retryable", "max_retries".
std::string_view reason_text(DlqReason reason);

// One entry of nesko:dlq:{queue}.
struct DeadLetter {
  std::string payload;  // field "e"
  DlqReason reason;     // field "reason"
  std::string error;    // field "error": error_json() text, or empty
};

DeadLetter dead_letter(std::string payload, DlqReason reason, const std::optional<ErrorJson>& error);

// The entry's field-value pairs in their order ("e", "reason", "error"), as
// XADD takes them. Views into `dl`.
std::array<std::string_view, 6> dead_letter_fields(const DeadLetter& dl);

}  // namespace nesko::envelope
