/*
 * Converts between doubles and JSON number texts. format_double lets std::to_chars choose the
 * shortest round-trip digits in scientific form, pulls out the digits and exponent, and lays them
 * out again in Python repr style. is_number_text checks the JSON grammar by hand. The number_to_*
 * readers rely on std::from_chars and reject any text it does not consume fully. number_to_double
 * falls back to sign and exponent arithmetic when from_chars reports the value out of range.
 */
#include "json/number.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/result.h"

namespace nesko::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Python's repr switches to exponent notation outside this window of
// decimal-point positions (value = 0.DIGITS x 10^point).
constexpr int kMinPlainPoint = -3;
// point is exponent + 1. For example, 0.0001 has exponent -4 and point -3, the lowest plain
// position, and 1e16 has point 17, the first position past the plain window.
constexpr int kMaxPlainPoint = 16;

}  // namespace

std::size_t format_double(double value, char (&buf)[kNumberBufferSize]) {
  // Shortest round-trip digits, as d.ddde[+-]x; then re-laid out.
  char sci[kNumberBufferSize];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  if (res.ec != std::errc{}) fatal("format_double: to_chars failed");
  const char* p = sci;
  const char* end = res.ptr;

  std::size_t n = 0;
  if (*p == '-') {
    buf[n++] = '-';
    ++p;
  }
  if (!is_digit(*p)) fatal("format_double: value is not finite");

  char digits[20];
  std::size_t ndigits = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[ndigits++] = *p;
    ++p;
  }
  int exponent = 0;
  // p sits at 'e', and a '+' is skipped because from_chars does not accept one; "1.5e+300" gives
  // digits 15 and exponent 300.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
  const int point = exponent + 1;

  auto put = [&](char c) { buf[n++] = c; };
  if (point < kMinPlainPoint || point > kMaxPlainPoint) {
    put(digits[0]);
    if (ndigits > 1) {
      put('.');
      for (std::size_t i = 1; i < ndigits; ++i) put(digits[i]);
    }
    put('e');
    put(exponent < 0 ? '-' : '+');
    const int mag = exponent < 0 ? -exponent : exponent;
    if (mag < 10) put('0');
    n = static_cast<std::size_t>(std::to_chars(buf + n, buf + kNumberBufferSize, mag).ptr - buf);
  } else if (point <= 0) {
    put('0');
    put('.');
    // Counting point up to 0 writes the leading zeros: point -3 gives "0." plus three zeros, so
    // digits "1" become "0.0001".
    for (int i = point; i < 0; ++i) put('0');
    for (std::size_t i = 0; i < ndigits; ++i) put(digits[i]);
  } else {
    const auto upoint = static_cast<std::size_t>(point);
    // Positions past the last digit become zeros before the point, and ".0" follows when no digits
    // remain. For example, "1e+15" gives "1000000000000000.0" and "1.2345e+02" gives "123.45".
    for (std::size_t i = 0; i < upoint; ++i) put(i < ndigits ? digits[i] : '0');
    put('.');
    if (upoint >= ndigits) {
      put('0');
    } else {
      for (std::size_t i = upoint; i < ndigits; ++i) put(digits[i]);
    }
  }
  return n;
}

bool is_number_text(std::string_view t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i >= n) return false;
  // A leading 0 may not be followed by more digits: "01" stops here and then fails the final i ==
  // n test.
  if (t[i] == '0') {
    ++i;
  } else if (is_digit(t[i])) {
    while (i < n && is_digit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (i >= n || !is_digit(t[i])) return false;
    while (i < n && is_digit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= n || !is_digit(t[i])) return false;
    while (i < n && is_digit(t[i])) ++i;
  }
  return i == n;
}

std::optional<std::uint64_t> number_to_u64(std::string_view t) {
  // from_chars rejects a minus sign for unsigned types, so "-0" is handled first; any other minus,
  // fraction, exponent or overflow yields nothing.
  if (t == "-0") return 0;
  std::uint64_t v = 0;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (res.ec != std::errc{} || res.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> number_to_i64(std::string_view t) {
  std::int64_t v = 0;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (res.ec != std::errc{} || res.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

double number_to_double(std::string_view t) {
  double v = 0;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (res.ec == std::errc{}) return v;
  if (res.ec != std::errc::result_out_of_range) fatal("number_to_double: not a number text");

  // Out of range: decide between overflow and underflow from the decimal
  // exponent of the first significant digit.
  const bool negative = !t.empty() && t.front() == '-';
  std::string_view s = negative ? t.substr(1) : t;
  const std::size_t e = s.find_first_of("eE");
  long long exp10 = 0;
  if (e != std::string_view::npos) {
    std::string_view es = s.substr(e + 1);
    const bool eneg = !es.empty() && es.front() == '-';
    if (!es.empty() && (es.front() == '-' || es.front() == '+')) es.remove_prefix(1);
    for (char c : es) {
      exp10 = exp10 * 10 + (c - '0');
      if (exp10 > 1'000'000'000) break;  // far beyond either end of the range
    }
    if (eneg) exp10 = -exp10;
    s = s.substr(0, e);
  }
  const std::size_t dot = s.find('.');
  const std::string_view int_part = s.substr(0, dot);
  long long point = 0;  // value = 0.DIGITS x 10^(point + exp10)
  if (int_part != "0") {
    point = static_cast<long long>(int_part.size());
  } else if (dot != std::string_view::npos) {
    const std::string_view frac = s.substr(dot + 1);
    const std::size_t first = frac.find_first_not_of('0');
    point = -static_cast<long long>(first == std::string_view::npos ? 0 : first);
  }
  // For example, "1e400" has point 1 and exp10 400, sum 401, giving infinity, while "0.001e-400"
  // has point -2, sum -402, giving zero.
  const double magnitude = point + exp10 > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

}  // namespace nesko::json
