/*
 * Builds a json::Value tree from parse events and turns reader failures into errors. ValueBuilder
 * keeps one stack of finished values and object keys. A container's end pops its elements, or
 * key-value pairs, and pushes the assembled array or object, so exactly one value remains when the
 * outermost one ends. parse() feeds parse_events into a fresh builder and takes that value.
 */
#include "json/parse.h"

#include <fmt/format.h>
#include <rapidjson/error/en.h>

#include "json/sax.h"

namespace nesko::json {

namespace {

constexpr std::string_view kTooDeep = "JSON nesting deeper than 128 levels";
static_assert(kMaxDepth == 128, "kTooDeep names the limit");

}  // namespace

namespace detail {

Error parse_error(rapidjson::ParseResult result, std::string_view handler_reason) {
  // The handler's reason is used only when a handler returned false and gave a reason; otherwise
  // the reader's own message is used.
  const bool stopped = result.Code() == rapidjson::kParseErrorTermination && !handler_reason.empty();
  return Error(fmt::format("invalid JSON at offset {}: {}", result.Offset(),
                           stopped ? handler_reason : std::string_view(rapidjson::GetParseError_En(result.Code()))));
}

Error trailing_nul_error(std::size_t offset) {
  return Error(fmt::format("invalid JSON at offset {}: {}", offset,
                           rapidjson::GetParseError_En(rapidjson::kParseErrorDocumentRootNotSingular)));
}

}  // namespace detail

bool ValueBuilder::scalar(Value v) {
  // A value or container is refused once more than kMaxDepth containers are open, with kTooDeep as
  // the reason.
  if (open_ > kMaxDepth) {
    stop_reason_ = kTooDeep;
    return false;
  }
  stack_.push_back(std::move(v));
  return true;
}

bool ValueBuilder::open() {
  if (open_ > kMaxDepth) {
    stop_reason_ = kTooDeep;
    return false;
  }
  ++open_;
  return true;
}

bool ValueBuilder::on_key(std::string_view k) {
  stack_.push_back(Value::string(std::string(k)));
  return true;
}

bool ValueBuilder::on_end_array(std::size_t elements) {
  const auto first = stack_.end() - static_cast<std::ptrdiff_t>(elements);
  Array a(std::make_move_iterator(first), std::make_move_iterator(stack_.end()));
  stack_.erase(first, stack_.end());
  stack_.emplace_back(std::move(a));
  --open_;
  return true;
}

bool ValueBuilder::on_end_object(std::size_t members) {
  // Keys sit at even offsets from first, each followed by its value, because on_key pushes a
  // string before each member's value.
  const auto first = stack_.end() - static_cast<std::ptrdiff_t>(2 * members);
  std::vector<Object::Member> ms;
  ms.reserve(members);
  for (auto it = first; it != stack_.end(); it += 2) {
    ms.emplace_back(std::move(*it->if_string()), std::move(it[1]));
  }
  stack_.erase(first, stack_.end());
  stack_.emplace_back(Object::from_members(std::move(ms)));
  --open_;
  return true;
}

Value ValueBuilder::take() {
  if (!complete()) fatal("json::ValueBuilder::take before the value is complete");
  Value v = std::move(stack_.back());
  stack_.clear();
  return v;
}

Result<Value> parse(std::string_view text) {
  ValueBuilder builder;
  if (Status st = parse_events(text, builder); !st) return st.error();
  return builder.take();
}

}  // namespace nesko::json
