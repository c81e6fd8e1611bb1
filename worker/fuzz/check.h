// How a fuzz target reports a broken property: the property, where it is
// checked and what was seen go to standard error, then abort(). libFuzzer
// records the input as a crash; the corpus replay (replay_main.cpp) fails its
// test. Used by the targets only, never by the worker.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace nesko::fuzz {

[[noreturn]] inline void fail(const char* property, const char* file, int line, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, property);
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

// A byte string as a C++ literal body, for messages: printable ASCII as it
// is, everything else as \xNN.
inline std::string printable(std::string_view s, std::size_t max = 400) {
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < max; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  if (s.size() > max) out += "...";
  return out;
}

// SAX handler (json::parse_events) counting the members named `key` of the
// top-level object: a property holds only for texts with exactly one.
struct TopLevelKeyCount {
  std::string_view key;
  std::size_t depth = 0;
  std::size_t count = 0;
  bool on_null() { return true; }
  bool on_bool(bool) { return true; }
  bool on_number(std::string_view) { return true; }
  bool on_string(std::string_view) { return true; }
  bool on_key(std::string_view k) {
    if (depth == 1 && k == key) ++count;
    return true;
  }
  bool on_start_object() { return ++depth, true; }
  bool on_end_object(std::size_t) { return --depth, true; }
  bool on_start_array() { return ++depth, true; }
  bool on_end_array(std::size_t) { return --depth, true; }
  std::string_view stop_reason() const { return {}; }
};

}  // namespace nesko::fuzz

// FUZZ_CHECK(condition, detail): `detail` is any expression convertible to
// std::string_view, evaluated only when the condition fails.
#define FUZZ_CHECK(cond, detail)                                         \
  do {                                                                   \
    if (!(cond)) ::nesko::fuzz::fail(#cond, __FILE__, __LINE__, (detail)); \
  } while (0)
