#include "redis/reply.h"

#include <charconv>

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

const Reply& Reply::operator[](std::size_t i) const {
  static const Reply nil;
  return i < elements_.size() ? elements_[i] : nil;
}

std::string_view Reply::error_code() const {
  if (kind_ != Kind::error) return {};
  std::string_view t = text_;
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
  return "unknown";
}

namespace {

Error shape_error(const Reply& got, const char* wanted) {
  if (got.is_error()) return got.to_error();
  return Error(std::string("expected ") + wanted + " reply, got " + kind_name(got.kind()),
               codes::unexpected_reply);
}

}  // namespace

Result<std::int64_t> Reply::as_integer() const {
  if (kind_ == Kind::integer) return integer_;
  return shape_error(*this, "an integer");
}

Result<std::string_view> Reply::as_text() const {
  if (kind_ == Kind::string || kind_ == Kind::status) return std::string_view(text_);
  return shape_error(*this, "a text");
}

Result<const std::vector<Reply>*> Reply::as_array() const {
  if (kind_ == Kind::array) return &elements_;
  return shape_error(*this, "an array");
}

namespace {

void describe_into(const Reply& r, std::string& out) {
  switch (r.kind()) {
    case Reply::Kind::nil: out += "nil"; break;
    case Reply::Kind::status: out += r.text(); break;
    case Reply::Kind::error: out += "(error) "; out += r.text(); break;
    case Reply::Kind::integer: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, r.integer());
      out.append(buf, res.ptr);
      break;
    }
    case Reply::Kind::string:
      out += '"';
      out += r.text();
      out += '"';
      break;
    case Reply::Kind::array:
      out += '[';
      for (std::size_t i = 0; i < r.size(); ++i) {
        if (i) out += ", ";
        describe_into(r[i], out);
      }
      out += ']';
      break;
  }
}

}  // namespace

std::string Reply::describe() const {
  std::string out;
  describe_into(*this, out);
  return out;
}

Status first_error(const std::vector<Reply>& replies) {
  for (const auto& r : replies) {
    if (r.is_error()) return r.to_error();
  }
  return {};
}

}  // namespace nesko::redis
