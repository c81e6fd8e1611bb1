/*
 * Tests the worker's command-line front end, from parsing words into Args through the checks and
 * the derived per-process execution plan, the ceilings on that plan and the printed plan report.
 * They also cover the cgroup CPU quota parsers and core detection. Each parse test builds an argv
 * with a fixed program name and calls parse_args. The check, plan and report tests then feed the
 * parsed Args to check_args, derive_plan, check_ceilings or plan_report. Many of them are
 * table-driven so each row names its own inputs and expected value.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/plan.h"

namespace nesko::cli {
namespace {

// Parses a command line given without the program name; stdout/stderr
// output of help or errors is not inspected here.
ParseOutcome parse(std::initializer_list<const char*> words) {
  // The first element stands in for the program name, so the words given become argv[1] onward.
  std::vector<const char*> argv{"nesko-worker"};
  argv.insert(argv.end(), words);
  return parse_args(static_cast<int>(argv.size()), argv.data());
}

// Parses words that are expected to succeed. EXPECT_TRUE is non-fatal, so a failed parse is
// reported and a default Args comes back to let the calling test keep running.
Args parse_ok(std::initializer_list<const char*> words) {
  ParseOutcome out = parse(words);
  EXPECT_TRUE(out.args.has_value());
  return out.args.value_or(Args{});
}

// Only plain decimal digits with at most one leading '+' are accepted, and the whole text must be
// consumed. Leading zeros stay decimal, any '-' is rejected (even "-0"), and one past UINT64_MAX
// overflows to nullopt.
TEST(ParseU64, AcceptsDecimalWithOptionalPlusOnly) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"010", 10},  // decimal, never octal
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},  // overflow
      {"-5", std::nullopt},
      {"-0", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u64(c.text), c.want) << c.text;
}

// Numeric option values must obey the same rules as parse_u64 ("010" is ten, "+3" is three, "-5"
// and "0x10" fail). A bad number, an unknown option and an option missing its value all end with
// exit status 1.
TEST(ParseArgs, NumericOptionsFollowOurRulesNotTheParsers) {
  EXPECT_EQ(parse_ok({"--batch", "010"}).batch, 10u);
  EXPECT_EQ(parse_ok({"--batch", "+3"}).batch, 3u);
  EXPECT_EQ(parse({"--batch", "-5"}).exit_status, 1);
  EXPECT_EQ(parse({"--batch", "0x10"}).exit_status, 1);
  EXPECT_EQ(parse({"-c", "99999999999999999999"}).exit_status, 1);
  EXPECT_EQ(parse({"--no-such-option"}).exit_status, 1);
  EXPECT_EQ(parse({"--batch"}).exit_status, 1);
}

// With no words, the optional settings stay empty and the rest take the defaults listed here. Zero
// values are kept by the parser so that check_args can reject them with its own message.
TEST(ParseArgs, DefaultsAndOptionals) {
  Args a = parse_ok({});
  EXPECT_FALSE(a.app);
  EXPECT_FALSE(a.concurrency);
  EXPECT_FALSE(a.procs);
  EXPECT_TRUE(a.queues.empty());
  EXPECT_EQ(a.visibility_timeout, 60u);
  EXPECT_EQ(a.drain_timeout, 30u);
  EXPECT_EQ(a.log_level, "info");
  EXPECT_EQ(a.max_envelope_bytes, 1048576u);
  EXPECT_EQ(a.ack_flush_ms, 2u);
  Args b = parse_ok({"-A", "m:app", "-c", "0", "--procs", "2", "--eager-cpu", "--python", "/x/py"});
  EXPECT_EQ(b.app, "m:app");
  EXPECT_EQ(b.concurrency, 0u);  // given as 0: the check rejects it later
  EXPECT_EQ(b.procs, 2u);
  EXPECT_TRUE(b.eager_cpu);
  EXPECT_EQ(b.python, "/x/py");
}

// Every -Q or --queues value is split at commas and appended in order. Empty pieces such as the
// one in "x,,y" are kept, and check_args rejects them later as an invalid queue name.
TEST(ParseArgs, QueuesRepeatAndSplitAtCommas) {
  Args a = parse_ok({"-Q", "a,b", "--queues", "c", "-Q", "x,,y"});
  EXPECT_EQ(a.queues, (std::vector<std::string>{"a", "b", "c", "x", "", "y"}));
}

// -Q consumes exactly one value, so a following word that is not an option makes the parse fail
// with status 1.
TEST(ParseArgs, QueuesDoNotSwallowFollowingWords) {
  EXPECT_EQ(parse({"-Q", "a", "stray"}).exit_status, 1);
}

// Each row also sets a value that a later check would reject. Getting the earlier check's message
// therefore proves the checks run in this order and stop at the first failure. For queue names,
// the first bad name is reported with a '"' inside it escaped.
TEST(Checks, EachCheckInOrderWithItsMessage) {
  struct Case {
    std::vector<const char*> words;
    const char* message;
  };
  const Case cases[] = {
      {{"--batch", "0", "--visibility-timeout", "0"},
       "--batch must be >= 1 (0 means unlimited XREADGROUP fetch)"},
      {{"--visibility-timeout", "0", "--redis-timeout", "0"},
       "--visibility-timeout must be >= 1 (0 reclaims every in-flight task on nearly every tick)"},
      {{"--max-envelope-bytes", "0"},
       "--max-envelope-bytes must be >= 1 (0 dead letters every single message as oversize)"},
      {{"--redis-timeout", "0", "--cpu-child-threads", "0"},
       "--redis-timeout must be >= 1 (0 would time out every redis round trip immediately)"},
      {{"--cpu-child-threads", "0"}, "--cpu-child-threads must be within [1, 1024] (got 0)"},
      {{"--cpu-child-threads", "1025"}, "--cpu-child-threads must be within [1, 1024] (got 1025)"},
      {{"-c", "0", "--procs", "0"}, "-c/--concurrency must be >= 1"},
      {{"--procs", "0", "-Q", "bad name"}, "--procs must be >= 1"},
      {{"-Q", "a,,b"}, "invalid queue name \"\" (must match [a-zA-Z0-9_.-]+)"},
      {{"-Q", "ok,my queue,x y"}, "invalid queue name \"my queue\" (must match [a-zA-Z0-9_.-]+)"},
      {{"-Q", "caf\xc3\xa9"}, "invalid queue name \"caf\xc3\xa9\" (must match [a-zA-Z0-9_.-]+)"},
      {{"-Q", "a\"b"}, "invalid queue name \"a\\\"b\" (must match [a-zA-Z0-9_.-]+)"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"nesko-worker"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    auto out = parse_args(static_cast<int>(argv.size()), argv.data());
    // Every row must parse, so any failure here comes from check_args alone.
    ASSERT_TRUE(out.args) << c.message;
    // A row whose checks all pass shows up as "<passed>" in the mismatch instead of an empty
    // optional.
    EXPECT_EQ(check_args(*out.args).value_or("<passed>"), c.message);
  }
}

// The ends of the thread range (1 and 1024) pass, and so do names using every allowed character
// class. Zero is accepted for --io-loops, --stats-interval and --ack-batch, unlike the options
// checked above.
TEST(Checks, BoundaryValuesPass) {
  for (auto words : {std::initializer_list<const char*>{"--cpu-child-threads", "1"},
                     {"--cpu-child-threads", "1024"},
                     {"-Q", "default,high.prio,x-1,A_Z09"},
                     {"--io-loops", "0", "--stats-interval", "0", "--ack-batch", "0"}}) {
    EXPECT_EQ(check_args(parse_ok(words)), std::nullopt);
  }
}

// The expected plan is given in ExecutionPlan's member order: procs, io_threads, io_concurrency,
// cpu_workers.
struct PlanCase {
  std::vector<const char*> words;
  std::uint64_t cores;
  ExecutionPlan want;
};

// In the worked rows, -c 200 on 8 cores expects 4 processes of 50 in-flight io tasks each, and cpu
// workers come out as cores divided by processes (8 / 4 = 2). With -c at UINT64_MAX on 4 cores, io
// concurrency is the floor of UINT64_MAX / 4. A core count of 0 is treated as one core.
TEST(DerivePlan, WorkedValuesAndEdges) {
  const PlanCase cases[] = {
      {{}, 8, {1, 64, 256, 8}},
      {{"-c", "200"}, 8, {4, 50, 50, 2}},
      {{"-c", "1000"}, 8, {8, 64, 125, 1}},
      {{"-c", "10", "--procs", "4"}, 8, {4, 2, 2, 2}},
      {{"-c", "64"}, 8, {1, 64, 64, 8}},
      {{"-c", "65"}, 8, {2, 32, 32, 4}},
      {{"-c", "100000"}, 8, {8, 64, 12500, 1}},
      {{"-c", "3", "--procs", "8"}, 8, {8, 1, 1, 1}},
      {{"-c", "100000", "--procs", "1"}, 8, {1, 512, 100000, 8}},
      {{"--io-threads", "0"}, 8, {1, 1, 256, 8}},
      {{"--io-concurrency", "0", "--cpu-workers", "0"}, 8, {1, 64, 1, 1}},
      // The derived thread count never exceeds an explicit io concurrency.
      {{"-c", "200", "--io-concurrency", "10"}, 8, {4, 10, 10, 2}},
      // An explicit --io-threads wins over the derivation.
      {{"-c", "200", "--io-threads", "300"}, 8, {4, 300, 50, 2}},
      // Unknown core count counts as one core.
      {{}, 0, {1, 64, 256, 1}},
      {{"-c", "500"}, 1, {1, 500, 500, 1}},
      {{"--procs", "3"}, 8, {3, 64, 256, 2}},
      {{"-c", "18446744073709551615"}, 4, {4, 128, 4611686018427387903ull, 1}},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"nesko-worker"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    auto out = parse_args(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(out.args);
    ExecutionPlan got = derive_plan(*out.args, c.cores);
    // Builds a label from the case's words so a failing comparison names which row it came from;
    // "(none)" marks the empty row.
    std::string label = c.words.empty() ? "(none)" : c.words.front();
    for (auto w : c.words) label += std::string(" ") + w;
    EXPECT_EQ(got.procs, c.want.procs) << label;
    EXPECT_EQ(got.io_threads, c.want.io_threads) << label;
    EXPECT_EQ(got.io_concurrency, c.want.io_concurrency) << label;
    EXPECT_EQ(got.cpu_workers, c.want.cpu_workers) << label;
  }
}

// The ceilings are inclusive: exactly 4096 io threads and 65536 io concurrency pass. When both
// limits are exceeded, the io-threads message is the one returned.
TEST(Ceilings, IoThreadsIsCheckedFirst) {
  EXPECT_EQ(check_ceilings({1, 4096, 65536, 1}), std::nullopt);
  EXPECT_EQ(check_ceilings({1, 512, 100000, 1}).value_or(""),
            "--io-concurrency resolves to 100000 per process, above the ceiling of 65536 (the "
            "measured band ends at 128 per process, and the sync pool's channel is allocated at "
            "this size up front). Lower --io-concurrency, or -c if it derived this.");
  EXPECT_EQ(check_ceilings({1, 5000, 100000, 1}).value_or(""),
            "--io-threads resolves to 5000 per process, above the ceiling of 4096 (each is an OS "
            "thread with an 8 MB stack and a pinned CPython thread state; the sync knee is ~1000 "
            "per process). Lower --io-threads, or -c if it derived this.");
}

// Totals multiply the per-process values by the process count: 4 × 50 = 200 tasks and threads, 4 ×
// 1 runtime threads, 4 × 2 = 8 cpu children. An --ack-batch of 0 is reported as 1 completion.
TEST(PlanReport, LineByLine) {
  Args a = parse_ok({"-c", "200", "--ack-batch", "0", "--ack-flush-ms", "7", "--eager-cpu"});
  std::string report = plan_report(a, derive_plan(a, 8), 8);
  EXPECT_EQ(report,
            "nesko-worker execution plan\n"
            "  cores detected     8\n"
            "  -c (total)         200\n"
            "  worker processes   4\n"
            "  per process:\n"
            "    io tasks in flight  50  (async + sync together)\n"
            "    sync io threads     50\n"
            "    asyncio loops       1\n"
            "    runtime threads     1  (redis io and dispatch; never run Python)\n"
            "    ack flush           1 completions or 7 ms, whichever first (per queue)\n"
            "    cpu children        2  (started at boot: --eager-cpu; only if the app registers "
            "kind=\"cpu\" tasks)\n"
            "  totals: 200 io tasks in flight, 200 sync threads, 4 runtime threads, up to 8 cpu "
            "children\n"
            "  override any value with its flag; see --help and docs/CONFIGURATION.md\n");
}

// Without -c, the report says standalone defaults. Without --eager-cpu, cpu children start on the
// first cpu task. A process count of UINT64_MAX makes every total saturate at UINT64_MAX instead
// of wrapping.
TEST(PlanReport, StandaloneAndSaturatedTotals) {
  Args a = parse_ok({"--procs", "18446744073709551615", "--io-threads", "2"});
  std::string report = plan_report(a, derive_plan(a, 1), 1);
  EXPECT_NE(report.find("  -c (total)         unset (standalone defaults)\n"), std::string::npos);
  EXPECT_NE(report.find("(started on first cpu task;"), std::string::npos);
  EXPECT_NE(report.find("  totals: 18446744073709551615 io tasks in flight, "
                        "18446744073709551615 sync threads, 18446744073709551615 runtime "
                        "threads, up to 18446744073709551615 cpu children\n"),
            std::string::npos)
      << report;
}

// Both parsers turn quota over period into whole cores, rounding down but never below one: 150000
// / 100000 gives 1, and so does 50000 / 100000. A v2 quota of "max", a v1 quota of -1 and text
// that is not a number all give nullopt.
TEST(CgroupQuota, ParsesV2AndV1) {
  EXPECT_EQ(quota_cores_v2("max 100000\n"), std::nullopt);
  EXPECT_EQ(quota_cores_v2("200000 100000\n"), 2u);
  EXPECT_EQ(quota_cores_v2("150000 100000"), 1u);
  EXPECT_EQ(quota_cores_v2("50000 100000"), 1u);  // a fraction of a core is still one
  EXPECT_EQ(quota_cores_v2("garbage"), std::nullopt);
  EXPECT_EQ(quota_cores_v1("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(quota_cores_v1("400000\n", "100000\n"), 4u);
  EXPECT_EQ(quota_cores_v1("x", "100000"), std::nullopt);
}

// Only checks bounds, since the real machine's count is unknown: at least one core and no more
// than a cpu_set_t can hold.
TEST(DetectCores, IsAtLeastOneAndWithinTheAffinityMask) {
  std::uint64_t cores = detect_cores();
  EXPECT_GE(cores, 1u);
  EXPECT_LE(cores, static_cast<std::uint64_t>(CPU_SETSIZE));
}

}  // namespace
}  // namespace nesko::cli
