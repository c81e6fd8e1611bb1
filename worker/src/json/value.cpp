/*
 * Builds and queries the JSON value model. Object keeps its members in a vector sorted byte-wise
 * by key with unique keys, and every way of filling it preserves that order, so lookups can
 * binary-search. from_members normalises an arbitrary member list once, set inserts or replaces
 * one member in place, and find locates a key with lower_bound. Value's number factories all end
 * in trusted_number: number() checks its text first, while the integer and double factories pass
 * their formatted text straight through. Both equality operators compare the underlying member
 * vector or variant directly.
 */
#include "json/value.h"

#include <algorithm>
#include <cmath>

#include "base/result.h"
#include "json/number.h"

namespace nesko::json {

Object Object::from_members(std::vector<Member> members) {
  auto key_less = [](const Member& a, const Member& b) { return a.first < b.first; };
  // True only when every key is strictly less than the next. Equal neighbours also fail the test
  // (in a,b,b the pair b,b fails because b < b is false), so a list that is already sorted with
  // unique keys skips both the sort and the removal of duplicates.
  const bool strictly_sorted =
      std::adjacent_find(members.begin(), members.end(),
                         [](const Member& a, const Member& b) { return !(a.first < b.first); }) == members.end();
  if (!strictly_sorted) {
    // Objects are mostly small: an insertion sort (stable, no allocation)
    // beats stable_sort's buffer there.
    constexpr std::size_t kInsertionSortMax = 16;
    // Only reached with at least two members, because an empty or single-member list counts as
    // sorted, so begin() + 1 is in range. key_less is strict, so an element never moves past an
    // equal key and equal keys stay in arrival order, which the duplicate pass below depends on.
    if (members.size() <= kInsertionSortMax) {
      for (auto it = members.begin() + 1; it < members.end(); ++it) {
        if (!key_less(*it, it[-1])) continue;
        Member m = std::move(*it);
        auto hole = it;
        // Runs at least once, because the check above found *it less than it[-1]; each step shifts
        // one greater member right until the hole reaches m's place.
        do {
          *hole = std::move(hole[-1]);
          --hole;
        } while (hole != members.begin() && key_less(m, hole[-1]));
        *hole = std::move(m);
      }
    } else {
      std::stable_sort(members.begin(), members.end(), key_less);
    }
    // Equal keys are now adjacent in arrival order: keep the last of each.
    std::size_t w = 0;
    // w is where the next kept member goes. For sorted (a,1),(b,2),(b,3),(c,4): at r=2 the key b
    // matches members[1], so its value 2 becomes 3; the result is (a,1),(b,3),(c,4) with w=3.
    for (std::size_t r = 0; r < members.size(); ++r) {
      if (w > 0 && members[w - 1].first == members[r].first) {
        members[w - 1].second = std::move(members[r].second);
      } else {
        if (w != r) members[w] = std::move(members[r]);
        ++w;
      }
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(w), members.end());
  }
  Object o;
  o.members_ = std::move(members);
  return o;
}

void Object::set(std::string key, Value value) {
  // Appending keys in ascending order takes this constant-time path, with no search and no
  // shifting.
  if (members_.empty() || members_.back().first < key) {
    members_.emplace_back(std::move(key), std::move(value));
    return;
  }
  // lower_bound gives the first member whose key is not less than `key`. An equal key there is
  // replaced in place; otherwise inserting at that point keeps the order.
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, const std::string& k) { return m.first < k; });
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    members_.emplace(it, std::move(key), std::move(value));
  }
}

const Value* Object::find(std::string_view key) const {
  // Comparing as string_view means no std::string is built for the key being looked up.
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return std::string_view(m.first) < k; });
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  // Delegates to the const overload; casting the const away is sound because *this is non-const
  // here.
  return const_cast<Value*>(std::as_const(*this).find(key));
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

Value Value::number(std::string text) {
  if (!is_number_text(text)) fatal("json::Value::number: not a JSON number text");
  return trusted_number(std::move(text));
}

Value Value::from_u64(std::uint64_t n) { return trusted_number(std::to_string(n)); }

Value Value::from_i64(std::int64_t n) { return trusted_number(std::to_string(n)); }

Value Value::from_double(double d) {
  // Non-finite doubles never reach format_double; they give null instead.
  if (!std::isfinite(d)) return Value();
  char buf[kNumberBufferSize];
  const std::size_t n = format_double(d, buf);
  return trusted_number(std::string(buf, n));
}

const std::string* Value::if_number() const {
  const auto* n = std::get_if<Number>(&v_);
  return n ? &n->text : nullptr;
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace nesko::json
