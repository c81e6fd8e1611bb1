/*
 * Turns command-line options, environment variable values and the loaded application configuration
 * into the worker's startup settings: the Redis URL, the queue list, per-queue TTLs in
 * milliseconds, the runtime thread count, the cluster override and the timeout warnings. Callers
 * pass getenv results in as plain pointers, and no function keeps state between calls.
 */
#include "app/startup_choices.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "base/saturating.h"
#include "cli/args.h"
#include "json/utf8.h"

namespace nesko::startup {

std::string choose_redis_url(const cli::Args& args, const char* env_value,
                             const AppConfig& config) {
  if (args.redis_url) return *args.redis_url;
  // An invalid UTF-8 value is skipped without a message, and the configured URL is used instead.
  if (env_value != nullptr && json::is_valid_utf8(env_value)) return env_value;
  return config.redis_url;
}

std::vector<std::string> choose_queues(const cli::Args& args, const AppConfig& config) {
  if (!args.queues.empty()) return args.queues;
  return {config.default_queue};
}

std::uint64_t ttl_seconds_to_ms(double seconds) {
  double ms = seconds * 1000.0;
  if (std::isnan(ms) || ms <= 0) return 0;
  // Products at or beyond the top of the u64 range, infinity included, saturate instead of being
  // converted. Below that the cast truncates, so 1.5 s becomes 1500 ms and 0.0004 s becomes 0 ms.
  if (ms >= 18446744073709551615.0) return kU64Max;
  return static_cast<std::uint64_t>(ms);
}

std::map<std::string, std::uint64_t> queue_ttls_ms(const AppConfig& config) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [queue, seconds] : config.queue_ttl) out[queue] = ttl_seconds_to_ms(seconds);
  return out;
}

std::vector<Warning> timeout_warnings(const AppConfig& config, std::uint64_t visibility_timeout_s,
                                      std::uint64_t drain_timeout_s) {
  std::vector<Warning> out;
  // sat_mul keeps huge second counts from wrapping, so an enormous limit yields no warning rather
  // than a false one.
  const std::uint64_t visibility_ms = sat_mul(visibility_timeout_s, 1000);
  const std::uint64_t idemp_ms = sat_mul(config.idemp_ttl, 1000);
  const std::uint64_t drain_ms = sat_mul(drain_timeout_s, 1000);
  for (const auto& [name, task] : config.tasks) {
    // Equal values warn: with a visibility timeout of 30 s, a task of exactly 30000 ms is
    // reported.
    if (task.timeout_ms >= visibility_ms) {
      out.push_back({"task timeout_ms >= visibility_timeout*1000 (PROTOCOL.md §4.4 invariant "
                     "violated) -- consider raising --visibility-timeout",
                     name, task.timeout_ms, "visibility_timeout_s", visibility_timeout_s});
    }
  }
  for (const auto& [name, task] : config.tasks) {
    if (task.timeout_ms >= idemp_ms) {
      out.push_back({"task timeout_ms >= idemp_ttl*1000: an idempotency key can expire while "
                     "this task is still running, so a second attempt with the same key would "
                     "claim Fresh and run concurrently with the first. Consider raising "
                     "idemp_ttl.",
                     name, task.timeout_ms, "idemp_ttl_s", config.idemp_ttl});
    }
  }
  // The task with the largest time-out; on a tie the name that sorts first
  // (std::map iterates byte-wise, so the first one seen wins).
  const std::pair<const std::string, TaskSpec>* longest = nullptr;
  for (const auto& entry : config.tasks) {
    if (longest == nullptr || entry.second.timeout_ms > longest->second.timeout_ms) longest = &entry;
  }
  // Only the single longest task is reported, and here a time-out equal to the drain deadline does
  // not warn.
  if (longest != nullptr && longest->second.timeout_ms > drain_ms) {
    out.push_back({"a registered task can run longer than --drain-timeout: on graceful shutdown "
                   "(§4.7) anything still running at the deadline is killed mid task and left "
                   "pending for redelivery. Raise --drain-timeout past your longest task, or "
                   "lower the task's timeout.",
                   longest->first, longest->second.timeout_ms, "drain_timeout_s", drain_timeout_s});
  }
  return out;
}

bool cluster_override(const char* env_value) {
  if (env_value == nullptr) return false;
  // Trimming uses std::isspace and lower-casing covers ASCII only, so " TRUE " enables the
  // override while "2" or "y" does not.
  std::string_view v = env_value;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  std::string lower(v);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

std::uint64_t runtime_thread_count(const char* env_value, std::uint64_t planned) {
  if (env_value != nullptr) {
    // A value of 0, or one that fails to parse, falls back to the plan; 4096 is clamped to 1024.
    if (auto n = cli::parse_u64(env_value); n && *n > 0) return std::min<std::uint64_t>(*n, 1024);
  }
  return at_least_1(planned);
}

std::string queue_list_text(const std::vector<std::string>& queues) {
  std::string out = "[";
  for (std::size_t i = 0; i < queues.size(); ++i) {
    if (i) out += ", ";
    // A separator goes before every entry but the first, so an empty list yields "[]".
    out += cli::debug_quoted(queues[i]);
  }
  out += "]";
  return out;
}

}  // namespace nesko::startup
