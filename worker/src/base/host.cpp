#include "base/host.h"

#include <sys/utsname.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace nesko {

namespace {

// Length of the valid UTF-8 sequence starting at s[0], or 0 if invalid.
std::size_t valid_sequence(const unsigned char* s, std::size_t n) {
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  std::uint32_t cp = c & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = valid_sequence(s + i, text.size() - i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

const std::string& node_name() {
  static const std::string name = [] {
    struct utsname u;
    if (uname(&u) != 0) return std::string();
    return utf8_lossy(std::string_view(u.nodename, strnlen(u.nodename, sizeof(u.nodename))));
  }();
  return name;
}

std::uint64_t rss_mb_from_status(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.starts_with("VmRSS:")) continue;
    std::string_view v = line.substr(6);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    if (v.ends_with("kB")) v.remove_suffix(2);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    std::uint64_t kb = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), kb);
    if (ec != std::errc{} || p != v.data() + v.size()) return 0;
    return kb / 1024;
  }
  return 0;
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
