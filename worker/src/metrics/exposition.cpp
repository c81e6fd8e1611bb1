/*
 * Turns a Snapshot into a Prometheus text page. render walks the families in order, writing HELP
 * and TYPE lines and then one line per sample, or for a histogram its cumulative bucket, sum and
 * count lines. Every series line goes through append_line and append_labels. Help and label values
 * pass through append_escaped, which first repairs invalid UTF-8.
 */
#include "metrics/exposition.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "json/number.h"
#include "json/utf8.h"
#include "metrics/saturate.h"

namespace nesko::metrics {
namespace {

// A scraper rejects the whole page over one invalid UTF-8 byte, and label
// values are user text.
void append_escaped(std::string& out, std::string_view text, bool quotes) {
  // repaired is filled only when needed, and text may then point into it, so it must outlive the
  // loop. Help passes quotes as false, which keeps '"' unescaped.
  std::string repaired;
  if (!json::is_valid_utf8(text)) {
    repaired = json::to_valid_utf8(text);
    text = repaired;
  }
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (quotes) out += '\\';
        out += c;
        break;
      default: out += c;
    }
  }
}

// An empty le means no le label. For example, no labels with le "0.5" gives {le="0.5"}, while no
// labels and no le gives no braces at all.
void append_labels(std::string& out, const Labels& labels, std::string_view le = {}) {
  if (labels.empty() && le.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) out += ',';
    first = false;
    out += name;
    out += "=\"";
    append_escaped(out, value, true);
    out += '"';
  }
  if (!le.empty()) {
    if (!first) out += ',';
    out += "le=\"";
    out += le;
    out += '"';
  }
  out += '}';
}

void append_line(std::string& out, std::string_view name, std::string_view suffix, const Labels& labels,
                 std::string_view value, std::string_view le = {}) {
  out += name;
  out += suffix;
  append_labels(out, labels, le);
  out += ' ';
  out += value;
  out += '\n';
}

std::string_view type_name(Type type) {
  switch (type) {
    case Type::counter: return "counter";
    case Type::gauge: return "gauge";
    case Type::histogram: return "histogram";
  }
  return "untyped";
}

void append_histogram(std::string& out, const std::string& name, const Histogram& h) {
  // Counts are stored per bucket, and a running sum makes them cumulative. For example, bounds
  // [1,5] with counts [2,3,1] give le="1" 2, le="5" 5 and +Inf 6. Saturating addition stops at the
  // maximum rather than wrapping.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < h.bounds.size(); ++i) {
    if (i < h.counts.size()) cumulative = saturating_add(cumulative, h.counts[i]);
    append_line(out, name, "_bucket", h.labels, std::to_string(cumulative), format_value(h.bounds[i]));
  }
  std::uint64_t total = 0;
  for (std::uint64_t c : h.counts) total = saturating_add(total, c);
  const std::string count = std::to_string(total);
  append_line(out, name, "_bucket", h.labels, count, "+Inf");
  append_line(out, name, "_sum", h.labels, format_value(h.sum));
  append_line(out, name, "_count", h.labels, count);
}

}  // namespace

std::string format_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == 0) return "0";  // -0 too
  // Integral values below 2^64 print in fixed notation with no decimals, so 1e15 becomes
  // "1000000000000000" rather than "1e+15". At most 20 digits and a sign fit in the 32-byte
  // buffer.
  if (std::trunc(value) == value && std::fabs(value) < 0x1p64) {
    // Exact digits: a large counter reads as the integer it is.
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 0);
    return std::string(buf, res.ptr);
  }
  char buf[json::kNumberBufferSize];
  return std::string(buf, json::format_double(value, buf));
}

std::string render(const Snapshot& snapshot) {
  std::string out;
  for (const Family& f : snapshot) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    append_escaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += type_name(f.type);
    out += '\n';
    if (f.type == Type::histogram) {
      for (const Histogram& h : f.histograms) append_histogram(out, f.name, h);
    } else {
      for (const Sample& s : f.samples) append_line(out, f.name, "", s.labels, format_value(s.value));
    }
  }
  return out;
}

}  // namespace nesko::metrics
