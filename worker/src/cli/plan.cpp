/*
 * Turns the options and a core count into a per-process execution plan, checks that plan against
 * its ceilings, and renders the --print-plan report. It also finds the usable core count, starting
 * from the scheduler affinity mask and reading cgroup v2 or v1 quota files up the process's cgroup
 * hierarchy. derive_plan, runtime_threads and plan_report each take that core count as input.
 * plan_report calls runtime_threads itself, so its figures match that function's.
 */
#include "cli/plan.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/saturating.h"

namespace nesko::cli {

ExecutionPlan derive_plan(const Args& args, std::uint64_t cores) {
  // A core count of 0 counts as 1, so the min with cores below never drives procs to 0.
  cores = at_least_1(cores);
  ExecutionPlan plan;
  if (args.procs) {
    plan.procs = at_least_1(*args.procs);
  } else if (args.concurrency) {
    std::uint64_t c = at_least_1(*args.concurrency);
    // This is ceil(c / 64) written without c + 63, which could overflow. For example, c = 130
    // gives 2 + 1 = 3.
    std::uint64_t ceil_div = c / 64 + (c % 64 != 0 ? 1 : 0);
    // The count is capped by cores: c = 130 on 2 cores gives 2 processes. It stays at least 1
    // because c >= 1 and cores >= 1.
    plan.procs = std::min(ceil_div, cores);
  } else {
    plan.procs = 1;
  }
  const std::uint64_t procs = plan.procs;
  if (args.concurrency) {
    std::uint64_t c = at_least_1(*args.concurrency);
    // -c is split evenly across processes with floor division: c = 130 and procs = 2 give 65. An
    // explicit --procs larger than c gives 0, which is raised to 1.
    plan.io_concurrency = at_least_1(args.io_concurrency.value_or(c / procs));
    plan.io_threads = at_least_1(
        args.io_threads.value_or(std::min(plan.io_concurrency, std::min<std::uint64_t>(c, 512) / procs)));
    // On 8 cores with 8 processes this gives min(250, 1) = 1 cpu child each.
    plan.cpu_workers = at_least_1(args.cpu_workers.value_or(std::min(c / procs, cores / procs)));
  } else {
    // Without -c, each process uses fixed defaults: 64 sync threads, 256 tasks in flight, and its
    // share of the cores for cpu children.
    plan.io_threads = at_least_1(args.io_threads.value_or(64));
    plan.io_concurrency = at_least_1(args.io_concurrency.value_or(256));
    plan.cpu_workers = at_least_1(args.cpu_workers.value_or(cores / procs));
  }
  return plan;
}

std::optional<std::string> check_ceilings(const ExecutionPlan& plan) {
  // Each ceiling is exclusive, so a value equal to it passes. Threads are checked before
  // concurrency, and only the first violation is returned.
  if (plan.io_threads > kIoThreadsCeiling) {
    return fmt::format(
        "--io-threads resolves to {} per process, above the ceiling of {} (each is an OS thread "
        "with an 8 MB stack and a pinned CPython thread state; the sync knee is ~1000 per "
        "process). Lower --io-threads, or -c if it derived this.",
        plan.io_threads, kIoThreadsCeiling);
  }
  if (plan.io_concurrency > kIoConcurrencyCeiling) {
    return fmt::format(
        "--io-concurrency resolves to {} per process, above the ceiling of {} (the measured band "
        "ends at 128 per process, and the sync pool's channel is allocated at this size up "
        "front). Lower --io-concurrency, or -c if it derived this.",
        plan.io_concurrency, kIoConcurrencyCeiling);
  }
  return std::nullopt;
}

std::uint64_t runtime_threads(std::uint64_t cores, const ExecutionPlan& plan) {
  // For example, 16 cores with 2 processes gives 16 / 2 / 4 = 2 threads. 6 cores with 2 processes
  // gives 0, which is raised to 1.
  return at_least_1(at_least_1(cores) / at_least_1(plan.procs) / kCoresPerRuntimeThread);
}

std::string plan_report(const Args& args, const ExecutionPlan& plan, std::uint64_t cores) {
  const std::uint64_t rt = runtime_threads(cores, plan);
  // The value is shown as given, not raised to 1 as derive_plan does.
  std::string c = args.concurrency ? std::to_string(*args.concurrency)
                                   : std::string("unset (standalone defaults)");
  std::string out;
  auto line = [&out](std::string text) {
    out += text;
    out += '\n';
  };
  line("nesko-worker execution plan");
  line(fmt::format("  cores detected     {}", cores));
  line(fmt::format("  -c (total)         {}", c));
  line(fmt::format("  worker processes   {}", plan.procs));
  line("  per process:");
  line(fmt::format("    io tasks in flight  {}  (async + sync together)", plan.io_concurrency));
  line(fmt::format("    sync io threads     {}", plan.io_threads));
  line(fmt::format("    asyncio loops       {}", args.io_loops));
  line(fmt::format("    runtime threads     {}  (redis io and dispatch; never run Python)", rt));
  // ack_batch is shown raised to 1, while ack_flush_ms is printed as it was given.
  line(fmt::format("    ack flush           {} completions or {} ms, whichever first (per queue)",
                   at_least_1(args.ack_batch), args.ack_flush_ms));
  line(fmt::format("    cpu children        {}  ({}; only if the app registers kind=\"cpu\" tasks)",
                   plan.cpu_workers,
                   args.eager_cpu ? "started at boot: --eager-cpu" : "started on first cpu task"));
  // Each total is procs times the per-process figure; for example, 2 processes with 65 io tasks
  // each give 130.
  line(fmt::format(
      "  totals: {} io tasks in flight, {} sync threads, {} runtime threads, up to {} cpu "
      "children",
      sat_mul(plan.procs, plan.io_concurrency), sat_mul(plan.procs, plan.io_threads),
      sat_mul(plan.procs, rt), sat_mul(plan.procs, plan.cpu_workers)));
  line("  override any value with its flag; see --help and docs/CONFIGURATION.md");
  return out;
}

namespace {

// Trailing newlines and spaces are trimmed because the kernel files end in "\n". from_chars must
// then consume the whole text, so a leading "+" or other stray text fails. The value is written
// through out, and callers only test whether the optional is engaged.
std::optional<std::uint64_t> parse_i64_text(std::string_view s, std::int64_t* out) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return 0;
}

// The whole file is read into one string. nullopt means only that the file could not be opened.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The cgroup paths of this process: the v2 path ("0::/x") and the v1 path
// of the cpu controller ("N:cpu,cpuacct:/x").
void cgroup_paths(std::string* v2, std::string* v1_cpu) {
  auto text = read_file("/proc/self/cgroup");
  if (!text) return;
  std::istringstream lines(*text);
  std::string l;
  // Each line has the form "hierarchy:controllers:path". Lines with fewer than two colons are
  // skipped, and the path keeps any further colons.
  while (std::getline(lines, l)) {
    auto first = l.find(':');
    auto second = first == std::string::npos ? first : l.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string controllers = l.substr(first + 1, second - first - 1);
    std::string path = l.substr(second + 1);
    // The v2 entry is hierarchy "0" with an empty controller list.
    if (l.substr(0, first) == "0" && controllers.empty()) {
      *v2 = path;
    } else {
      std::istringstream cs(controllers);
      std::string c;
      // Controllers are comma-separated, so "cpu,cpuacct" matches. If several lines list cpu, the
      // last one wins.
      while (std::getline(cs, c, ',')) {
        if (c == "cpu") *v1_cpu = path;
      }
    }
  }
}

std::optional<std::uint64_t> min_opt(std::optional<std::uint64_t> a,
                                     std::optional<std::uint64_t> b) {
  // A missing side is ignored, so the result is nullopt only when both are missing.
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The tightest quota on the way from the cgroup up to the root of its
// hierarchy: a parent's limit binds its children too.
template <class ReadQuota>
std::optional<std::uint64_t> walk_up(std::string path, ReadQuota read_quota) {
  std::optional<std::uint64_t> best;
  while (true) {
    best = min_opt(best, read_quota(path));
    if (path.empty() || path == "/") break;
    auto slash = path.rfind('/');
    // The walk climbs one level at a time: "/a/b" reads /a/b, then "/a", then "/", and stops after
    // reading the root. A path without a slash goes straight to "/".
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return best;
}

}  // namespace

std::optional<std::uint64_t> quota_cores_v2(const std::string& cpu_max) {
  std::istringstream in(cpu_max);
  std::string quota, period;
  // "max" means no limit. Text with fewer than two tokens also yields nullopt.
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  std::int64_t q = 0, p = 0;
  if (!parse_i64_text(quota, &q) || !parse_i64_text(period, &p) || q <= 0 || p <= 0) {
    return std::nullopt;
  }
  // Floor division, raised to 1: "250000 100000" gives 2, and "50000 100000" gives 0, raised to 1.
  return at_least_1(static_cast<std::uint64_t>(q) / static_cast<std::uint64_t>(p));
}

std::optional<std::uint64_t> quota_cores_v1(const std::string& quota, const std::string& period) {
  std::int64_t q = 0, p = 0;
  if (!parse_i64_text(quota, &q) || !parse_i64_text(period, &p) || q <= 0 || p <= 0) {
    return std::nullopt;  // -1 means no limit
  }
  return at_least_1(static_cast<std::uint64_t>(q) / static_cast<std::uint64_t>(p));
}

std::uint64_t detect_cores() {
  std::uint64_t cores = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the affinity call fails or reports no CPUs, cores stays at 1.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) cores = static_cast<std::uint64_t>(n);
  }
  std::string v2, v1;
  cgroup_paths(&v2, &v1);
  std::optional<std::uint64_t> quota;
  // The v1 files are consulted only when the v2 walk found no quota.
  if (!v2.empty()) {
    quota = walk_up(v2, [](const std::string& p) -> std::optional<std::uint64_t> {
      // The root "/" maps to /sys/fs/cgroup/cpu.max itself. A level whose file cannot be read
      // counts as unlimited.
      auto text = read_file("/sys/fs/cgroup" + (p == "/" ? std::string() : p) + "/cpu.max");
      return text ? quota_cores_v2(*text) : std::nullopt;
    });
  }
  if (!quota && !v1.empty()) {
    quota = walk_up(v1, [](const std::string& p) -> std::optional<std::uint64_t> {
      // Both common v1 mount points are tried. The first one where both files can be read decides
      // that level, even when it reports no limit.
      for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
        std::string dir = std::string(mount) + (p == "/" ? std::string() : p);
        auto q = read_file(dir + "/cpu.cfs_quota_us");
        auto per = read_file(dir + "/cpu.cfs_period_us");
        if (q && per) return quota_cores_v1(*q, *per);
      }
      return std::nullopt;
    });
  }
  // A quota can only lower the count: 16 CPUs in the affinity mask with cpu.max "200000 100000"
  // give 2.
  if (quota) cores = std::min(cores, *quota);
  return at_least_1(cores);
}

}  // namespace nesko::cli
