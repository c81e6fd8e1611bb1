// The worker's JSON value model.
//
// A Value is null, a boolean, a number, a string, an array or an object.
// Numbers are held as their exact decimal text, so integers of any size and
// the digits a client wrote ("1.50", "1e3") survive a round trip. Objects
// keep their members ordered by key, byte-wise ascending; building one from
// members in any order sorts them, and a later duplicate key replaces an
// earlier one. Strings are UTF-8.
// Thread rule: plain values; any thread, one owner per value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nesko::json {

class Value;

// Deepest nesting the worker reads: the top value is at depth 0, and a value
// at a depth above this fails to parse. The conversion to and from Python
// has the same limit, so any value that parses also converts.
inline constexpr std::size_t kMaxDepth = 128;

enum class Type : std::uint8_t { null, boolean, number, string, array, object };

using Array = std::vector<Value>;

// An object: members in byte-wise key order, keys unique.
class Object {
 public:
  using Member = std::pair<std::string, Value>;

  Object() = default;
  // Sorts `members` by key (stable), keeping the last of equal keys.
  static Object from_members(std::vector<Member> members);

  // Inserts in key order, or replaces the value of an existing key.
  void set(std::string key, Value value);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  std::size_t size() const;
  bool empty() const;
  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }
  const std::vector<Member>& members() const { return members_; }

  friend bool operator==(const Object&, const Object&);

 private:
  std::vector<Member> members_;
};

// A number's exact text (JSON number grammar).
struct Number {
  std::string text;
  friend bool operator==(const Number&, const Number&) = default;
};

class Value {
 public:
  Value() noexcept = default;  // null
  explicit Value(Array a) : v_(std::move(a)) {}
  explicit Value(Object o) : v_(std::move(o)) {}

  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(Tag{}, b); }
  static Value string(std::string s) { return Value(Tag{}, std::move(s)); }
  // `text` must be a JSON number text; anything else is a program fault.
  static Value number(std::string text);
  static Value from_u64(std::uint64_t n);
  static Value from_i64(std::int64_t n);
  // Shortest round-trip text (see format_double); NaN and infinities are
  // not numbers and give null.
  static Value from_double(double d);

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::null; }

  // Pointer to the payload when the value has that type, else nullptr.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const std::string* if_number() const;
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  std::string* if_string() { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // Numbers compare by text: 1.0 and 1 are different values.
  friend bool operator==(const Value&, const Value&);

 private:
  struct Tag {};
  Value(Tag, bool b) : v_(b) {}
  Value(Tag, std::string s) : v_(std::in_place_type<std::string>, std::move(s)) {}
  Value(Tag, Number n) : v_(std::move(n)) {}
  friend class ValueBuilder;
  static Value trusted_number(std::string text) { return Value(Tag{}, Number{std::move(text)}); }

  // Alternative order matches Type.
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

// Defined where Value is complete: clang (C++20) instantiates the constexpr
// std::vector members as soon as they are used, and a member of an
// incomplete type does not compile there.
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }

}  // namespace nesko::json
