/*
 * Validates the parsed options before the worker runs. check_args tests each constraint in a fixed
 * order and returns the message of the first one that fails, or nullopt when all pass.
 * valid_queue_name and debug_quoted support it: names are checked byte by byte against an ASCII
 * set, and offending values are shown quoted and escaped, so control characters typed by the user
 * stay visible on one error line. The metrics address is checked by http::parse_listen_address.
 */
#include <fmt/format.h>

#include "cli/args.h"
#include "http/server.h"

namespace nesko::cli {

bool valid_queue_name(const std::string& name) {
  if (name.empty()) return false;
  // Bytes are read as unsigned char, so UTF-8 bytes (0x80 and up) fall outside every accepted
  // range and non-ASCII names are rejected.
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string debug_quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Only the first failure is reported, so the order decides the message: with --batch 0 and a bad
// queue name, only the batch error is shown.
std::optional<std::string> check_args(const Args& a) {
  if (a.batch == 0) return "--batch must be >= 1 (0 means unlimited XREADGROUP fetch)";
  if (a.visibility_timeout == 0) {
    return "--visibility-timeout must be >= 1 (0 reclaims every in-flight task on nearly every "
           "tick)";
  }
  if (a.max_envelope_bytes == 0) {
    return "--max-envelope-bytes must be >= 1 (0 dead letters every single message as oversize)";
  }
  if (a.redis_timeout == 0) {
    return "--redis-timeout must be >= 1 (0 would time out every redis round trip immediately)";
  }
  if (a.cpu_child_threads < 1 || a.cpu_child_threads > 1024) {
    return fmt::format("--cpu-child-threads must be within [1, 1024] (got {})",
                       a.cpu_child_threads);
  }
  if (a.log_format != "text" && a.log_format != "json") {
    return fmt::format("--log-format must be text or json (got {})", debug_quoted(a.log_format));
  }
  if (a.metrics_addr) {
    if (auto at = http::parse_listen_address(*a.metrics_addr); !at) {
      return fmt::format("--metrics-addr {}: {}", debug_quoted(*a.metrics_addr), at.error().display());
    }
  }
  // Both options are optional, so leaving them unset passes; only an explicit zero is rejected.
  if (a.concurrency && *a.concurrency == 0) return "-c/--concurrency must be >= 1";
  if (a.procs && *a.procs == 0) return "--procs must be >= 1";
  for (const auto& name : a.queues) {
    if (!valid_queue_name(name)) {
      return fmt::format("invalid queue name {} (must match [a-zA-Z0-9_.-]+)", debug_quoted(name));
    }
  }
  return std::nullopt;
}

}  // namespace nesko::cli
