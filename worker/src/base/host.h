// Facts about this host and process that log lines and consumer names carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nesko {

// The resident set size in whole megabytes from a /proc/{pid}/status text's
// "VmRSS:" line; 0 when it is missing or unreadable.
std::uint64_t rss_mb_from_status(std::string_view status_text);

// rss_mb_from_status of /proc/self/status, or of /proc/{pid}/status.
std::uint64_t rss_mb(std::optional<int> pid = std::nullopt);

}  // namespace nesko
