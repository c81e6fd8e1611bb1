/*
 * Writes result records, error text and dead-letter fields through json::Writer, each into a
 * string reserved from a size estimate. Success and failure records put status first. Expired and
 * duplicate records write their members in byte-wise key order. dead_letter turns an optional
 * error into error_json text or an empty string. dead_letter_fields hands back views into that
 * DeadLetter, so the DeadLetter must outlive the array and stay unchanged while it is used.
 */
#include "envelope/records.h"

#include "base/result.h"
#include "json/write.h"

namespace nesko::envelope {
namespace {

void write_error(json::Writer& w, const ErrorJson& e) {
  w.begin_object();
  w.key("type"); w.string(e.type);
  w.key("message"); w.string(e.message);
  w.key("traceback"); w.string(e.traceback);
  // Here an empty origin is left out, while expired_record always writes origin, even when it is
  // empty.
  if (!e.origin.empty()) {
    w.key("origin"); w.string(e.origin);
  }
  w.end_object();
}

std::size_t error_size(const ErrorJson& e) {
  // The 64 covers key names and punctuation. This is only a reserve, so escaping that makes the
  // text longer just causes a reallocation.
  return 64 + e.type.size() + e.message.size() + e.traceback.size() + e.origin.size();
}

}  // namespace

std::string error_json(const ErrorJson& e) {
  std::string out;
  out.reserve(error_size(e));
  json::Writer w(out);
  write_error(w, e);
  return out;
}

std::string success_record(const json::Value& value, std::uint64_t finished_at) {
  std::string out;
  out.reserve(96);
  json::Writer w(out);
  w.begin_object();
  w.key("status"); w.string("success");
  w.key("result"); w.value(value);
  w.key("error"); w.null();
  w.key("finished_at"); w.u64(finished_at);
  w.end_object();
  return out;
}

std::string failure_record(const ErrorJson& error, std::uint64_t finished_at) {
  std::string out;
  out.reserve(96 + error_size(error));
  json::Writer w(out);
  w.begin_object();
  w.key("status"); w.string("failure");
  w.key("result"); w.null();
  // write_error emits a nested object, which becomes the value of "error".
  w.key("error"); write_error(w, error);
  w.key("finished_at"); w.u64(finished_at);
  w.end_object();
  return out;
}

std::string expired_record(const ErrorJson& error, std::uint64_t finished_at) {
  std::string out;
  out.reserve(96 + error_size(error));
  json::Writer w(out);
  w.begin_object();
  // Keys follow byte-wise order at both levels: error, finished_at, result, status outside, and
  // message, origin, traceback, type inside.
  w.key("error");
  w.begin_object();
  w.key("message"); w.string(error.message);
  w.key("origin"); w.string(error.origin);
  w.key("traceback"); w.string(error.traceback);
  w.key("type"); w.string(error.type);
  w.end_object();
  w.key("finished_at"); w.u64(finished_at);
  w.key("result"); w.null();
  w.key("status"); w.string("expired");
  w.end_object();
  return out;
}

std::string duplicate_record(std::string_view claimant_id, std::uint64_t finished_at) {
  std::string out;
  out.reserve(128 + claimant_id.size());
  json::Writer w(out);
  w.begin_object();
  w.key("claimant_id");
  // An empty claimant_id is written as null, not as "".
  claimant_id.empty() ? w.null() : w.string(claimant_id);
  w.key("error"); w.null();
  w.key("finished_at"); w.u64(finished_at);
  w.key("result"); w.null();
  w.key("status"); w.string("duplicate");
  w.end_object();
  return out;
}

std::string_view reason_text(DlqReason reason) {
  switch (reason) {
    case DlqReason::malformed: return "malformed";
    case DlqReason::unregistered: return "unregistered";
    case DlqReason::expired: return "expired";
    case DlqReason::redelivery_limit: return "redelivery_limit";
    case DlqReason::not_retryable: return "not_retryable";
    case DlqReason::max_retries: return "max_retries";
  }
  // Reached only when reason holds a value outside the six enumerators.
  fatal("reason_text: unknown dead-letter reason");
}

DeadLetter dead_letter(std::string payload, DlqReason reason, const std::optional<ErrorJson>& error) {
  // With no error, the "error" field carries an empty string.
  return DeadLetter{std::move(payload), reason, error ? error_json(*error) : std::string()};
}

std::array<std::string_view, 6> dead_letter_fields(const DeadLetter& dl) {
  // "e" matches kEnvelopeField.
  return {"e", dl.payload, "reason", reason_text(dl.reason), "error", dl.error};
}

}  // namespace nesko::envelope
