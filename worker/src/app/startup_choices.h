// Decisions worker startup takes from the options, the environment and the
// application's configuration, as pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "pyrt/app_config.h"

namespace nesko::startup {

// --redis-url, else NESKO_REDIS_URL when set and valid UTF-8 (an empty value
// counts as set), else the application's redis_url.
std::string choose_redis_url(const cli::Args& args, const char* env_value,
                             const AppConfig& config);

// The -Q names, else the application's default queue.
std::vector<std::string> choose_queues(const cli::Args& args, const AppConfig& config);

// Seconds to milliseconds, saturating: negative or NaN becomes 0.
std::uint64_t ttl_seconds_to_ms(double seconds);
std::map<std::string, std::uint64_t> queue_ttls_ms(const AppConfig& config);

struct Warning {
  std::string message;
  std::string task;
  std::uint64_t timeout_ms = 0;
  const char* limit_field = "";  // visibility_timeout_s, idemp_ttl_s or drain_timeout_s
  std::uint64_t limit = 0;
};

// The task time-out warnings, in order: visibility, idempotency, drain.
std::vector<Warning> timeout_warnings(const AppConfig& config, std::uint64_t visibility_timeout_s,
                                      std::uint64_t drain_timeout_s);

// Whether NESKO_ALLOW_REDIS_CLUSTER allows starting on a cluster: set and,
// trimmed and lower-cased, "1", "true", "yes" or "on".
bool cluster_override(const char* env_value);

// Worker threads of the async runtime: NESKO_RUNTIME_THREADS when it holds a
// positive integer (at most 1024), else the plan's figure (at least 1).
std::uint64_t runtime_thread_count(const char* env_value, std::uint64_t planned);

// The queue list as log lines show it: ["a", "b"].
std::string queue_list_text(const std::vector<std::string>& queues);

}  // namespace nesko::startup
