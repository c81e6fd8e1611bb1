// A process's metrics as plain values: what a worker process counts, what it
// reports to its supervisor (encode/decode, compact JSON), and how the
// supervisor combines the reports of its worker processes (merge, absorb).
//
// Names (family and label names) are our own: the model trusts them, decode()
// checks them. Label values are user text (queue and task names).
// Series are matched by their labels: the same pairs in the same order.
// Thread rule: plain values and pure functions; any thread, one owner per value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace nesko::metrics {

// Label name and value pairs, in the order they are rendered.
using Labels = std::vector<std::pair<std::string, std::string>>;

enum class Type : std::uint8_t { counter, gauge, histogram };

// How the supervisor combines its worker processes' samples of a family.
enum class Merge : std::uint8_t {
  sum,          // added up (counters, histograms, gauges such as in-flight)
  per_process,  // kept apart, each with a label pid="<pid>"
  latest,       // the same value read by every process: the last report's
};

// Compare with ==; a NaN value compares unequal, as doubles do.
struct Sample {
  Labels labels;
  double value = 0;
  friend bool operator==(const Sample&, const Sample&) = default;
};

struct Histogram {
  Labels labels;
  std::vector<double> bounds;  // upper bounds ("le"), ascending, finite
  // Per bucket, not cumulative: bounds.size() + 1, the last above every bound.
  std::vector<std::uint64_t> counts;
  double sum = 0;
  friend bool operator==(const Histogram&, const Histogram&) = default;
};

struct Family {
  std::string name;  // counters keep "_total" in the name
  std::string help;
  Type type = Type::gauge;
  Merge merge = Merge::sum;
  std::vector<Sample> samples;        // counter and gauge; ignored for a histogram
  std::vector<Histogram> histograms;  // histogram; ignored for a counter or gauge
  friend bool operator==(const Family&, const Family&) = default;
};

using Snapshot = std::vector<Family>;

// What decode() accepts, beyond JSON itself: larger reports are refused.
inline constexpr std::size_t kMaxReportBytes = 8 << 20;
inline constexpr std::size_t kMaxFamilies = 512;
inline constexpr std::size_t kMaxSeries = 65536;    // samples and histograms of all families
inline constexpr std::size_t kMaxLabels = 16;       // per series
inline constexpr std::size_t kMaxBounds = 64;       // per histogram
inline constexpr std::size_t kMaxNameBytes = 256;   // family and label names
inline constexpr std::size_t kMaxTextBytes = 4096;  // help and label values

// The compact JSON a worker process sends its supervisor: an array of
//   {"name":..,"help":..,"type":"counter|gauge|histogram","merge":"sum|per_process|latest",
//    "samples":[[["k","v",..],value],..]}                      (counter, gauge)
//    "histograms":[[["k","v",..],[bounds..],[counts..],sum],..]} (histogram)
// Values and sums are JSON numbers, or the strings "+Inf", "-Inf", "NaN".
// Invalid UTF-8 in a text is written as U+FFFD.
std::string encode(const Snapshot& snapshot);

// Reads encode()'s output. Hostile or truncated input gives an Error: bad
// JSON, a member or element of the wrong type or unknown, a missing member,
// an unknown type or merge, a name outside Prometheus's grammar (family
// [a-zA-Z_:][a-zA-Z0-9_:]*, label [a-zA-Z_][a-zA-Z0-9_]* not starting "__"),
// a label name twice in a series, two series of a family with equal labels,
// "le" in a histogram's labels, "pid" in a per_process family's, a family
// name twice, a non-finite or non-ascending bound, counts not one more than
// bounds, a count that is not an integer in [0, 2^64), or anything beyond
// the caps above.
Result<Snapshot> decode(std::string_view json);

// The supervisor's view of its worker processes. `reports`: each live worker
// process's latest snapshot with its pid; `retired`: what ended worker
// processes had counted (see absorb). Families come in the order first seen
// (reports in order, then `retired`), each present in any report or in
// `retired` included:
//  - Merge::sum: series with equal labels are added (a histogram's counts and
//    sum element-wise; one whose bounds differ from the first seen with its
//    labels is left out), plus the retired series of counter and histogram
//    families (never of gauges: a gone process has nothing in flight);
//  - Merge::per_process: every report's series, each with pid="<pid>" appended;
//  - Merge::latest: the series of the last report that has the family.
// A family whose type or merge differs from the first seen under its name is
// left out.
Snapshot merge(const std::vector<std::pair<int, Snapshot>>& reports, const Snapshot& retired);

// Adds an ended process's last report into `retired`: its counter and
// histogram families with Merge::sum only, so that the merged counters never
// go backwards when a worker process is replaced.
void absorb(Snapshot& retired, const Snapshot& last_report);

}  // namespace nesko::metrics
