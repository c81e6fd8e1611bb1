// The stream trimmer: removes from each queue stream every entry older than
// the oldest one the consumer group still needs. Entries that are pending or
// not yet delivered are never removed.
// Thread rule: one coroutine on the async runtime; never blocks, never takes the GIL.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ctx/context.h"

namespace nesko::loops {

inline constexpr std::chrono::milliseconds kTrimTick{100};

// The XTRIM MINID boundary: the oldest pending id when there is one;
// otherwise the id right after the group's last delivered one (that id
// itself when its sequence cannot grow); none when nothing was ever
// delivered ("0-0") or the id does not parse.
std::optional<std::string> trim_boundary(const std::optional<std::string>& oldest_pending,
                                         std::string_view last_delivered);

class StreamTrimmer {
 public:
  // One tick over every queue: probe, compute the boundary, and XTRIM when
  // it moved since the last successful trim. Failures are logged per queue.
  boost::asio::awaitable<void> tick(ctx::WorkerContext& ctx);

 private:
  std::map<std::string, std::string, std::less<>> last_trim_;
};

// Ticks every 100 ms for the life of the process, the first at once.
boost::asio::awaitable<void> run_trimmer(ctx::WorkerContext& ctx);

}  // namespace nesko::loops
