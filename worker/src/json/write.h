// Compact JSON output (no spaces or newlines) appended to a std::string.
//
// Writer emits members and elements in exactly the order it is called, so
// records with a fixed member order are written straight from their fields.
// Strings get standard JSON escaping: '"' and '\' escaped, control
// characters as \b \f \n \r \t or \u00XX, everything else as raw UTF-8; any
// ill-formed UTF-8 is written as U+FFFD, so the output is always valid JSON.
// Writing cannot fail.
// Thread rule: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace nesko::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // A member name; the member's value is the next thing written.
  void key(std::string_view name);

  void null();
  void boolean(bool b);
  void string(std::string_view s);
  void u64(std::uint64_t n);
  void i64(std::int64_t n);
  // NaN and infinities are written as null.
  void f64(double d);
  // `text` must already be a JSON number text.
  void number_text(std::string_view text);
  void value(const Value& v);

 private:
  void separate();

  std::string& out_;
  bool need_comma_ = false;
};

// Appends the compact text of `v` to `out`.
void append(std::string& out, const Value& v);
std::string to_string(const Value& v);

// Appends `s` as a JSON string literal (quotes included).
void append_string(std::string& out, std::string_view s);

}  // namespace nesko::json
