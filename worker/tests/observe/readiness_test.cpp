/*
 * Tests not_ready_reason and not_live_reason over a table of worker states.
 */
#include <gtest/gtest.h>

#include "observe/worker_probe.h"

namespace nesko::observe {
namespace {

TEST(Readiness, TableOfStates) {
  const health::Staleness wedged{health::Beat::fetch, 31'000};
  struct Case {
    const char* state;
    ReadinessInputs in;
    const char* ready_reason;  // nullptr: ready
    bool live;
  };
  // The first field false gives "starting", the second true gives "draining", and the third false
  // gives "redis unreachable". A staleness outranks Redis being down, and so does draining; only a
  // staleness makes the worker not live.
  const Case cases[] = {
      {"starting", {false, false, false, std::nullopt}, "starting: ", true},
      {"ready", {true, false, true, std::nullopt}, nullptr, true},
      {"redis down", {true, false, false, std::nullopt}, "redis unreachable", true},
      {"wedged", {true, false, true, wedged}, "not live: the fetch loop made no progress for 31000ms", false},
      {"wedged with redis down", {true, false, false, wedged}, "not live: the fetch loop", false},
      {"draining", {true, true, true, std::nullopt}, "draining", true},
      {"draining with redis down", {true, true, false, std::nullopt}, "draining", true},
  };
  for (const auto& c : cases) {
    const auto reason = not_ready_reason(c.in);
    if (c.ready_reason == nullptr) {
      EXPECT_FALSE(reason) << c.state << ": " << reason.value_or("");
    } else {
      ASSERT_TRUE(reason) << c.state;
      // Only the prefix is checked, so detail after it may change, but the reason must stay on one
      // line.
      EXPECT_TRUE(reason->starts_with(c.ready_reason)) << c.state << ": " << *reason;
      EXPECT_EQ(reason->find('\n'), std::string::npos) << "one line";
    }
    EXPECT_EQ(!not_live_reason(c.in.stale), c.live) << c.state;
  }
}

}  // namespace
}  // namespace nesko::observe
