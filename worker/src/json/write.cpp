/*
 * Serialises strings and values as compact JSON. append_string scans the input once, keeping a
 * pending run of bytes that can be copied as they are, and flushes that run only when an escape or
 * a replacement character has to be written. Writer keeps a single flag, need_comma_: every value
 * and every closing bracket sets it, and every opening bracket and key clears it. So separate()
 * writes a comma between siblings but never right after '{', '[' or ':'. value() walks a Value
 * recursively through the same calls, and append and to_string wrap a fresh Writer around it.
 */
#include "json/write.h"

#include <charconv>
#include <cmath>

#include "json/number.h"
#include "json/utf8.h"

namespace nesko::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Printable ASCII other than '"' and '\' is copied as it is.
bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // Bytes from `run` up to `i` have been checked but not yet copied; they are appended in one
  // piece, either before an escape or at the end.
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain_ascii(c)) {
      ++i;
      continue;
    }
    // A well-formed multi-byte sequence joins the pending run. An ill-formed one flushes the run,
    // writes one U+FFFD and skips the subpart that utf8_invalid_length reports, which is at least
    // one byte, so the loop always moves forward.
    if (c >= 0x80) {
      if (const std::size_t n = utf8_sequence_length(s.substr(i)); n != 0) {
        i += n;
        continue;
      }
      out.append(s.substr(run, i - run));
      out.append(kReplacement);
      i += utf8_invalid_length(s.substr(i));
    } else {
      out.append(s.substr(run, i - run));
      append_escape(out, c);
      ++i;
    }
    // After an escape or a replacement, the next run starts just past the bytes that were handled.
    run = i;
  }
  // Flushes the final run, which is the whole string when nothing needed escaping.
  out.append(s.substr(run));
  out.push_back('"');
}

void Writer::separate() {
  if (need_comma_) out_.push_back(',');
}

void Writer::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
}

void Writer::end_object() {
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
}

void Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
}

// need_comma_ is cleared after the colon, so the member's value, the next thing written, gets no
// comma in front of it.
void Writer::key(std::string_view name) {
  separate();
  append_string(out_, name);
  out_.push_back(':');
  need_comma_ = false;
}

void Writer::null() {
  separate();
  out_.append("null");
  need_comma_ = true;
}

void Writer::boolean(bool b) {
  separate();
  out_.append(b ? "true" : "false");
  need_comma_ = true;
}

void Writer::string(std::string_view s) {
  separate();
  append_string(out_, s);
  need_comma_ = true;
}

void Writer::u64(std::uint64_t n) {
  char buf[kNumberBufferSize];
  // to_chars writes the digits into buf, and its returned end pointer minus buf is the length; 42
  // gives "42" with length 2.
  number_text({buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf)});
}

void Writer::i64(std::int64_t n) {
  char buf[kNumberBufferSize];
  number_text({buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf)});
}

void Writer::f64(double d) {
  // Writes null for NaN and infinities, which JSON numbers cannot express.
  if (!std::isfinite(d)) {
    null();
    return;
  }
  char buf[kNumberBufferSize];
  number_text({buf, format_double(d, buf)});
}

void Writer::number_text(std::string_view text) {
  separate();
  out_.append(text);
  need_comma_ = true;
}

// Recurses once per nesting level. Object members come out in byte-wise key order, because Object
// keeps them sorted.
void Writer::value(const Value& v) {
  switch (v.type()) {
    case Type::null: null(); return;
    case Type::boolean: boolean(*v.if_bool()); return;
    case Type::number: number_text(*v.if_number()); return;
    case Type::string: string(*v.if_string()); return;
    case Type::array:
      begin_array();
      for (const Value& e : *v.if_array()) value(e);
      end_array();
      return;
    case Type::object:
      begin_object();
      for (const auto& [k, e] : *v.if_object()) {
        key(k);
        value(e);
      }
      end_object();
      return;
  }
}

// A fresh Writer starts with need_comma_ false, so no comma is written in front of `v` even when
// `out` already holds text.
void append(std::string& out, const Value& v) { Writer(out).value(v); }

std::string to_string(const Value& v) {
  std::string out;
  append(out, v);
  return out;
}

}  // namespace nesko::json
