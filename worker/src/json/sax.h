// Event-driven (SAX) JSON reading, for callers that check types as they read
// (the envelope parser) and for building Values.
//
// parse_events() runs a strict reader over `text` and calls the handler's
// on_* methods; each returns false to stop the parse, and stop_reason() then
// says why. Strict means: one JSON value, surrounding whitespace only, valid
// UTF-8 (also through \u escapes: no lone surrogates), JSON number grammar.
// Numbers arrive as their exact text. Events arrive before a later syntax
// error is found, so a handler's output is only usable when parse_events
// succeeded.
//
// Known limit of the underlying reader: a number whose magnitude lies beyond
// the double range (an integer of more than 308 digits, "1e309") is rejected.
//
// Handler concept:
//   bool on_null(); bool on_bool(bool); bool on_number(std::string_view text);
//   bool on_string(std::string_view); bool on_key(std::string_view);
//   bool on_start_object(); bool on_end_object(std::size_t members);
//   bool on_start_array(); bool on_end_array(std::size_t elements);
//   std::string_view stop_reason() const;
// Thread rule: one reader per thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "base/result.h"
#include "json/value.h"

namespace nesko::json {

namespace detail {

// Whether decoded text holds a UTF-16 surrogate (bytes ED A0..BF): the reader
// pairs a high-surrogate escape with its low half but lets a lone low one
// ("\udc00") through, encoded as ill-formed UTF-8.
inline bool has_surrogate(std::string_view s) {
  for (std::size_t i = s.find('\xED'); i != std::string_view::npos; i = s.find('\xED', i + 1)) {
    if (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return true;
  }
  return false;
}

inline constexpr std::string_view kLoneSurrogate = "lone surrogate escape in a string";

template <class H>
struct SaxAdapter : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, SaxAdapter<H>> {
  using SizeType = rapidjson::SizeType;
  explicit SaxAdapter(H& h) : h(h) {}
  H& h;
  // Surrogates can only come from \u escapes: texts without any skip the check.
  bool check_surrogates = true;
  bool lone_surrogate = false;

  bool Default() { return false; }  // typed numbers never arrive: numbers are read as text
  bool Null() { return h.on_null(); }
  bool Bool(bool b) { return h.on_bool(b); }
  bool RawNumber(const char* s, SizeType n, bool) { return h.on_number({s, n}); }
  bool String(const char* s, SizeType n, bool) { return checked(s, n) && h.on_string({s, n}); }
  bool Key(const char* s, SizeType n, bool) { return checked(s, n) && h.on_key({s, n}); }
  bool checked(const char* s, SizeType n) {
    lone_surrogate = check_surrogates && has_surrogate({s, n});
    return !lone_surrogate;
  }
  bool StartObject() { return h.on_start_object(); }
  bool EndObject(SizeType n) { return h.on_end_object(n); }
  bool StartArray() { return h.on_start_array(); }
  bool EndArray(SizeType n) { return h.on_end_array(n); }
};

// The error for a failed parse: the handler's reason when it stopped the
// parse, else the reader's message; both with the byte offset.
Error parse_error(rapidjson::ParseResult result, std::string_view handler_reason);
Error trailing_nul_error(std::size_t offset);

}  // namespace detail

template <class Handler>
Status parse_events(std::string_view text, Handler& handler) {
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  detail::SaxAdapter<Handler> adapter(handler);
  adapter.check_surrogates = text.find("\\u") != std::string_view::npos;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, adapter);
  if (result.IsError()) {
    return detail::parse_error(result, adapter.lone_surrogate ? detail::kLoneSurrogate : handler.stop_reason());
  }
  // The reader takes a NUL byte for the end of input; anything after one is
  // trailing garbage all the same.
  if (stream.Tell() != text.size()) return detail::trailing_nul_error(stream.Tell());
  return {};
}

// Builds one Value from events. Can start mid-document (the envelope parser
// hands it the value of one member); complete() tells when that value ended.
// Depth counts from the first value it receives.
class ValueBuilder {
 public:
  bool on_null() { return scalar(Value()); }
  bool on_bool(bool b) { return scalar(Value::boolean(b)); }
  bool on_number(std::string_view t) { return scalar(Value::trusted_number(std::string(t))); }
  bool on_string(std::string_view s) { return scalar(Value::string(std::string(s))); }
  bool on_key(std::string_view k);
  bool on_start_object() { return open(); }
  bool on_end_object(std::size_t members);
  bool on_start_array() { return open(); }
  bool on_end_array(std::size_t elements);
  std::string_view stop_reason() const { return stop_reason_; }

  // A whole value has been built and not yet taken.
  bool complete() const { return open_ == 0 && stack_.size() == 1; }
  // Takes the built value and resets the builder. Only when complete().
  Value take();

 private:
  bool scalar(Value v);
  bool open();

  std::vector<Value> stack_;  // finished values and object keys, innermost last
  std::size_t open_ = 0;      // containers started and not yet ended
  std::string_view stop_reason_;
};

}  // namespace nesko::json
