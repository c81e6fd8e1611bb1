// encode() and decode(): the report a worker process sends its supervisor.

#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <set>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "json/number.h"
#include "json/sax.h"
#include "json/utf8.h"
#include "json/write.h"
#include "metrics/snapshot.h"

namespace nesko::metrics {
namespace {

// These three texts stand in for non-finite doubles. write_value puts them out, and special_value
// accepts only these exact strings where a value or sum is expected, so encode and decode must
// agree on them.
constexpr std::string_view kPositiveInf = "+Inf";
constexpr std::string_view kNegativeInf = "-Inf";
constexpr std::string_view kNaN = "NaN";

// Returns "?" only for a value outside the three enumerators, which the Reader never stores.
std::string_view type_text(Type t) {
  switch (t) {
    case Type::counter: return "counter";
    case Type::gauge: return "gauge";
    case Type::histogram: return "histogram";
  }
  return "?";
}

std::string_view merge_text(Merge m) {
  switch (m) {
    case Merge::sum: return "sum";
    case Merge::per_process: return "per_process";
    case Merge::latest: return "latest";
  }
  return "?";
}

// JSON has no literal for NaN or the infinities, so they travel as strings. For example, -1.0/0 is
// written as "-Inf", and special_value reads it back as -HUGE_VAL.
void write_value(json::Writer& w, double v) {
  if (std::isnan(v)) {
    w.string(kNaN);
  } else if (std::isinf(v)) {
    w.string(v > 0 ? kPositiveInf : kNegativeInf);
  } else {
    w.f64(v);
  }
}

// Labels are flattened into one array of alternating names and values. For example,
// {{"q","a"},{"w","b"}} becomes ["q","a","w","b"], and the Reader pairs them up again by the
// parity of each element's index.
void write_labels(json::Writer& w, const Labels& labels) {
  w.begin_array();
  for (const auto& [name, value] : labels) {
    w.string(name);
    w.string(value);
  }
  w.end_array();
}

// The underscore counts as a letter here, so both name checks accept a leading "_".
bool is_alpha_(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Examples: "http_requests_total" and ":x" pass, while "9a" and "a-b" fail.
bool valid_metric_name(std::string_view s) {
  if (s.empty() || !(is_alpha_(s[0]) || s[0] == ':')) return false;
  for (char c : s) {
    if (!is_alpha_(c) && !is_digit(c) && c != ':') return false;
  }
  return true;
}

// Names starting "__" are Prometheus's own.
bool valid_label_name(std::string_view s) {
  // Unlike a metric name, a label name may not contain ':'. For example, "_x" passes, while "__x"
  // and "x:y" fail.
  if (s.empty() || !is_alpha_(s[0]) || s.starts_with("__")) return false;
  for (char c : s) {
    if (!is_alpha_(c) && !is_digit(c)) return false;
  }
  return true;
}

// What a series' labels may not be, in a family of this kind; empty if fine.
std::string check_labels(const Labels& labels, const Family& f) {
  // Each name is compared with every earlier name in the same series. A repeated name is reported
  // before the histogram and per_process rules are checked for it.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string& name = labels[i].first;
    if (!valid_label_name(name)) return fmt::format("invalid label name \"{}\"", name);
    for (std::size_t j = 0; j < i; ++j) {
      if (labels[j].first == name) return fmt::format("label \"{}\" twice", name);
    }
    // The renderer adds "le" to buckets and the merge adds "pid".
    if (f.type == Type::histogram && name == "le") return "label \"le\" in a histogram";
    if (f.merge == Merge::per_process && name == "pid") return "label \"pid\" in a per_process family";
  }
  return {};
}

// Orders series by their whole label vector, compared pair by pair. Two series therefore collide
// only with the same pairs in the same order. The set stores pointers into the family, which stay
// valid while check_family runs.
struct LabelsLess {
  bool operator()(const Labels* a, const Labels* b) const { return *a < *b; }
};

// Runs once per family, after its object closes. Returns the first problem found as text, or an
// empty string when there is none.
std::string check_family(const Family& f) {
  if (!valid_metric_name(f.name)) return "invalid family name";
  // A histogram family may not carry samples, and a counter or gauge may not carry histograms. For
  // example, a gauge holding one histogram gives "histograms in a gauge family".
  if (f.type == Type::histogram ? !f.samples.empty() : !f.histograms.empty()) {
    return fmt::format("{} in a {} family", f.type == Type::histogram ? "samples" : "histograms",
                       type_text(f.type));
  }
  // A scraper refuses a page with a series twice.
  std::set<const Labels*, LabelsLess> seen;
  // Label names are validated before the duplicate check, so a series that both repeats and has a
  // bad name reports the bad name.
  auto check = [&](const Labels& labels) {
    if (std::string e = check_labels(labels, f); !e.empty()) return e;
    if (!seen.insert(&labels).second) return std::string("series with the same labels twice");
    return std::string();
  };
  for (const Sample& s : f.samples) {
    if (std::string e = check(s.labels); !e.empty()) return e;
  }
  for (const Histogram& h : f.histograms) {
    if (std::string e = check(h.labels); !e.empty()) return e;
  }
  return {};
}

// Reads the report as it is parsed, so that nothing outside its shape is
// ever built and the caps hold while reading: nesting ends at five levels,
// and memory stays within the caps whatever the input.
class Reader {
 public:
  // Null and booleans have no place in a report, so the first one refuses the input. Every handler
  // returns false to refuse, after fail has recorded why.
  bool on_null() { return fail("unexpected null"); }
  bool on_bool(bool) { return fail("unexpected boolean"); }
  bool on_number(std::string_view t);
  bool on_string(std::string_view s);
  bool on_key(std::string_view k);
  bool on_start_object();
  bool on_end_object(std::size_t members);
  bool on_start_array();
  bool on_end_array(std::size_t elements);
  std::string_view stop_reason() const { return reason_; }

  // Moves out the families built so far; decode calls it once, after a successful parse.
  Snapshot take() { return std::move(out_); }

 private:
  // Says what the innermost open container is: the report array, a family object, a family's
  // samples or histograms array, one series, or that series' labels, bounds or counts. The deepest
  // path is top, family, histograms, histogram, labels.
  enum class Frame : std::uint8_t {
    top, family, samples, sample, histograms, histogram, labels, bounds, counts
  };
  // Each member gets its own bit, so seen_ can record every key of a family and a repeated key
  // shows up with one AND.
  enum Member : unsigned {
    kName = 1, kHelp = 2, kType = 4, kMerge = 8, kSamples = 16, kHistograms = 32
  };
  // "samples" and "histograms" are optional; a family with neither has no series.
  static constexpr unsigned kRequired = kName | kHelp | kType | kMerge;

  struct Level {
    Frame frame;
    // next_element hands this out as the index of the element that is starting. The positional
    // checks, such as labels first and value second, compare against it.
    std::size_t elements = 0;  // started so far, in an array
  };

  // Keeps only the first reason and always returns false, so a handler can simply return
  // fail(...).
  bool fail(std::string reason) {
    if (reason_.empty()) reason_ = std::move(reason);
    return false;
  }
  // Index of the element starting now in the innermost array.
  std::size_t next_element() { return stack_.back().elements++; }
  // Returns false on an empty stack, that is, before the report's array has opened.
  bool in(Frame f) const { return !stack_.empty() && stack_.back().frame == f; }
  // The family being read is always the last one, because on_start_object appends it before
  // descending.
  Family& family() { return out_.back(); }
  Labels& labels();
  bool special_value(std::string_view s, double& into);
  bool new_series();

  Snapshot out_;
  std::vector<Level> stack_;
  // Both seen_ and member_ are reset in on_start_object for each new family.
  unsigned seen_ = 0;     // members of the current family
  unsigned member_ = 0;   // the member whose value comes next
  // Counts the series of every family together, against kMaxSeries.
  std::size_t series_ = 0;
  // Holds the names of completed families, so a repeated name is refused.
  std::unordered_set<std::string> names_;
  std::string reason_;
};

// Called only inside a labels frame. The level below it is the sample or histogram it belongs to,
// and that series was appended when its array opened, so back() is the right one.
Labels& Reader::labels() {
  return stack_[stack_.size() - 2].frame == Frame::sample ? family().samples.back().labels
                                                         : family().histograms.back().labels;
}

bool Reader::new_series() {
  // The count is checked before the series is appended, so at most kMaxSeries series are ever
  // built; the 65537th is refused.
  if (++series_ > kMaxSeries) return fail(fmt::format("more than {} series", kMaxSeries));
  return true;
}

// Objects are legal only directly inside the top array. The cap is checked before emplace_back, so
// no more than kMaxFamilies families are ever allocated.
bool Reader::on_start_object() {
  if (!in(Frame::top)) return fail("unexpected object");
  next_element();
  if (out_.size() == kMaxFamilies) return fail(fmt::format("more than {} families", kMaxFamilies));
  out_.emplace_back();
  stack_.push_back({Frame::family});
  seen_ = 0;
  member_ = 0;
  return true;
}

// Keys arrive only inside a family object. member_ tells the next value handler which field it
// fills. An unknown key is quoted only up to a 64-byte prefix.
bool Reader::on_key(std::string_view k) {
  // Only families are objects.
  if (k == "name") member_ = kName;
  else if (k == "help") member_ = kHelp;
  else if (k == "type") member_ = kType;
  else if (k == "merge") member_ = kMerge;
  else if (k == "samples") member_ = kSamples;
  else if (k == "histograms") member_ = kHistograms;
  else return fail(fmt::format("unknown member \"{}\"", json::utf8_prefix(k, 64)));
  // For example, after "name" and "help", seen_ is 3; a second "help" gives 3 & 2, which is not
  // zero, so it is refused.
  if (seen_ & member_) return fail(fmt::format("member \"{}\" twice", k));
  seen_ |= member_;
  return true;
}

bool Reader::on_end_object(std::size_t) {
  stack_.pop_back();
  // A family with name, help and type but no merge has seen_ = 7, and 7 & 15 is 7 rather than 15,
  // so it fails.
  if ((seen_ & kRequired) != kRequired) return fail("a family needs name, help, type and merge");
  const Family& f = family();
  if (std::string e = check_family(f); !e.empty()) {
    return fail(fmt::format("family \"{}\": {}", f.name, e));
  }
  // A name is recorded only after check_family has passed.
  if (!names_.insert(f.name).second) return fail(fmt::format("family \"{}\" twice", f.name));
  return true;
}

bool Reader::on_start_array() {
  // The first array always opens the report. Any array nested directly in top, or inside labels,
  // bounds or counts, reaches the default case and fails.
  if (stack_.empty()) {
    stack_.push_back({Frame::top});
    return true;
  }
  Frame next;
  switch (stack_.back().frame) {
    case Frame::family:
      // member_ still holds the key just read, so "samples":[ opens the samples frame, while
      // "name":[ is refused.
      if (member_ == kSamples) {
        next = Frame::samples;
      } else if (member_ == kHistograms) {
        next = Frame::histograms;
      } else {
        return fail("unexpected array");
      }
      break;
    case Frame::samples:
      next_element();
      if (!new_series()) return false;
      family().samples.emplace_back();
      next = Frame::sample;
      break;
    case Frame::histograms:
      next_element();
      if (!new_series()) return false;
      family().histograms.emplace_back();
      next = Frame::histogram;
      break;
    case Frame::sample:
      // A sample's only array is its labels, at index 0. Its value at index 1 arrives as a number
      // or a string.
      if (next_element() != 0) return fail("a sample is [labels, value]");
      next = Frame::labels;
      break;
    case Frame::histogram:
      // A histogram's arrays sit at positions 0 (labels), 1 (bounds) and 2 (counts). The scalar
      // sum at 3 goes through on_number or on_string.
      switch (next_element()) {
        case 0: next = Frame::labels; break;
        case 1: next = Frame::bounds; break;
        case 2: next = Frame::counts; break;
        default: return fail("a histogram is [labels, bounds, counts, sum]");
      }
      break;
    default: return fail("unexpected array");
  }
  stack_.push_back({next});
  return true;
}

// Lengths are checked only on close, once the parser reports the element count. For example,
// bounds [1,5] need exactly 3 counts, and a labels array ["a"] is odd and fails.
bool Reader::on_end_array(std::size_t elements) {
  const Frame frame = stack_.back().frame;
  stack_.pop_back();
  switch (frame) {
    case Frame::sample:
      if (elements != 2) return fail("a sample is [labels, value]");
      break;
    case Frame::histogram: {
      if (elements != 4) return fail("a histogram is [labels, bounds, counts, sum]");
      const Histogram& h = family().histograms.back();
      if (h.counts.size() != h.bounds.size() + 1) {
        return fail(fmt::format("a histogram has {} counts for {} bounds", h.counts.size(), h.bounds.size()));
      }
      break;
    }
    case Frame::labels:
      if (elements % 2 != 0) return fail("labels are name, value pairs");
      break;
    default: break;
  }
  return true;
}

bool Reader::on_string(std::string_view s) {
  // A string or number before any array means the document is not a report.
  if (stack_.empty()) return fail("a report is an array of families");
  switch (stack_.back().frame) {
    case Frame::family: {
      Family& f = family();
      switch (member_) {
        case kName:
          // Every size cap is checked before copying, so no oversized text is ever stored.
          if (s.size() > kMaxNameBytes) return fail("family name too long");
          f.name = s;
          return true;
        case kHelp:
          if (s.size() > kMaxTextBytes) return fail("help too long");
          f.help = s;
          return true;
        case kType:
          if (s == "counter") f.type = Type::counter;
          else if (s == "gauge") f.type = Type::gauge;
          else if (s == "histogram") f.type = Type::histogram;
          else return fail("unknown type");
          return true;
        case kMerge:
          if (s == "sum") f.merge = Merge::sum;
          else if (s == "per_process") f.merge = Merge::per_process;
          else if (s == "latest") f.merge = Merge::latest;
          else return fail("unknown merge");
          return true;
        default: return fail("unexpected string");
      }
    }
    case Frame::labels: {
      // An even index is a name and an odd index is its value, which fills the pair just added.
      // Capping on names keeps each series at kMaxLabels pairs or fewer.
      const std::size_t i = next_element();
      Labels& l = labels();
      if (i % 2 == 0) {
        if (l.size() == kMaxLabels) return fail(fmt::format("more than {} labels", kMaxLabels));
        if (s.size() > kMaxNameBytes) return fail("label name too long");
        l.emplace_back(std::string(s), std::string());
      } else {
        if (s.size() > kMaxTextBytes) return fail("label value too long");
        l.back().second = s;
      }
      return true;
    }
    case Frame::sample:
      // Index 1 of a sample must be its value; a string there must be one of the three special
      // texts.
      if (next_element() != 1) return fail("a sample is [labels, value]");
      return special_value(s, family().samples.back().value);
    case Frame::histogram:
      if (next_element() != 3) return fail("a histogram is [labels, bounds, counts, sum]");
      return special_value(s, family().histograms.back().sum);
    default: return fail("unexpected string");
  }
}

// The values JSON has no number for.
bool Reader::special_value(std::string_view s, double& into) {
  // The match is exact: "inf" or "+inf" is refused.
  if (s == kPositiveInf) {
    into = HUGE_VAL;
  } else if (s == kNegativeInf) {
    into = -HUGE_VAL;
  } else if (s == kNaN) {
    into = std::nan("");
  } else {
    return fail("a value is a number, \"+Inf\", \"-Inf\" or \"NaN\"");
  }
  return true;
}

bool Reader::on_number(std::string_view t) {
  if (stack_.empty()) return fail("a report is an array of families");
  // Counts are read again from the text through number_to_u64, because a double cannot hold every
  // integer above 2^53.
  const double d = json::number_to_double(t);
  switch (stack_.back().frame) {
    case Frame::sample:
      if (next_element() != 1) return fail("a sample is [labels, value]");
      family().samples.back().value = d;
      return true;
    case Frame::histogram:
      if (next_element() != 3) return fail("a histogram is [labels, bounds, counts, sum]");
      family().histograms.back().sum = d;
      return true;
    case Frame::bounds: {
      next_element();
      std::vector<double>& b = family().histograms.back().bounds;
      if (b.size() == kMaxBounds) return fail(fmt::format("more than {} bounds", kMaxBounds));
      // Bounds must be finite and strictly ascending: [1,1] and [2,1] both fail.
      if (!std::isfinite(d)) return fail("a bound is not finite");
      if (!b.empty() && !(b.back() < d)) return fail("bounds are not ascending");
      b.push_back(d);
      return true;
    }
    case Frame::counts: {
      next_element();
      std::vector<std::uint64_t>& c = family().histograms.back().counts;
      // The counts cap is kMaxBounds + 1, that is 65, matching the rule that counts are one more
      // than bounds.
      if (c.size() == kMaxBounds + 1) return fail(fmt::format("more than {} counts", kMaxBounds + 1));
      const auto n = json::number_to_u64(t);
      if (!n) return fail("a count is not an integer in [0, 2^64)");
      c.push_back(*n);
      return true;
    }
    default: return fail("unexpected number");
  }
}

}  // namespace

// Nothing is checked here: encode writes whatever the snapshot holds, so a bad name surfaces only
// when decode reads it. The family's type picks which of its two vectors is written.
std::string encode(const Snapshot& snapshot) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const Family& f : snapshot) {
    w.begin_object();
    w.key("name");
    w.string(f.name);
    w.key("help");
    w.string(f.help);
    w.key("type");
    w.string(type_text(f.type));
    w.key("merge");
    w.string(merge_text(f.merge));
    if (f.type == Type::histogram) {
      w.key("histograms");
      w.begin_array();
      for (const Histogram& h : f.histograms) {
        w.begin_array();
        write_labels(w, h.labels);
        w.begin_array();
        for (double b : h.bounds) write_value(w, b);
        w.end_array();
        w.begin_array();
        for (std::uint64_t c : h.counts) w.u64(c);
        w.end_array();
        write_value(w, h.sum);
        w.end_array();
      }
      w.end_array();
    } else {
      w.key("samples");
      w.begin_array();
      for (const Sample& s : f.samples) {
        w.begin_array();
        write_labels(w, s.labels);
        write_value(w, s.value);
        w.end_array();
      }
      w.end_array();
    }
    w.end_object();
  }
  w.end_array();
  return out;
}

Result<Snapshot> decode(std::string_view json) {
  // The size is checked first, so input over kMaxReportBytes (8 << 20 bytes) never reaches the
  // parser.
  if (json.size() > kMaxReportBytes) {
    return Error(fmt::format("metrics report: {} bytes, more than {}", json.size(), kMaxReportBytes));
  }
  try {
    Reader reader;
    if (Status st = json::parse_events(json, reader); !st) return st.error().wrap("metrics report");
    return reader.take();
  } catch (const std::exception& e) {
    // Allocation failure, within the caps.
    return Error(fmt::format("metrics report: {}", e.what()));
  }
}

}  // namespace nesko::metrics
