/*
 * Out-of-line helpers for ForkedBook's users: an overflow-proof deadline and the per-request write
 * budget.
 */
#include "cpu/forked_book.h"

namespace nesko::cpu {

SteadyClock::time_point deadline_after(SteadyClock::time_point now, std::uint64_t ms) {
  using std::chrono::milliseconds;
  // room is the distance to the clock's maximum. An ms at or above it, or a negative room, falls
  // back to a year ahead, so ms = UINT64_MAX cannot overflow.
  const auto room = SteadyClock::time_point::max() - now;
  const auto room_ms = std::chrono::duration_cast<milliseconds>(room).count();
  if (room_ms >= 0 && ms < static_cast<std::uint64_t>(room_ms)) {
    return now + milliseconds(static_cast<milliseconds::rep>(ms));
  }
  return now + std::chrono::hours(24 * 365);
}

std::chrono::milliseconds write_budget(std::uint64_t timeout_ms) {
  return std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, 5000));
}

}  // namespace nesko::cpu
