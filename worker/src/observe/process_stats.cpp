/*
 * Gathers this process's figures from /proc and the resource limits. read_process_stats hands the
 * text of /proc/self/stat, the clock tick rate, the page size and the boot time to
 * parse_proc_stat, then counts descriptors and adds the descriptor limit. Each reader falls back
 * to zero on failure, so one unreadable source leaves only its own fields 0.
 */
#include "observe/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace nesko::observe {

namespace {

// Accepts only a non-empty run of decimal digits spanning the whole field; a sign, a trailing
// character or a value past 64 bits gives no value.
std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string read_file(const char* path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Scans word by word for the btime key and returns the number after it; 0 when the key is absent,
// which makes start times count from boot.
std::uint64_t boot_time_s() {
  std::istringstream in(read_file("/proc/stat"));
  std::string word;
  while (in >> word) {
    if (word == "btime") {
      std::uint64_t v = 0;
      in >> v;
      return v;
    }
  }
  return 0;
}

std::uint64_t count_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::uint64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // The leading-dot test skips "." and "..": with four descriptors open, the listing also shows
    // the one opendir holds, five entries, and 4 is returned.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;  // the directory's own descriptor
}

}  // namespace

std::optional<ProcessStats> parse_proc_stat(std::string_view stat, std::uint64_t ticks_per_second,
                                            std::uint64_t page_size, std::uint64_t boot_time_s) {
  // The command name may hold spaces and parentheses: fields start after
  // the last ')'.
  const std::size_t close = stat.rfind(')');
  // A zero tick rate would divide by zero below, so it is treated as no stat line.
  if (close == std::string_view::npos || ticks_per_second == 0) return std::nullopt;
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    const std::size_t end = rest.find_first_of(" \n");
    if (!rest.empty()) fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // utime 14, stime 15, starttime 22, vsize 23, rss 24 (1-based, man proc).
  if (fields.size() < 22) return std::nullopt;
  // Field n sits at index n - 3, and the size check keeps index 21 (rss) in range. With utime 150
  // and stime 50 at 100 ticks per second, cpu_seconds is 2.0. Rss counts pages, so 1000 pages of
  // 4096 bytes are 4096000 bytes.
  auto utime = number(fields[14 - 3]);
  auto stime = number(fields[15 - 3]);
  auto start = number(fields[22 - 3]);
  auto vsize = number(fields[23 - 3]);
  auto rss = number(fields[24 - 3]);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  ProcessStats out;
  const auto tps = static_cast<double>(ticks_per_second);
  out.cpu_seconds = static_cast<double>(*utime + *stime) / tps;
  out.start_time_seconds = static_cast<double>(boot_time_s) + static_cast<double>(*start) / tps;
  out.virtual_bytes = *vsize;
  out.resident_bytes = *rss * page_size;
  return out;
}

ProcessStats read_process_stats() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  ProcessStats out = parse_proc_stat(read_file("/proc/self/stat"), ticks > 0 ? static_cast<std::uint64_t>(ticks) : 0,
                                     page > 0 ? static_cast<std::uint64_t>(page) : 0, boot_time_s())
                         .value_or(ProcessStats{});
  out.open_fds = count_fds();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) out.max_fds = limit.rlim_cur;
  return out;
}

}  // namespace nesko::observe
