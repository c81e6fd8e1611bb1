// The Prometheus text exposition format, version 0.0.4.
// Thread rule: pure functions; any thread.
#pragma once

#include <string>

#include "metrics/snapshot.h"

namespace nesko::metrics {

inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A sample value or bound: an integral value below 2^64 in magnitude as an
// integer ("0", "-3", "1700000000"), any other finite value in the shortest
// text that reads back the same ("0.5", "1e-09", "1.5e+300"), "+Inf", "-Inf",
// "NaN".
std::string format_value(double value);

// Every family in order: "# HELP name help" (help with \ and line breaks
// escaped), "# TYPE name counter|gauge|histogram", then its series:
// `name{l1="v1",l2="v2"} value` (no braces without labels); a histogram as
// name_bucket{..,le="<bound>"} with cumulative counts, le="+Inf" with the
// total, name_sum and name_count. A family without series renders its HELP
// and TYPE lines only. Label values are escaped (\, " and line breaks) and
// invalid UTF-8 in them and in help becomes U+FFFD; names are trusted. A
// histogram whose counts do not match its bounds reads missing counts as 0
// and counts every entry in its total. Ends with a line break unless empty.
std::string render(const Snapshot& snapshot);

}  // namespace nesko::metrics
