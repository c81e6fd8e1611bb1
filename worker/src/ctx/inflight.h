// Per queue, the stream entry ids currently inside an entry task of this
// process. Crash recovery consults them so it never reclaims an entry that
// is running here right now. Each queue's set has its own mutex, held for
// one insert, remove or lookup.
// Thread rule: any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nesko::ctx {

// "{ms}-{seq}" as two unsigned numbers; none when the id has another form.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_entry_id(std::string_view id);

class InflightSets {
 public:
  explicit InflightSets(const std::vector<std::string>& queues);

  // Registers the id; false (nothing registered) for an unknown queue or an
  // id that does not parse.
  bool insert(std::string_view queue, std::string_view entry_id);
  void remove(std::string_view queue, std::string_view entry_id);
  bool contains(std::string_view queue, std::string_view entry_id) const;
  // The queue's ids ("{ms}-{seq}"), oldest first; empty for an unknown queue.
  std::vector<std::string> ids(std::string_view queue) const;

 private:
  struct Set {
    mutable std::mutex mu;
    std::set<std::pair<std::uint64_t, std::uint64_t>> ids;
  };
  std::map<std::string, std::unique_ptr<Set>, std::less<>> sets_;
};

}  // namespace nesko::ctx
