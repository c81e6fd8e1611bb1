/*
 * Reads process facts from Linux /proc files: resident memory from a status file's VmRSS line, and
 * the state letter from a stat file. rss_mb reads a whole status file and hands its text to
 * rss_mb_from_status, which parses without touching files. proc_state reads into a fixed stack
 * buffer instead.
 */
#include "base/host.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace nesko {

std::uint64_t rss_mb_from_status(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    // Only the first VmRSS line counts: the loop returns on it whether or not it parses.
    if (!line.starts_with("VmRSS:")) continue;
    std::string_view v = line.substr(6);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    if (v.ends_with("kB")) v.remove_suffix(2);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    std::uint64_t kb = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), kb);
    if (ec != std::errc{} || p != v.data() + v.size()) return 0;
    // Whole megabytes, rounded down: "VmRSS:\t  204800 kB" gives 200, and 1000 kB gives 0.
    return kb / 1024;
  }
  return 0;
}

std::optional<char> proc_state(const char* stat_path) {
  const int fd = ::open(stat_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  // One byte is kept back for the terminator written below, so a longer file is cut at 511 bytes.
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // "pid (comm) S ...": the state follows the last ')', as comm may hold one.
  const char* close_paren = std::strrchr(buf, ')');
  if (close_paren == nullptr || close_paren[1] != ' ' || close_paren[2] == '\0') return std::nullopt;
  return close_paren[2];
}

std::uint64_t rss_mb(std::optional<int> pid) {
  std::string path = pid ? "/proc/" + std::to_string(*pid) + "/status" : "/proc/self/status";
  std::ifstream in(path);
  if (!in) return 0;
  std::stringstream ss;
  ss << in.rdbuf();
  return rss_mb_from_status(ss.str());
}

}  // namespace nesko
