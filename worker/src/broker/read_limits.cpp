#include "broker/read_limits.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "base/saturating.h"

namespace nesko::broker {

namespace {

constexpr std::uint64_t kRoom = 64 * 1024;

std::size_t to_size(std::uint64_t v) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::size_t>::max()));
}

}  // namespace

redis::ReadLimits fetch_read_limits(std::uint64_t max_envelope_bytes, std::uint64_t batch) {
  const std::uint64_t longest = sat_add(max_envelope_bytes, kRoom);
  redis::ReadLimits limits;
  limits.max_string = to_size(longest);
  // An entry's fields, or the batch's entries (well under 1 KiB each).
  limits.max_array_bytes = to_size(sat_add(sat_add(longest, kRoom), sat_mul(batch, 1024)));
  return limits;
}

redis::ReadLimits shared_read_limits(std::uint64_t max_envelope_bytes, std::uint64_t ack_batch) {
  const std::uint64_t longest = sat_add(max_envelope_bytes, kRoom);
  redis::ReadLimits limits;
  limits.max_string = to_size(longest);
  // An entry's fields, or a flush's EXEC answers (well under 1 KiB for each
  // acknowledged entry).
  limits.max_array_bytes = to_size(sat_add(sat_add(longest, kRoom), sat_mul(ack_batch, 1024)));
  return limits;
}

}  // namespace nesko::broker
