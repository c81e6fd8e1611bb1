// Facts about this host and process that log lines and consumer names carry.
// Thread rule: reads of this host and process; any thread.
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

// The state letter ('R', 'S', 'Z', ...) of a /proc/.../stat file; nothing
// when it cannot be read. No allocation: the sync pool's monitor calls it
// every tick.
std::optional<char> proc_state(const char* stat_path);

}  // namespace nesko
