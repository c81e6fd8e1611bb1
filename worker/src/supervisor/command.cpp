/*
 * Builds the argument list and environment for a supervised worker process, and formats how one
 * ended. worker_arguments copies the CLI options along with the plan's per-process figures.
 * worker_environment filters the inherited environment, then appends its overrides and the
 * caller's extra entries. signal_name, wait_status_text and clean_exit read a waitpid status, and
 * own_executable resolves /proc/self/exe.
 */
#include "supervisor/command.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "notify/notify.h"

namespace nesko::supervisor {

std::vector<std::string> worker_arguments(const cli::Args& args, const cli::ExecutionPlan& plan) {
  // fatal ends here, so *args.app below always has a value.
  if (!args.app) fatal("worker_arguments: the supervisor runs only with --app");
  std::vector<std::string> out;
  auto add = [&out](const char* flag, std::string value) {
    out.emplace_back(flag);
    out.push_back(std::move(value));
  };
  auto num = [](std::uint64_t v) { return std::to_string(v); };
  add("--app", *args.app);
  // Each child is one process; the supervisor itself runs the several.
  add("--procs", "1");
  add("--io-threads", num(plan.io_threads));
  add("--io-concurrency", num(plan.io_concurrency));
  add("--cpu-workers", num(plan.cpu_workers));
  add("--io-loops", num(args.io_loops));
  add("--cpu-child-threads", num(args.cpu_child_threads));
  add("--cpu-prefetch", num(args.cpu_prefetch));
  add("--cpu-max-tasks-per-child", num(args.cpu_max_tasks_per_child));
  add("--batch", num(args.batch));
  add("--visibility-timeout", num(args.visibility_timeout));
  add("--max-envelope-bytes", num(args.max_envelope_bytes));
  add("--drain-timeout", num(args.drain_timeout));
  add("--stats-interval", num(args.stats_interval));
  add("--log-level", args.log_level);
  add("--log-format", args.log_format);
  add("--redis-timeout", num(args.redis_timeout));
  add("--mover-interval", num(args.mover_interval));
  add("--mover-limit", num(args.mover_limit));
  add("--ack-batch", num(args.ack_batch));
  add("--ack-flush-ms", num(args.ack_flush_ms));
  // Optional flags are passed only when set, so the worker falls back to its own defaults.
  if (args.python) add("--python", *args.python);
  // Queues are joined with commas, e.g. "a,b"; the flag is left out when the list is empty.
  if (!args.queues.empty()) {
    std::string joined;
    for (const auto& q : args.queues) {
      if (!joined.empty()) joined += ',';
      joined += q;
    }
    add("--queues", std::move(joined));
  }
  if (args.no_fork_server) out.emplace_back("--no-fork-server");
  if (args.eager_cpu) out.emplace_back("--eager-cpu");
  return out;
}

namespace {

// The value of a "NAME=value" entry when its name is `name`.
const char* value_of(const char* entry, std::string_view name) {
  // The name must be followed directly by '=', so "NESKO_REDIS_URL_X=..." does not match
  // NESKO_REDIS_URL.
  if (std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=')
    return entry + name.size() + 1;
  return nullptr;
}

}  // namespace

std::vector<std::string> worker_environment(const char* const* inherited,
                                            const cli::Args& args,
                                            std::uint64_t runtime_threads,
                                            const std::vector<std::string>& added) {
  std::vector<std::string> out;
  bool threads_kept = false;
  // A null inherited array is treated as empty.
  for (const char* const* e = inherited; e != nullptr && *e != nullptr; ++e) {
    // Without --redis-url, an inherited NESKO_REDIS_URL is passed on unchanged.
    if (args.redis_url && value_of(*e, kRedisUrlVar)) continue;
    // The manager's variables and the metrics address are the supervisor's
    // own: a worker told them would notify systemd or bind the port itself.
    if (value_of(*e, notify::kSocketVar) || value_of(*e, notify::kWatchdogUsecVar) ||
        value_of(*e, notify::kWatchdogPidVar) || value_of(*e, kMetricsAddrVar) ||
        value_of(*e, notify::kMetricsSocketVar)) {
      continue;
    }
    if (const char* v = value_of(*e, kRuntimeThreadsVar)) {
      // Only the first entry counts, as getenv() would see it.
      auto n = cli::parse_u64(v);
      // A later duplicate, an unparsable value or 0 is dropped. Example: NESKO_RUNTIME_THREADS=0
      // is removed, and runtime_threads is appended below.
      if (threads_kept || !n || *n == 0) continue;
      threads_kept = true;
    }
    out.emplace_back(*e);
  }
  // Overrides go after the kept inherited entries, and the caller's added entries go last.
  if (args.redis_url) out.push_back(fmt::format("{}={}", kRedisUrlVar, *args.redis_url));
  if (!threads_kept) out.push_back(fmt::format("{}={}", kRuntimeThreadsVar, runtime_threads));
  out.insert(out.end(), added.begin(), added.end());
  return out;
}

std::string signal_name(int signo) {
  struct Named {
    int signo;
    const char* name;
  };
  static constexpr Named kNames[] = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},
      {SIGILL, "SIGILL"},   {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"},
      {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},       {SIGKILL, "SIGKILL"},
      {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"},     {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"},
      {SIGSTKFLT, "SIGSTKFLT"}, {SIGCHLD, "SIGCHLD"}, {SIGCONT, "SIGCONT"},
      {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},     {SIGTTIN, "SIGTTIN"},
      {SIGTTOU, "SIGTTOU"}, {SIGURG, "SIGURG"},       {SIGXCPU, "SIGXCPU"},
      {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
      {SIGWINCH, "SIGWINCH"}, {SIGIO, "SIGIO"},       {SIGPWR, "SIGPWR"},
      {SIGSYS, "SIGSYS"},
  };
  for (const auto& n : kNames)
    if (n.signo == signo) return n.name;
  // Real-time signals are named by their offset, e.g. SIGRTMIN+3.
  if (signo >= SIGRTMIN && signo <= SIGRTMAX) return fmt::format("SIGRTMIN+{}", signo - SIGRTMIN);
  return {};
}

std::string wait_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int signo = WTERMSIG(wait_status);
    std::string name = signal_name(signo);
    std::string out = name.empty() ? fmt::format("signal: {}", signo)
                                   : fmt::format("signal: {} ({})", signo, name);
    // Cores are only noted for signal deaths, since WCOREDUMP is checked inside this branch.
    if (WCOREDUMP(wait_status)) out += " (core dumped)";
    return out;
  }
  // waitpid without WUNTRACED/WCONTINUED reports neither; kept readable anyway.
  if (WIFSTOPPED(wait_status)) return fmt::format("stopped (signal: {})", WSTOPSIG(wait_status));
  // Shown in hex, e.g. "unrecognised wait status 0x...".
  return fmt::format("unrecognised wait status {:#x}", wait_status);
}

bool clean_exit(int wait_status) {
  // Any signal death or non-zero exit code counts as unclean.
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

Result<std::string> own_executable() {
  std::string buf(256, '\0');
  for (;;) {
    // readlink does not null-terminate, and fills the whole buffer when the path may be cut short.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error(std::generic_category().message(errno)).wrap("/proc/self/exe");
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    // The buffer doubles (256, 512, ...) until the path fits with room to spare.
    buf.resize(buf.size() * 2);
  }
}

}  // namespace nesko::supervisor
