/*
 * Builds Reply values through the make_* factories and reads them back through accessors and typed
 * views that never throw. The cut factories reuse the plain ones and only add the cut flag and the
 * size the server sent, which full_size() then reports instead of the kept length. as_integer,
 * as_text and as_array share shape_error: an error reply comes back as its own Error, a cut value
 * is named with its over-limit size, and any other shape is named against the one expected.
 * describe() renders through describe_into, which stops at a byte budget, then trims a partly
 * written UTF-8 character before adding "...".
 */
#include "redis/reply.h"

#include <fmt/format.h>

#include "redis/errors.h"

namespace nesko::redis {

Reply Reply::make_status(std::string text) {
  Reply r;
  r.kind_ = Kind::status;
  r.text_ = std::move(text);
  return r;
}

Reply Reply::make_error(std::string text) {
  Reply r;
  r.kind_ = Kind::error;
  r.text_ = std::move(text);
  return r;
}

Reply Reply::make_integer(std::int64_t value) {
  Reply r;
  r.kind_ = Kind::integer;
  r.integer_ = value;
  return r;
}

Reply Reply::make_string(std::string bytes) {
  Reply r;
  r.kind_ = Kind::string;
  r.text_ = std::move(bytes);
  return r;
}

Reply Reply::make_array(std::vector<Reply> elements) {
  Reply r;
  r.kind_ = Kind::array;
  r.elements_ = std::move(elements);
  return r;
}

Reply Reply::make_cut_string(std::string head, std::uint64_t full_size) {
  Reply r = make_string(std::move(head));
  r.cut_ = true;
  r.full_size_ = full_size;
  return r;
}

Reply Reply::make_cut_array(std::vector<Reply> kept, std::uint64_t full_count) {
  Reply r = make_array(std::move(kept));
  r.cut_ = true;
  r.full_size_ = full_count;
  return r;
}

// A cut value reports the size the server announced, otherwise the kept length: a 10-byte string
// cut to 4 gives full_size() 10 while text().size() is 4.
std::uint64_t Reply::full_size() const {
  if (cut_) return full_size_;
  if (kind_ == Kind::string) return text_.size();
  if (kind_ == Kind::array) return elements_.size();
  return 0;
}

const Reply& Reply::operator[](std::size_t i) const {
  // One shared nil answers every out-of-range index, so the returned reference never dangles and
  // nothing is appended to elements_.
  static const Reply nil;
  return i < elements_.size() ? elements_[i] : nil;
}

std::string_view Reply::error_code() const {
  if (kind_ != Kind::error) return {};
  std::string_view t = text_;
  // Up to the first space, or the whole text when it has none: "WRONGTYPE Operation against a key"
  // gives "WRONGTYPE", a bare "ERR" gives "ERR".
  return t.substr(0, t.find(' '));
}

Error Reply::to_error() const { return Error(text_, std::string(error_code())); }

const char* kind_name(Reply::Kind kind) {
  switch (kind) {
    case Reply::Kind::nil: return "nil";
    case Reply::Kind::status: return "status";
    case Reply::Kind::error: return "error";
    case Reply::Kind::integer: return "integer";
    case Reply::Kind::string: return "bulk string";
    case Reply::Kind::array: return "array";
  }
  // Reached only for a value outside the enumerators, since every case returns.
  return "unknown";
}

namespace {

Error shape_error(const Reply& got, const char* wanted) {
  // An error reply keeps the server's own text and code instead of turning into a shape mismatch.
  if (got.is_error()) return got.to_error();
  if (got.cut()) {
    return Error(fmt::format("{} reply of {} {} is over the reader's limit", kind_name(got.kind()),
                             got.full_size(), got.is_array() ? "elements" : "bytes"),
                 codes::unexpected_reply);
  }
  return Error(std::string("expected ") + wanted + " reply, got " + kind_name(got.kind()),
               codes::unexpected_reply);
}

}  // namespace

Result<std::int64_t> Reply::as_integer() const {
  if (kind_ == Kind::integer) return integer_;
  return shape_error(*this, "an integer");
}

Result<std::string_view> Reply::as_text() const {
  // A cut string is refused even though its head is there, so only code that checks cut() ever
  // sees a partial value.
  if ((kind_ == Kind::string && !cut_) || kind_ == Kind::status) return std::string_view(text_);
  return shape_error(*this, "a text");
}

Result<const std::vector<Reply>*> Reply::as_array() const {
  if (kind_ == Kind::array && !cut_) return &elements_;
  return shape_error(*this, "an array");
}

namespace {

// Renders into `out` until it holds `max` bytes; false once it stopped.
bool describe_into(const Reply& r, std::string& out, std::size_t max) {
  auto append = [&](std::string_view text) {
    if (out.size() + text.size() <= max) {
      out += text;
      return true;
    }
    // Fills exactly up to max bytes, possibly in the middle of a character, which describe() trims
    // afterwards: with max 10, out at 8 bytes and text "abcd", "ab" is appended and false
    // returned.
    out += text.substr(0, max - out.size());
    return false;
  };
  switch (r.kind()) {
    case Reply::Kind::nil: return append("nil");
    case Reply::Kind::status: return append(r.text());
    // The && short-circuits, so once a piece does not fit nothing more is appended, and the false
    // climbs out through every enclosing array.
    case Reply::Kind::error: return append("(error) ") && append(r.text());
    case Reply::Kind::integer: return append(fmt::format("{}", r.integer()));
    case Reply::Kind::string:
      if (!append("\"") || !append(r.text())) return false;
      if (r.cut()) return append(fmt::format("...\" ({} bytes)", r.full_size()));
      return append("\"");
    case Reply::Kind::array:
      if (!append("[")) return false;
      for (std::size_t i = 0; i < r.size(); ++i) {
        if (i && !append(", ")) return false;
        if (!describe_into(r[i], out, max)) return false;
      }
      if (r.cut() && !append(fmt::format(", ... ({} elements)", r.full_size()))) return false;
      return append("]");
  }
  return true;
}

}  // namespace

std::string Reply::describe(std::size_t max_bytes) const {
  std::string out;
  if (describe_into(*this, out, max_bytes)) return out;
  // Stopped inside a character: drop its leading bytes.
  std::size_t end = out.size();
  // back counts up to three UTF-8 continuation bytes (10xxxxxx) at the end of out.
  std::size_t back = 0;
  while (back < 3 && end > back && (static_cast<unsigned char>(out[end - 1 - back]) & 0xC0) == 0x80) ++back;
  // When they follow a lead byte (11xxxxxx), the lead and those continuation bytes are removed: an
  // end of 0xE2 0x82 loses both bytes.
  if (end > back && static_cast<unsigned char>(out[end - 1 - back]) >= 0xC0) out.resize(end - 1 - back);
  out += "...";
  return out;
}

// The first error in order wins; an empty list gives success.
Status first_error(const std::vector<Reply>& replies) {
  for (const auto& r : replies) {
    if (r.is_error()) return r.to_error();
  }
  return {};
}

}  // namespace nesko::redis
