// The standard process metrics, read from /proc: CPU time, memory, open
// descriptors and the start time.
// Thread rule: pure parsing plus plain file reads; any thread (never the
// async runtime's hot path: a scrape or a report reads it).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nesko::observe {

struct ProcessStats {
  double cpu_seconds = 0;
  double start_time_seconds = 0;  // since the Unix epoch
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  std::uint64_t open_fds = 0;
  std::uint64_t max_fds = 0;
};

// From the text of /proc/<pid>/stat, the clock ticks per second, the page
// size and the boot time (btime of /proc/stat): cpu, start, rss and vsize.
// No value when the text is not a stat line.
std::optional<ProcessStats> parse_proc_stat(std::string_view stat, std::uint64_t ticks_per_second,
                                            std::uint64_t page_size, std::uint64_t boot_time_s);

// This process's figures; fields that cannot be read stay 0.
ProcessStats read_process_stats();

}  // namespace nesko::observe
