// Readers of the Redis replies the broker operations get back. Pure
// functions over redis::Reply, so every shape is testable without a server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "redis/reply.h"

namespace nesko::broker {

// One stream entry: its id and field-value pairs in the order Redis gave.
struct StreamEntry {
  std::string id;
  std::vector<std::pair<std::string, std::string>> fields;
  // Part of the entry was over the reader's limits: some value holds only
  // its head, or fields are missing. It is never parsed as it stands.
  bool cut = false;
  // The size of the "e" value as the server sent it (its text may be less).
  std::uint64_t e_size = 0;

  // The value of the first field named `name`.
  const std::string* field(std::string_view name) const;
};

// The entries an XREADGROUP returned for one stream.
struct StreamBatch {
  std::string key;
  std::vector<StreamEntry> entries;
};

struct PendingEntry {
  std::string id;
  std::string consumer;
  std::uint64_t idle_ms = 0;
  std::uint64_t deliveries = 0;
};

struct ConsumerInfo {
  std::string name;
  std::uint64_t pending = 0;
  std::uint64_t idle_ms = 0;
};

struct GroupInfo {
  std::string name;
  std::string last_delivered_id;
  std::uint64_t pending = 0;          // delivered, not yet acknowledged
  std::optional<std::uint64_t> lag;   // not yet delivered; none when Redis cannot tell
};

struct IdempClaim {
  enum class State : std::uint8_t {
    claimed,  // the key was free and is now this envelope's
    ours,     // held by this envelope already (a redelivery); expiry reset
    held,     // held by another envelope: `holder`
  };
  State state = State::held;
  std::string holder;
};

// An entry's "e" value as the dispatch pipeline takes it.
struct EntryText {
  EntryText() = default;
  // A whole text, or none (implicit: most entries are just that).
  EntryText(std::optional<std::string> whole) : text(std::move(whole)) {}
  EntryText(std::string whole) : text(std::move(whole)) {}
  EntryText(std::nullopt_t) {}

  // None when the entry has no "e" field or its value is not UTF-8.
  std::optional<std::string> text;
  // The entry was over the reader's limits: `text` is at most the head of
  // its "e" value (empty when none was kept) and `size` the value's length.
  bool cut = false;
  std::uint64_t size = 0;
};

// Moves the "e" value out of `entry`.
EntryText take_entry_text(StreamEntry& entry);

// XREADGROUP: nil (nothing within BLOCK) is an empty list. An entry whose
// fields are nil (deleted after delivery) has no fields.
Result<std::vector<StreamBatch>> read_xreadgroup(redis::Reply reply);
// One entry [id, [f, v, ...]] or [id, nil]. Values cut by the reader's
// limits are kept as their heads and mark the entry cut.
Result<StreamEntry> read_entry(redis::Reply reply);
// XRANGE of one id: the entry, or none when the array is empty.
Result<std::optional<StreamEntry>> read_single_range(redis::Reply reply);
// XCLAIM of one id: the claimed entry, or none when nothing was claimed.
Result<std::optional<StreamEntry>> read_claim(redis::Reply reply);
// XPENDING's extended form.
Result<std::vector<PendingEntry>> read_pending(const redis::Reply& reply);
// XINFO CONSUMERS / XINFO GROUPS: arrays of flat name-value arrays.
Result<std::vector<ConsumerInfo>> read_consumers(const redis::Reply& reply);
Result<std::vector<GroupInfo>> read_groups(const redis::Reply& reply);
// The claim script's {code, holder}.
Result<IdempClaim> read_idemp_claim(const redis::Reply& reply);

// Whether INFO cluster text reports cluster_enabled:1.
bool cluster_enabled(std::string_view info_text);

}  // namespace nesko::broker
