// Snapshots the metrics tests share.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "metrics/snapshot.h"

namespace nesko::metrics::testing {

// These helpers fill help with "help" and default merge to sum; counters and gauges carry samples
// and an empty histogram list, while histograms carry the reverse.
inline Family counter(std::string name, std::vector<Sample> samples, Merge merge = Merge::sum) {
  return {std::move(name), "help", Type::counter, merge, std::move(samples), {}};
}

inline Family gauge(std::string name, std::vector<Sample> samples, Merge merge = Merge::sum) {
  return {std::move(name), "help", Type::gauge, merge, std::move(samples), {}};
}

inline Family histogram(std::string name, std::vector<Histogram> histograms, Merge merge = Merge::sum) {
  return {std::move(name), "help", Type::histogram, merge, {}, std::move(histograms)};
}

// One of each kind, with the label values and help texts that need escaping;
// exposition_test.cpp holds its rendering.
inline Snapshot golden() {
  // Histogram counts are per bucket, one more than the bounds, with the last for +Inf. Label
  // values hold a quote, a backslash and a newline, and the help text holds a newline and a
  // backslash.
  return {
      {"nesko_tasks_total",
       "Tasks ended, by queue and outcome.",
       Type::counter,
       Merge::sum,
       {{{{"queue", "de\"fault"}, {"outcome", "ok"}}, 1700000000},
        {{{"queue", "a\\b\nc"}, {"outcome", "error"}}, 3}},
       {}},
      {"nesko_in_flight", "Tasks running now.", Type::gauge, Merge::sum, {{{}, 2}}, {}},
      {"nesko_task_seconds",
       "Task run time.\nBackslash \\ too.",
       Type::histogram,
       Merge::sum,
       {},
       {{{{"queue", "a"}}, {0.005, 0.5, 1}, {1, 2, 0, 4}, 7.25}, {{{"queue", "b"}}, {0.005, 0.5, 1}, {0, 0, 0, 0}, 0}}},
      {"nesko_retries_total", "Nothing counted yet.", Type::counter, Merge::sum, {}, {}},
  };
}

}  // namespace nesko::metrics::testing
