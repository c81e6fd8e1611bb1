/*
 * Builds a SyncJob holding the start and result senders and returns it beside both receivers. Null
 * args and kwargs become an empty array and an empty object first.
 */
#include "pyrt/jobs.h"

#include <utility>

namespace nesko::pyrt {

SyncHandoff make_sync_job(std::string task, json::Value args, json::Value kwargs,
                          std::optional<std::uint64_t> soft_timeout_ms, std::optional<TaskMeta> meta) {
  auto [start_tx, start_rx] = make_oneshot<Fired>();
  auto [result_tx, result_rx] = make_oneshot<Outcome>();
  if (args.is_null()) args = json::Value(json::Array{});
  if (kwargs.is_null()) kwargs = json::Value(json::Object{});
  return SyncHandoff{SyncJob{std::move(task), std::move(args), std::move(kwargs), soft_timeout_ms, std::move(meta),
                             std::move(start_tx), std::move(result_tx)},
                     std::move(start_rx), std::move(result_rx)};
}

}  // namespace nesko::pyrt
