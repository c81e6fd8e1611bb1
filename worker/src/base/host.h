// Facts about this host and process that log lines and consumer names carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nesko {

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// The node name of uname(2), decoded lossily; read once per process.
const std::string& node_name();

// The resident set size in whole megabytes from a /proc/{pid}/status text's
// "VmRSS:" line; 0 when it is missing or unreadable.
std::uint64_t rss_mb_from_status(std::string_view status_text);

// rss_mb_from_status of /proc/self/status, or of /proc/{pid}/status.
std::uint64_t rss_mb(std::optional<int> pid = std::nullopt);

}  // namespace nesko
