// The application's configuration as the worker reads it from the JSON text
// the shim's load_app returns.
// Thread rule: parsed once at startup, then read-only; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nesko {

// One registered task; the other members of the task record are ignored.
struct TaskSpec {
  std::string kind;       // "cpu" runs in the cpu lane; anything else in the io lanes
  bool is_async = false;  // io lane: asyncio loops when true, else the sync pool
  std::uint64_t timeout_ms = 0;
};

struct AppConfig {
  std::string redis_url;
  std::string default_queue;
  std::uint64_t result_ttl = 0;  // seconds
  std::uint64_t idemp_ttl = 0;   // seconds
  std::map<std::string, double> queue_ttl;  // queue name ("*": the rest) -> seconds
  std::map<std::string, TaskSpec> tasks;
};

// Every one of the six members is required with its JSON type; integers must
// be non-negative JSON integers within 64 bits. The error names the first
// member that does not fit.
Result<AppConfig> parse_app_config(std::string_view text);

}  // namespace nesko
