// The normalised result of one task attempt, whatever lane ran it.
//
// Success carries the task's return value; Retry is the task asking for
// another attempt (with an optional countdown in seconds); Failure carries the
// error record and whether another attempt may help.
// Thread rule: plain values; any thread, one owner per value.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "envelope/records.h"
#include "json/value.h"

namespace nesko {

// An error the worker made itself: origin "worker", no traceback.
inline envelope::ErrorJson worker_error(std::string type, std::string message) {
  return {std::move(type), std::move(message), std::string(), "worker"};
}

struct Outcome {
  struct Success {
    json::Value value;
  };
  struct Retry {
    std::optional<double> countdown;  // seconds; none means the task's backoff
    envelope::ErrorJson error;
  };
  struct Failure {
    envelope::ErrorJson error;
    bool retryable = true;
  };

  std::variant<Success, Retry, Failure> kind;

  static Outcome success(json::Value value) { return {Success{std::move(value)}}; }
  static Outcome retry(std::optional<double> countdown, envelope::ErrorJson error) {
    return {Retry{countdown, std::move(error)}};
  }
  static Outcome failure(envelope::ErrorJson error, bool retryable) {
    return {Failure{std::move(error), retryable}};
  }
  static Outcome worker_failure(std::string type, std::string message, bool retryable) {
    return failure(worker_error(std::move(type), std::move(message)), retryable);
  }

  const Success* if_success() const { return std::get_if<Success>(&kind); }
  const Retry* if_retry() const { return std::get_if<Retry>(&kind); }
  const Failure* if_failure() const { return std::get_if<Failure>(&kind); }
};

}  // namespace nesko
