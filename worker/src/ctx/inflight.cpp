/*
 * Parses stream ids of the form "ms-seq" into pairs of numbers and keeps, for each queue, a set of
 * those pairs behind its own mutex. The queue map is filled only by the constructor, so looking a
 * queue up takes no lock. Because ids are stored as numbers, they sort numerically and come back
 * as decimal text.
 */
#include "ctx/inflight.h"

#include <charconv>

namespace nesko::ctx {

// from_chars rejects empty parts, signs, trailing text and values too large for 64 bits. For
// example, "1700-3" gives (1700, 3), while "1700-" and "1700-3x" give none, and so does a second
// dash, which leaves text the sequence part cannot parse.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_entry_id(std::string_view id) {
  auto dash = id.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view s) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
  };
  auto ms = num(id.substr(0, dash));
  auto seq = num(id.substr(dash + 1));
  if (!ms || !seq) return std::nullopt;
  return std::make_pair(*ms, *seq);
}

InflightSets::InflightSets(const std::vector<std::string>& queues) {
  for (const auto& q : queues) sets_.emplace(q, std::make_unique<Set>());
}

bool InflightSets::insert(std::string_view queue, std::string_view entry_id) {
  auto it = sets_.find(queue);
  auto id = parse_entry_id(entry_id);
  // An unknown queue or an unparsable id returns before any lock is taken. Inserting an id that is
  // already present still returns true.
  if (it == sets_.end() || !id) return false;
  std::lock_guard lock(it->second->mu);
  it->second->ids.insert(*id);
  return true;
}

void InflightSets::remove(std::string_view queue, std::string_view entry_id) {
  auto it = sets_.find(queue);
  auto id = parse_entry_id(entry_id);
  if (it == sets_.end() || !id) return;
  std::lock_guard lock(it->second->mu);
  it->second->ids.erase(*id);
}

bool InflightSets::contains(std::string_view queue, std::string_view entry_id) const {
  auto it = sets_.find(queue);
  auto id = parse_entry_id(entry_id);
  if (it == sets_.end() || !id) return false;
  std::lock_guard lock(it->second->mu);
  return it->second->ids.count(*id) > 0;
}

std::vector<std::string> InflightSets::ids(std::string_view queue) const {
  auto it = sets_.find(queue);
  if (it == sets_.end()) return {};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> copy;
  {
    std::lock_guard lock(it->second->mu);
    // The pairs are copied under the lock and formatted after it is released. Formatting
    // normalises text, so an id inserted as "007-1" comes back as "7-1".
    copy.assign(it->second->ids.begin(), it->second->ids.end());
  }
  std::vector<std::string> out;
  out.reserve(copy.size());
  for (const auto& [ms, seq] : copy) out.push_back(std::to_string(ms) + "-" + std::to_string(seq));
  return out;
}

}  // namespace nesko::ctx
