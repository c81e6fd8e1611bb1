// The command line of nesko-worker: the parsed options (`Args`) and the
// checks applied to them after parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nesko::cli {

inline constexpr const char* kAdvancedHeading =
    "Advanced tuning (derived from -c; see docs/CONFIGURATION.md)";

// "nesko-worker 0.1.0 (commit 0123456789ab, Release)": what --version prints.
std::string version_text();
// The same facts apart, for the build_info metric.
struct BuildInfo {
  const char* version;
  const char* commit;
  const char* build_type;
};
BuildInfo build_info();

// The parsed options; immutable after parsing.
struct Args {
  std::optional<std::string> app;
  std::vector<std::string> queues;
  std::optional<std::string> redis_url;
  std::optional<std::uint64_t> concurrency;
  std::optional<std::uint64_t> procs;
  bool print_plan = false;
  std::uint64_t visibility_timeout = 60;
  std::uint64_t drain_timeout = 30;
  std::uint64_t stats_interval = 10;
  std::string log_level = "info";
  std::string log_format = "text";  // "text" or "json" (check_args rejects the rest)
  std::optional<std::string> metrics_addr;  // HOST:PORT of the metrics and health endpoint
  std::uint64_t io_loops = 1;
  std::optional<std::uint64_t> io_threads;
  std::optional<std::uint64_t> io_concurrency;
  std::optional<std::uint64_t> cpu_workers;
  std::uint64_t cpu_child_threads = 1;
  std::uint64_t cpu_prefetch = 4;
  std::uint64_t cpu_max_tasks_per_child = 10000;
  bool eager_cpu = false;
  bool no_fork_server = false;
  std::uint64_t batch = 16;
  std::uint64_t max_envelope_bytes = 1048576;
  std::optional<std::string> python;
  std::uint64_t redis_timeout = 5;
  std::uint64_t mover_interval = 50;
  std::uint64_t mover_limit = 128;
  std::uint64_t ack_batch = 64;
  std::uint64_t ack_flush_ms = 2;
};

// What parsing produced: options to run with, or a finished program (help,
// version or a parse error, already printed) with its exit status.
struct ParseOutcome {
  std::optional<Args> args;
  int exit_status = 0;
};

// Parses argv. Help and version go to standard output (status 0); a parse
// error goes to standard error with a usage hint (status 1).
ParseOutcome parse_args(int argc, const char* const* argv);

// Reads one unsigned 64-bit decimal value: an optional leading "+", then
// digits only. No sign "-", no hex or octal, no overflow.
std::optional<std::uint64_t> parse_u64(const std::string& text);

// Whether a queue name is non-empty and made of [A-Za-z0-9_.-] only.
bool valid_queue_name(const std::string& name);

// The name rendered in double quotes with escapes, as error messages show it.
std::string debug_quoted(const std::string& text);

// The option checks, in order; the first failure's message, if any.
std::optional<std::string> check_args(const Args& args);

}  // namespace nesko::cli
