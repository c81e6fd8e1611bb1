// Fuzz target: the JSON value model, parser and writer (json::parse,
// json::to_string, the number helpers and the UTF-8 repair).
//
// The input is JSON text. Properties, for every input that parses to v:
// - Round trip: parse(to_string(v)) succeeds and equals v, and writing that
//   again gives the same text. Arguments and results cross the worker this
//   way (stream entry -> value -> result record); a value that did not come
//   back equal would hand a task different data than its client sent.
// - Exact numbers: every number in v is, character for character, a number
//   token of the input (numbers are kept as text: "1.50", "1e3" and 30-digit
//   integers survive); with no object in the input (objects reorder and drop
//   duplicate keys) the numbers are the input's tokens in order.
// - Number helpers: each number text is a JSON number; an integer read as
//   u64 or i64 prints back as the same text ("-0" aside); the nearest double,
//   when finite, writes with format_double as a text that reads back as the
//   same double, bit for bit.
// And for every input, as raw bytes: written as a JSON string it parses
// back as the input with ill-formed UTF-8 replaced by U+FFFD, and that repair
// is valid UTF-8 and leaves valid text alone.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "json/number.h"
#include "json/parse.h"
#include "json/utf8.h"
#include "json/value.h"
#include "json/write.h"

namespace {

namespace json = nesko::json;
using nesko::fuzz::printable;

// The number tokens of a valid JSON text, in order: whatever starts with '-'
// or a digit outside a string.
std::vector<std::string> number_tokens(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t end = text.find_first_not_of("+-0123456789.eE", i);
      out.emplace_back(text.substr(i, end == std::string_view::npos ? end : end - i));
      i = end == std::string_view::npos ? text.size() : end;
    } else {
      ++i;
    }
  }
  return out;
}

void collect_numbers(const json::Value& v, std::vector<std::string>& out) {
  if (const std::string* n = v.if_number()) {
    out.push_back(*n);
  } else if (const json::Array* a = v.if_array()) {
    for (const json::Value& e : *a) collect_numbers(e, out);
  } else if (const json::Object* o = v.if_object()) {
    for (const auto& [k, e] : *o) collect_numbers(e, out);
  }
}

void check_number(const std::string& t) {
  FUZZ_CHECK(json::is_number_text(t), printable(t));
  if (const auto u = json::number_to_u64(t)) {
    FUZZ_CHECK(std::to_string(*u) == t || (t == "-0" && *u == 0), printable(t) + " read as " + std::to_string(*u));
  }
  if (const auto i = json::number_to_i64(t)) {
    FUZZ_CHECK(std::to_string(*i) == t || (t == "-0" && *i == 0), printable(t) + " read as " + std::to_string(*i));
  }
  const double d = json::number_to_double(t);
  if (std::isfinite(d)) {
    char buf[json::kNumberBufferSize];
    const std::string shortest(buf, json::format_double(d, buf));
    FUZZ_CHECK(json::is_number_text(shortest), printable(t) + " formats as " + printable(shortest));
    const double back = json::number_to_double(shortest);
    FUZZ_CHECK(std::bit_cast<std::uint64_t>(back) == std::bit_cast<std::uint64_t>(d),
               printable(t) + " formats as " + shortest + ", which reads as another double");
  }
}

void check_raw_string(std::string_view raw) {
  const std::string repaired = json::to_valid_utf8(raw);
  FUZZ_CHECK(json::is_valid_utf8(repaired), printable(raw) + " repaired as " + printable(repaired));
  FUZZ_CHECK(!json::is_valid_utf8(raw) || repaired == raw, printable(raw) + " repaired as " + printable(repaired));
  FUZZ_CHECK(json::to_valid_utf8(repaired) == repaired, printable(repaired));

  const std::string written = json::to_string(json::Value::string(std::string(raw)));
  nesko::Result<json::Value> back = json::parse(written);
  FUZZ_CHECK(back.ok(), printable(raw) + " written as " + printable(written) + ": " +
                            (back ? std::string() : back.error().display()));
  const std::string* s = back->if_string();
  FUZZ_CHECK(s != nullptr && *s == repaired, printable(raw) + " written as " + printable(written));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  check_raw_string(text);

  nesko::Result<json::Value> first = json::parse(text);
  if (!first) return 0;

  const std::string written = json::to_string(*first);
  nesko::Result<json::Value> second = json::parse(written);
  FUZZ_CHECK(second.ok(), "written: " + printable(written) + "\n  error: " +
                              (second ? std::string() : second.error().display()));
  FUZZ_CHECK(*second == *first, "written: " + printable(written));
  const std::string rewritten = json::to_string(*second);
  FUZZ_CHECK(rewritten == written, "written: " + printable(written) + "\n  rewritten: " + printable(rewritten));

  std::vector<std::string> numbers;
  collect_numbers(*first, numbers);
  const std::vector<std::string> tokens = number_tokens(text);
  if (text.find('{') == std::string_view::npos) {
    FUZZ_CHECK(numbers == tokens, "numbers changed: " + printable(written));
  } else {
    const std::set<std::string> known(tokens.begin(), tokens.end());
    for (const std::string& n : numbers) FUZZ_CHECK(known.count(n) == 1, "number " + printable(n) + " is not in the input");
  }
  for (const std::string& n : numbers) check_number(n);
  return 0;
}
