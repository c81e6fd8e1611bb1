/*
 * Checks the log filter: how a directive string is parsed, either strictly (any bad directive
 * fails the whole parse) or leniently (bad directives are skipped and listed with a reason), and
 * how `enabled` decides a level for a target. A bare level sets the base, `target=level` covers
 * that target and the `::`-separated targets below it, and the longest matching target wins. The
 * quick `lowest()`/`highest()` bounds must agree with the full check. `choose_filter` takes the
 * environment value only when it parses strictly, otherwise falls back to the `--log-level` text
 * and writes each reason to the diagnostics string.
 */
#include "logsink/filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace log = nesko::log;
using log::Filter;
using log::Level;

// Ascending order; the tests cast levels to int and compare or subtract one, which relies on trace
// < debug < info < warn < error.
constexpr Level kLevels[] = {Level::trace, Level::debug, Level::info, Level::warn, Level::error};

// Parses strictly and records a test failure on error. The streamed message runs only when the
// expectation fails, so `error()` is read only from a failed parse.
Filter strict(std::string_view directives) {
  auto filter = Filter::parse_strict(directives);
  EXPECT_TRUE(filter) << directives << ": " << filter.error().display();
  // Falls back to a default filter so the calling test can go on and report its other mismatches.
  return filter ? std::move(filter).value() : Filter{};
}

struct MatchCase {
  std::string directives;
  Level level;
  std::string target;
  bool enabled;
};

// Each row gives one directive string, one event, and whether it passes; the same string is parsed
// again for every row.
TEST(Filter, MostSpecificTargetWins) {
  const std::vector<MatchCase> cases{
      {"info", Level::info, "nesko_worker", true},
      {"info", Level::debug, "nesko_worker", false},
      {"INFO", Level::info, "anything", true},
      {"Debug", Level::debug, "x", true},
      {"off", Level::error, "nesko_worker", false},
      {"trace", Level::trace, "nesko_worker::loops", true},
      // target=level covers the target and the targets below it only
      {"nesko_worker::loops=debug", Level::debug, "nesko_worker::loops", true},
      {"nesko_worker::loops=debug", Level::debug, "nesko_worker::loops::x", true},
      {"nesko_worker::loops=debug", Level::debug, "nesko_worker::loopsx", false},
      {"nesko_worker::loops=debug", Level::debug, "nesko_worker", false},
      {"nesko_worker::loops=debug", Level::error, "nesko_worker", true},  // base: errors
      {"nesko_worker::loops=debug", Level::warn, "nesko_worker", false},
      // longest match wins regardless of order
      {"nesko_worker::loops=debug,nesko_worker=error", Level::debug, "nesko_worker::loops", true},
      {"nesko_worker=error,nesko_worker::loops=debug", Level::debug, "nesko_worker::loops", true},
      {"nesko_worker=error,nesko_worker::loops=debug", Level::warn, "nesko_worker::cpu", false},
      {"trace,nesko_worker=off", Level::error, "nesko_worker::cpu", false},
      {"trace,nesko_worker=off", Level::trace, "other", true},
      {"off,nesko_worker::cpu=warn", Level::warn, "nesko_worker::cpu", true},
      {"off,nesko_worker::cpu=warn", Level::error, "nesko_worker::clock", false},
      // the last of equal directives wins
      {"debug,error", Level::warn, "x", false},
      {"nesko_worker=trace,nesko_worker=warn", Level::info, "nesko_worker", false},
      // targets are case-sensitive
      {"warn,NESKO_WORKER=trace", Level::info, "nesko_worker", false},
      // blanks around directives and empty directives are fine
      {" warn , nesko_worker = trace ,", Level::trace, "nesko_worker", true},
      {" warn , nesko_worker = trace ,", Level::info, "other", false},
  };
  for (const auto& c : cases) {
    // The level is printed as its int because `Level` has no stream operator here.
    EXPECT_EQ(strict(c.directives).enabled(c.level, c.target), c.enabled)
        << "directives `" << c.directives << "`, level " << static_cast<int>(c.level) << ", target "
        << c.target;
  }
}

// A level below `lowest()` must be off for every target, and a level at or above `highest()` must
// be on for every target. Where `highest()` is above error, no level reaches the second check.
TEST(Filter, QuickBoundsAgreeWithTheFullCheck) {
  // enabled() answers from lowest()/highest() before walking directives.
  const std::vector<std::string> specs{
      "info", "off", "trace", "", "nesko_worker::loops=debug", "warn,nesko_worker=off",
      "off,nesko_worker::cpu=trace", "error,a=debug,a::b=warn,c=off"};
  const std::vector<std::string> targets{"nesko_worker", "nesko_worker::loops", "nesko_worker::cpu",
                                         "a", "a::b", "a::bc", "c", "z"};
  // Every spec is tested against every level and every target, including near misses such as
  // "a::bc" beside "a::b".
  for (const auto& directives : specs) {
    const Filter f = strict(directives);
    for (Level level : kLevels) {
      const auto v = static_cast<int>(level);
      for (const auto& target : targets) {
        if (v < static_cast<int>(f.lowest())) {
          EXPECT_FALSE(f.enabled(level, target)) << directives << " " << target;
        }
        if (v >= static_cast<int>(f.highest())) {
          EXPECT_TRUE(f.enabled(level, target)) << directives << " " << target;
        }
      }
    }
  }
}

// An empty string and a string of only blanks and commas both give no directives. With no base
// level given, only errors pass, the same default seen with "nesko_worker::loops=debug" for other
// targets.
TEST(Filter, NoDirectiveLogsErrorsOnly) {
  for (const char* directives : {"", " , ,"}) {
    const Filter f = strict(directives);
    EXPECT_FALSE(f.has_directives());
    EXPECT_TRUE(f.enabled(Level::error, "nesko_worker"));
    EXPECT_FALSE(f.enabled(Level::warn, "nesko_worker"));
  }
}

// The expected rejects are listed in the order they appear in the directive string.
struct RejectCase {
  std::string directives;
  std::vector<log::RejectedDirective> rejected;
  // This is the lowest level that passes: it is checked as enabled, and the level one below it as
  // disabled.
  Level kept_level;  // still enabled for "nesko_worker" by what was kept
};

// Only the first `=` splits a directive. "x=info=debug" therefore gets the level text
// "info=debug", and "nesko_worker=" gets an empty level text shown as ``. A directive without `=`
// must be a level name, so its reason names both accepted forms.
TEST(Filter, LenientParsingSkipsWhatDoesNotParse) {
  const std::string levels = "(trace, debug, info, warn, error or off)";
  const std::vector<RejectCase> cases{
      {"info,nesko_worker=loud",
       {{"nesko_worker=loud", "`loud` is not a level name " + levels}},
       Level::info},
      {"loud,debug", {{"loud", "not a level name " + levels + " nor `target=level`"}}, Level::debug},
      {"=debug,warn", {{"=debug", "missing target before `=`"}}, Level::warn},
      {"a b=debug,warn", {{"a b=debug", "`a b` is not a target name (`name` or `name::name`)"}},
       Level::warn},
      {"a:b=info,a::=info,::a=info,warn",
       {{"a:b=info", "`a:b` is not a target name (`name` or `name::name`)"},
        {"a::=info", "`a::` is not a target name (`name` or `name::name`)"},
        {"::a=info", "`::a` is not a target name (`name` or `name::name`)"}},
       Level::warn},
      {"nesko_worker=,info", {{"nesko_worker=", "`` is not a level name " + levels}}, Level::info},
      {"x=info=debug,error",
       {{"x=info=debug", "`info=debug` is not a level name " + levels}},
       Level::error},
  };
  for (const auto& c : cases) {
    std::vector<log::RejectedDirective> rejected;
    const Filter f = Filter::parse_lenient(c.directives, rejected);
    // ASSERT stops this test so that the index loop below never reads past the shorter list.
    ASSERT_EQ(rejected.size(), c.rejected.size()) << c.directives;
    for (std::size_t i = 0; i < rejected.size(); ++i) {
      EXPECT_EQ(rejected[i].directive, c.rejected[i].directive) << c.directives;
      EXPECT_EQ(rejected[i].reason, c.rejected[i].reason) << c.directives;
    }
    EXPECT_TRUE(f.enabled(c.kept_level, "nesko_worker")) << c.directives;
    // Trace has no level below it, so only the upper half of the bound is checked.
    if (c.kept_level != Level::trace) {
      const auto below = static_cast<Level>(static_cast<int>(c.kept_level) - 1);
      EXPECT_FALSE(f.enabled(below, "nesko_worker")) << c.directives;
    }
  }
}

// One bad directive fails the whole strict parse even though "info" and "debug" are valid. The
// display form is "`directive`: reason".
TEST(Filter, StrictParsingFailsOnAnyBadDirective) {
  const auto f = Filter::parse_strict("info,nesko_worker=loud,debug");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().display(),
            "`nesko_worker=loud`: `loud` is not a level name (trace, debug, info, warn, error or "
            "off)");
}

struct ChoiceCase {
  std::optional<std::string> env;
  std::string log_level;
  Level lowest_enabled;  // for target "nesko_worker"; error+1 would mean off
  bool off;
  std::string diagnostics;
};

// An environment value that is set, non-empty and fully valid replaces the level text, even "off"
// over "trace" and "warn" over "off". An empty or blank-only value counts as not given. If the
// value is invalid or not UTF-8, it is reported with an "ignoring NESKO_LOG:" prefix. The level
// text is then parsed leniently, and each of its rejects is reported as "ignoring `directive`:
// reason".
TEST(ChooseFilter, EnvironmentWinsOnlyWhenFullyValid) {
  const std::vector<ChoiceCase> cases{
      {std::nullopt, "info", Level::info, false, ""},
      {"nesko_worker=debug", "error", Level::debug, false, ""},
      {"warn", "off", Level::warn, false, ""},
      {"off", "trace", Level::trace, true, ""},
      {"nesko_worker=debug,loud", "warn", Level::warn, false,
       "ignoring NESKO_LOG: `loud`: not a level name (trace, debug, info, warn, error or off) nor "
       "`target=level`\n"},
      {std::string("info\xff"), "warn", Level::warn, false, "ignoring NESKO_LOG: not valid UTF-8\n"},
      {"", "warn", Level::warn, false, ""},
      {" , ", "debug", Level::debug, false, ""},
      {std::nullopt, "info,nesko_worker=loud", Level::info, false,
       "ignoring `nesko_worker=loud`: `loud` is not a level name (trace, debug, info, warn, error "
       "or off)\n"},
      {"bad", "worse,debug", Level::debug, false,
       "ignoring NESKO_LOG: `bad`: not a level name (trace, debug, info, warn, error or off) nor "
       "`target=level`\n"
       "ignoring `worse`: not a level name (trace, debug, info, warn, error or off) nor "
       "`target=level`\n"},
      {std::nullopt, "off", Level::trace, true, ""},
  };
  for (const auto& c : cases) {
    std::string diagnostics;
    const Filter f = log::choose_filter(c.env, c.log_level, diagnostics);
    // `value_or` prints "<unset>" for a missing environment value so the failing row can be told
    // apart from an empty one.
    const std::string label = "env `" + c.env.value_or("<unset>") + "`, --log-level `" +
                              c.log_level + "`";
    EXPECT_EQ(diagnostics, c.diagnostics) << label;
    for (Level level : kLevels) {
      // When `off` is set, no level may pass and `lowest_enabled` is ignored. Those rows fill it
      // with trace.
      const bool expected = !c.off && level >= c.lowest_enabled;
      EXPECT_EQ(f.enabled(level, "nesko_worker"), expected)
          << label << ", level " << static_cast<int>(level);
    }
  }
}

}  // namespace
