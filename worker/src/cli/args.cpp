// The option set, parsed with CLI11. This is the only translation unit that
// includes CLI11: it is expensive to compile.
#include "cli/args.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace nesko::cli {

// Version, commit and build type come from NESKO_VERSION, NESKO_COMMIT and NESKO_BUILD_TYPE, which
// this file uses but does not define.
BuildInfo build_info() { return BuildInfo{NESKO_VERSION, NESKO_COMMIT, NESKO_BUILD_TYPE}; }

// The same text CLI11 prints for -V and --version, registered in Parser's constructor.
std::string version_text() {
  return fmt::format("nesko-worker {} (commit {}, {})", NESKO_VERSION, NESKO_COMMIT, NESKO_BUILD_TYPE);
}

namespace {

// The short description shown by -h; use_long_help replaces it with kLongAbout for --help.
constexpr const char* kAbout = "The worker runtime for nesko Python task queues";

constexpr const char* kLongAbout =
    "nesko-worker: the worker runtime for nesko Python task queues. It loads a Python "
    "application in an embedded interpreter, reads task envelopes from Redis streams through "
    "the consumer group \"nesko\", runs each task (plain functions on a Python thread pool, "
    "coroutines on asyncio loops, kind=\"cpu\" tasks in child processes), stores the outcome in "
    "Redis and acknowledges the entry, with retries, dead letters, time limits, idempotency "
    "keys and crash recovery. Clients enqueue; this binary only executes (PROTOCOL §7)";

// One option's help entry. The position of an entry in kOptions fixes both its place in --help and
// its index into Parser's per-option vectors.
struct OptionText {
  const char* flags;
  const char* value_name;  // nullptr for a flag
  const char* help;
  const char* rationale;   // extra paragraph for --help, or nullptr
  const char* default_value;  // shown in help, or nullptr
};

// Help texts, in the order the options appear in --help.
constexpr OptionText kOptions[] = {
    {"-A,--app", "APP", "App location as module:attr (e.g. myproj.tasks:app)",
     "Optional for --print-plan alone: the plan is derived from -c and the core count with no "
     "interpreter and no Redis, so capacity can be planned off the host.",
     nullptr},
    {"-Q,--queues", "QUEUES", "Comma separated queue names. Default: app.default_queue", nullptr,
     nullptr},
    {"--redis-url", "REDIS_URL",
     "Redis URL: redis://, rediss://, unix://, or the sentinels with "
     "redis+sentinel://s1:26379,s2:26379/MASTER (docs/CONFIGURATION.md). Precedence: CLI > env "
     "NESKO_REDIS_URL > app.redis_url",
     nullptr, nullptr},
    {"-c,--concurrency", "CONCURRENCY",
     "Total concurrency: the maximum tasks in flight across all worker processes. The one "
     "setting most deployments need: it turns --procs automatic and derives the advanced "
     "options below, any of which still wins when passed explicitly. Unset, the worker keeps "
     "its standalone defaults",
     nullptr, nullptr},
    {"--procs", "PROCS",
     "Worker processes, supervised by this binary (spawn, restart on death, signal fan-out). "
     "Default: 1, or with -c one process per ~64 slots up to all cores. -c is total and is "
     "divided across processes",
     nullptr, nullptr},
    {"--print-plan", nullptr,
     "Print the derived execution plan (processes, threads, slots, cpu children) and exit "
     "without starting anything",
     nullptr, nullptr},
    {"--visibility-timeout", "VISIBILITY_TIMEOUT",
     "Visibility timeout in seconds (crash recovery, PROTOCOL §4.4). Must be at least 1 (0 would "
     "make the recovery loop reclaim every currently-executing task on nearly every tick, audit "
     "M8) and must exceed your longest task timeout; enforced/warned in main",
     nullptr, "60"},
    {"--drain-timeout", "DRAIN_TIMEOUT", "Graceful shutdown drain timeout in seconds", nullptr,
     "30"},
    {"--stats-interval", "STATS_INTERVAL", "Seconds between stats log lines", nullptr, "10"},
    {"--log-level", "LOG_LEVEL",
     "Log level: trace, debug, info, warn or error (also target=level directives, comma "
     "separated). The NESKO_LOG environment variable overrides it",
     nullptr, "info"},
    {"--log-format", "LOG_FORMAT",
     "Log line format: text (the default) or json (one object per line with ts, level, "
     "target, msg and the event's fields, for log shippers). Also NESKO_LOG_FORMAT; the option "
     "wins",
     nullptr, "text"},
    {"--metrics-addr", "HOST:PORT",
     "Serve Prometheus metrics at /metrics and health probes at /livez and /readyz on this "
     "address (127.0.0.1:9464, [::1]:9464, or :9464 for every interface). Off by default. Also "
     "NESKO_METRICS_ADDR; the option wins. With several processes the supervisor serves the "
     "whole command's figures",
     nullptr, nullptr},
    {"--io-loops", "IO_LOOPS",
     "Embedded asyncio event loop threads for async tasks. 1 won every measured sweep (extra "
     "loops contend for the one GIL); leave it alone",
     nullptr, "1"},
    {"--io-threads", "IO_THREADS",
     "Python thread pool size for sync io tasks. Default: 64, or derived from -c as min(c, "
     "512)/procs",
     nullptr, nullptr},
    {"--io-concurrency", "IO_CONCURRENCY",
     "Max in flight io tasks (admission semaphore), sync and async together. Default: 256, or "
     "derived from -c as c/procs",
     "This is not a free setting: measurements flattened above about 64 per process and anything "
     "above 128 per process is untested. The sync pool's channel is allocated at this size up "
     "front. Size the application's database pool for this gate.",
     nullptr},
    {"--cpu-workers", "CPU_WORKERS", "Child processes for cpu tasks. Default: cores/procs",
     nullptr, nullptr},
    {"--cpu-child-threads", "CPU_CHILD_THREADS",
     "Worker threads per cpu child (fork-server mode). M > 1 pipelines up to M requests per "
     "child; responses are matched by id (PROTOCOL §5.1). Must be within [1, 1024] (FS-10 — "
     "enforced in main after parsing)",
     nullptr, "1"},
    {"--cpu-prefetch", "CPU_PREFETCH",
     "Extra cpu requests pre-staged in each child's socket buffer beyond the ones it is "
     "executing. Keeps a child from idling for a full IPC round trip between tasks; its next "
     "read returns immediately. 0 disables",
     "Measured drain rates: deep prefetch helps sub-millisecond tasks and is noise for ~50 ms "
     "tasks. A child death fails everything staged behind it as retryable WorkerLost, and a "
     "staged task waits for the tasks ahead of it.",
     "4"},
    {"--cpu-max-tasks-per-child", "CPU_MAX_TASKS_PER_CHILD",
     "Recycle a cpu child after it completes this many tasks; 0 opts out and lets a child live "
     "for the whole worker lifetime. It is the only bound on cpu child memory, and staged "
     "prefetch work always drains before the recycle fires, so no task is lost to it",
     "A child's private memory plateaus after a few thousand tasks, so recycling earlier only "
     "throws away a warm child.",
     "10000"},
    {"--eager-cpu", nullptr,
     "Start the cpu pool at boot instead of on the first cpu task. Costs resident children "
     "immediately; buys the first cpu task a warm start",
     nullptr, nullptr},
    {"--no-fork-server", nullptr,
     "Disable the fork-server cpu child model: spawn each child directly over stdio, one "
     "request in flight per child (PROTOCOL §5.1 fallback mode). Also entered automatically if "
     "fork-server startup fails",
     nullptr, nullptr},
    {"--batch", "BATCH",
     "Entries fetched per XREADGROUP (its COUNT). Must be at least 1, because 0 would mean "
     "unlimited to Redis (audit M8); enforced after parsing",
     nullptr, "16"},
    {"--max-envelope-bytes", "MAX_ENVELOPE_BYTES",
     "Largest accepted envelope in bytes; larger entries are dead-lettered as \"malformed\" "
     "before they are parsed (audit M2), which bounds the memory and processing cost of an "
     "oversized or hostile payload",
     nullptr, "1048576"},
    {"--python", "PYTHON",
     "Python executable used to spawn cpu children. Default: this worker's own embedded "
     "interpreter (`sys.executable`)",
     "The default is the embedded interpreter's own sys.executable because a bare \"python3\" "
     "looked up on PATH misses an unactivated virtual environment and, through the fork-server "
     "failure, the stdio respawn loop and the cpu backlog gate, stopped all fetching.",
     nullptr},
    {"--redis-timeout", "REDIS_TIMEOUT",
     "Response and connection timeout in seconds for every Redis round trip: fetch "
     "(XREADGROUP), the idempotency claim before a task body runs, the delayed mover, crash "
     "recovery and task result writes. The blocking wait of XREADGROUP is a server-side wait "
     "and does not replace it",
     "Below about 1 second ordinary jitter risks false trips (the delayed mover's script can "
     "touch up to 128 items in one round trip); above about half the visibility timeout it "
     "catches nothing sooner. Every affected call already has a safe fallback for a Redis error "
     "(the entry stays unacknowledged for redelivery; the idempotency claim fails open), so a "
     "trip costs one log line and at most one visibility timeout of latency, never data loss.",
     "5"},
    {"--mover-interval", "MOVER_INTERVAL",
     "Delayed and retry sweep interval in milliseconds (PROTOCOL §4.3). Every countdown, eta, "
     "retry and beat firing waits out at most one of these before it can run, so the tick is a "
     "floor on retry latency: at 250ms it added up to 250ms to a default first retry of "
     "250-500ms, a +50% error on the backoff curve the user asked for",
     nullptr, "50"},
    {"--mover-limit", "MOVER_LIMIT",
     "Entries the delayed/retry sweep moves per queue per EVAL. The sweep now repeats within "
     "one tick until a queue comes back short, so this bounds one round trip, not the drain "
     "rate. It used to be a hard, unflaggable ceiling of `limit * (1000 / interval)` per queue "
     "per process -- 512 per second on the defaults, 40x below the headline throughput, with "
     "every retry, countdown and eta passing through it",
     nullptr, "128"},
    {"--ack-batch", "ACK_BATCH",
     "Completions buffered per queue before they are flushed as ONE pipeline with ONE multi-id "
     "XACK and ONE multi-id XDEL (PROTOCOL §4.1). Batching acks is what keeps redis's single "
     "command-execution thread from being the throughput ceiling; 64 was measured as past the "
     "knee of that curve. Values below 1 are treated as 1 (no batching)",
     nullptr, "64"},
    {"--ack-flush-ms", "ACK_FLUSH_MS",
     "Max milliseconds a completed task's ack may wait in the buffer before a partial batch is "
     "flushed anyway, measured from the OLDEST buffered completion. This bounds both result "
     "latency at low load and the §4.1 crash duplicate window (a worker killed mid-window "
     "loses at most one unflushed buffer per queue to redelivery). 0 flushes every completion "
     "immediately",
     nullptr, "2"},
};

// First option of the advanced section.
constexpr std::string_view kFirstAdvanced = "--io-loops";

// -h shows the help line and default tag only; --help (long_help) inserts the rationale as its own
// paragraph first, so the default tag ends up after the rationale, e.g. "... the cpu backlog gate,
// stopped all fetching." has no tag while --batch ends in " [default: 16]".
std::string describe(const OptionText& o, bool long_help) {
  std::string text = o.help;
  if (long_help && o.rationale != nullptr) {
    text += "\n\n";
    text += o.rationale;
  }
  if (o.default_value != nullptr) text += fmt::format(" [default: {}]", o.default_value);
  return text;
}

// Builds the parser. Every value is captured as text and converted after
// parsing, so the numeric rules are ours and not the parser's (which would
// read "-5" as a huge number, "010" as octal and "0x10" as hex).
struct Parser {
  CLI::App app{kAbout, "nesko-worker"};
  // Parallel to kOptions: options[i] pairs the CLI11 option with kOptions[i], and number, text and
  // flag rely on that to read text_values at the same index.
  std::vector<std::pair<CLI::Option*, const OptionText*>> options;
  // One text slot per kOptions entry; flag entries and -Q leave theirs empty, since -Q writes into
  // queue_values instead.
  std::vector<std::string> text_values = std::vector<std::string>(std::size(kOptions));
  std::vector<std::string> queue_values;
  std::vector<bool> flags = std::vector<bool>(std::size(kOptions));

  Parser() {
    // -h and --help are separate flags so parse_args can tell them apart as CallForHelp and
    // CallForAllHelp and print the short or long help.
    app.set_help_flag("-h", "Print help (see more with '--help')");
    app.set_help_all_flag("--help", "Print help");
    app.set_version_flag("-V,--version", version_text(), "Print version");
    app.footer("");
    // Accepts only what parse_u64 accepts and rewrites the value to its canonical decimal, e.g.
    // "+010" becomes "10", so text_values always holds plain digits for a numeric option that was
    // given.
    CLI::Validator u64_check(
        [](std::string& value) -> std::string {
          auto parsed = parse_u64(value);
          if (!parsed) {
            return fmt::format("invalid value '{}': expected an unsigned 64-bit decimal integer",
                               value);
          }
          value = std::to_string(*parsed);
          return {};
        },
        "", "u64");
    // Every option from --io-loops onward goes under kAdvancedHeading; the switch never turns back
    // off, so the advanced options must stay at the end of kOptions.
    bool advanced = false;
    for (std::size_t i = 0; i < std::size(kOptions); ++i) {
      const OptionText& o = kOptions[i];
      if (std::string_view(o.flags).ends_with(kFirstAdvanced)) advanced = true;
      CLI::Option* opt = nullptr;
      std::string flags_text = o.flags;
      // A null value_name marks a flag that takes no value.
      if (o.value_name == nullptr) {
        const std::string description = describe(o, false);
        opt = app.add_flag(flags_text, description);
      } else if (flags_text == "-Q,--queues") {
        opt = app.add_option(flags_text, queue_values, describe(o, false))
                  ->allow_extra_args(false)
                  ->type_name(o.value_name);
      } else {
        opt = app.add_option(flags_text, text_values[i], describe(o, false))
                  ->type_name(o.value_name);
        // Only these value names hold free text; every other valued option gets the u64 check, so
        // a new text option has to be added to this list or its values will be rejected as
        // non-numeric.
        std::string_view vn = o.value_name;
        bool is_text = vn == "APP" || vn == "REDIS_URL" || vn == "LOG_LEVEL" || vn == "LOG_FORMAT" || vn == "PYTHON" ||
                       vn == "HOST:PORT";
        if (!is_text) opt->transform(u64_check);
      }
      opt->group(advanced ? kAdvancedHeading : "Options");
      options.emplace_back(opt, &o);
    }
  }

  // Called only once --help was seen: swaps in the long description and rebuilds each option's
  // help with its rationale before the help is rendered.
  void use_long_help() {
    app.description(kLongAbout);
    for (auto& [opt, text] : options) opt->description(describe(*text, true));
  }

  // None when the option was not given, so callers can fall back to their defaults. The stored
  // text already passed u64_check, so parse_u64 here yields a value.
  std::optional<std::uint64_t> number(std::size_t i) const {
    if (options[i].first->count() == 0) return std::nullopt;
    return parse_u64(text_values[i]);
  }
  std::optional<std::string> text(std::size_t i) const {
    if (options[i].first->count() == 0) return std::nullopt;
    return text_values[i];
  }
  // A flag's presence is read from its occurrence count, not from a stored value.
  bool flag(std::size_t i) const { return options[i].first->count() > 0; }
};

// Finds the first kOptions entry whose flags text ends with the given long name, e.g. "--app"
// matches "-A,--app". A name that matches no entry aborts the process, so every name used in
// parse_args must appear in kOptions.
std::size_t index_of(std::string_view long_flag) {
  for (std::size_t i = 0; i < std::size(kOptions); ++i) {
    std::string_view f = kOptions[i].flags;
    if (f.ends_with(long_flag)) return i;
  }
  std::abort();
}

}  // namespace

// Decimal only: an optional leading '+' and then one or more ASCII digits. "-5", "0x10", " 7" and
// "" are rejected, "010" is read as 10, and anything above 18446744073709551615 fails from_chars
// as out of range.
std::optional<std::uint64_t> parse_u64(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  // The digit scan above already rules out trailing junk; this rejects out-of-range values and any
  // stop before the end.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Returns no Args with exit code 0 after printing help or version, no Args with code 1 after a
// parse error, and otherwise the filled Args with code 0.
ParseOutcome parse_args(int argc, const char* const* argv) {
  Parser p;
  try {
    p.app.parse(argc, argv);
  } catch (const CLI::CallForAllHelp&) {
    p.use_long_help();
    // Normal format mode with the descriptions use_long_help just rebuilt, so each rationale
    // paragraph appears.
    std::cout << p.app.help("", CLI::AppFormatMode::Normal) << std::flush;
    return {std::nullopt, 0};
  } catch (const CLI::CallForHelp&) {
    std::cout << p.app.help() << std::flush;
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n" << std::flush;
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    std::cerr << "error: " << e.what() << "\n\nFor more information, try '--help'.\n"
              << std::flush;
    return {std::nullopt, 1};
  }

  auto num = [&](std::string_view flag) { return p.number(index_of(flag)); };
  // The fallback passed below is always the field's own initial value, so Args' member
  // initializers remain the single source of defaults, e.g. without --batch a.batch keeps its
  // initializer.
  auto num_or = [&](std::string_view flag, std::uint64_t fallback) {
    return num(flag).value_or(fallback);
  };
  Args a;
  a.app = p.text(index_of("--app"));
  for (const auto& value : p.queue_values) {
    // Each occurrence appends its comma-separated names in order; empty
    // names are kept so the queue check can reject them.
    std::size_t start = 0;
    while (true) {
      std::size_t comma = value.find(',', start);
      // When no comma is left, comma - start exceeds the remaining length and substr takes the
      // rest, so "a,,b" yields a, an empty name and b, and a trailing comma yields a final empty
      // name.
      a.queues.push_back(value.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  a.redis_url = p.text(index_of("--redis-url"));
  // Left none when absent rather than given a default.
  a.concurrency = num("--concurrency");
  a.procs = num("--procs");
  a.print_plan = p.flag(index_of("--print-plan"));
  a.visibility_timeout = num_or("--visibility-timeout", a.visibility_timeout);
  a.drain_timeout = num_or("--drain-timeout", a.drain_timeout);
  a.stats_interval = num_or("--stats-interval", a.stats_interval);
  // Only the option is read here; NESKO_LOG is not consulted in this function.
  if (auto level = p.text(index_of("--log-level"))) a.log_level = *level;
  // The option wins, then NESKO_LOG_FORMAT; an empty variable counts as unset, and with neither
  // the field keeps its initializer.
  if (auto format = p.text(index_of("--log-format"))) {
    a.log_format = *format;
  } else if (const char* env = std::getenv("NESKO_LOG_FORMAT"); env != nullptr && env[0] != '\0') {
    a.log_format = env;
  }
  // Same precedence as the log format: option, then a non-empty NESKO_METRICS_ADDR, else the
  // initializer.
  if (auto addr = p.text(index_of("--metrics-addr"))) {
    a.metrics_addr = *addr;
  } else if (const char* env = std::getenv("NESKO_METRICS_ADDR"); env != nullptr && env[0] != '\0') {
    a.metrics_addr = env;
  }
  a.io_loops = num_or("--io-loops", a.io_loops);
  // Stays none when absent, like the other options that have no fixed default.
  a.io_threads = num("--io-threads");
  a.io_concurrency = num("--io-concurrency");
  a.cpu_workers = num("--cpu-workers");
  a.cpu_child_threads = num_or("--cpu-child-threads", a.cpu_child_threads);
  a.cpu_prefetch = num_or("--cpu-prefetch", a.cpu_prefetch);
  a.cpu_max_tasks_per_child = num_or("--cpu-max-tasks-per-child", a.cpu_max_tasks_per_child);
  a.eager_cpu = p.flag(index_of("--eager-cpu"));
  a.no_fork_server = p.flag(index_of("--no-fork-server"));
  a.batch = num_or("--batch", a.batch);
  a.max_envelope_bytes = num_or("--max-envelope-bytes", a.max_envelope_bytes);
  // None when --python is absent.
  a.python = p.text(index_of("--python"));
  a.redis_timeout = num_or("--redis-timeout", a.redis_timeout);
  a.mover_interval = num_or("--mover-interval", a.mover_interval);
  a.mover_limit = num_or("--mover-limit", a.mover_limit);
  a.ack_batch = num_or("--ack-batch", a.ack_batch);
  a.ack_flush_ms = num_or("--ack-flush-ms", a.ack_flush_ms);
  // Range rules such as batch at least 1 or cpu-child-threads within [1, 1024] are not checked
  // here; any value that fits in 64 bits passes through.
  return {std::move(a), 0};
}

}  // namespace nesko::cli
