#include "json/utf8.h"

#include <cstdint>

namespace nesko::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Valid range of the second byte for a lead byte, per the well-formed byte
// sequences table of the Unicode standard; the third and fourth bytes are
// always 80..BF.
struct Lead {
  std::uint8_t length;  // 0: not a lead byte
  std::uint8_t lo;
  std::uint8_t hi;
};

constexpr Lead lead_of(std::uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// How many bytes from the start of `s` form a valid prefix of a sequence
// (lead included), and the length the complete sequence needs.
struct Scan {
  std::size_t valid;
  std::size_t needed;
};

Scan scan(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const Lead lead = lead_of(p[0]);
  if (lead.length <= 1) return {lead.length, 1};
  std::size_t i = 1;
  if (i < s.size() && p[i] >= lead.lo && p[i] <= lead.hi) {
    ++i;
    while (i < lead.length && i < s.size() && p[i] >= 0x80 && p[i] <= 0xBF) ++i;
  }
  return {i, lead.length};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s) {
  const Scan sc = scan(s);
  return sc.valid == sc.needed ? sc.valid : 0;
}

std::size_t utf8_invalid_length(std::string_view s) {
  const Scan sc = scan(s);
  return sc.valid == 0 ? 1 : sc.valid;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    const std::string_view rest = s.substr(i);
    if (const std::size_t n = utf8_sequence_length(rest); n != 0) {
      out.append(rest.substr(0, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += utf8_invalid_length(rest);
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that
  // the cut would split (at most three of them).
  std::size_t back = 0;
  while (end > 0 && back < 3 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  return s.substr(0, end);
}

std::string_view utf8_without_cut_tail(std::string_view s) {
  for (std::size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? s.substr(0, s.size() - back) : s;
  }
  return s;
}

}  // namespace nesko::json
