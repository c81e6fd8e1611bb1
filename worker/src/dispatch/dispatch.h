// The dispatch pipeline: carries one stream entry from the fetch loop or
// crash recovery to exactly one terminal write (a stored result, a scheduled
// retry or a dead letter) that travels with the entry's acknowledgement.
// Thread rule: runtime threads; entry tasks never block and never take the GIL.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "broker/replies.h"
#include "ctx/context.h"
#include "envelope/envelope.h"
#include "envelope/records.h"
#include "dispatch/ending.h"
#include "logsink/log.h"
#include "redis/command.h"

namespace nesko::dispatch {

// Counts the entry as fetched and in flight, registers its id in the
// queue's in-flight set, starts its entry task on the async runtime and
// returns at once. The count and the registration are given back when the
// task ends, whatever the path, also when it is destroyed unfinished at
// shutdown. `e_field` is the entry's "e" value as read (an entry cut by the
// reader's limits is dead-lettered with the head it kept, never parsed).
void spawn_entry(ctx::WorkerContext& ctx, std::string queue, std::string entry_id,
                 broker::EntryText e_field);

// Dead-letters an entry that never ran (its checks failed, or crash recovery
// gave up on it): DLQ record, a failure result when the payload names a
// valid id, and the acknowledgement, in one flush.
boost::asio::awaitable<void> dead_letter_unrun(ctx::WorkerContext& ctx, std::string queue,
                                               std::string entry_id, std::string payload,
                                               envelope::DlqReason reason,
                                               std::optional<envelope::ErrorJson> error);

// Sends an entry's terminal writes together with its acknowledgement and
// moves the counters of how it ended; a refused flush is logged at ERROR
// with `about` (it must stay valid until the flush is answered) and leaves
// the entry pending.
boost::asio::awaitable<Status> finish_entry(ctx::WorkerContext& ctx, const std::string& queue,
                                            std::string_view task, std::string entry_id,
                                            std::vector<redis::Command> writes, Ending ending,
                                            log::Field about);

// Writes the envelope, its retries one higher, into the queue's delayed set,
// due after `countdown_ms` (when given) or the envelope's backoff, clamped
// to 30 days; the entry is acknowledged in the same flush. An error leaves
// the entry pending and the delayed set unchanged.
boost::asio::awaitable<Status> schedule_retry(ctx::WorkerContext& ctx, std::string queue,
                                              std::string entry_id, envelope::Envelope env,
                                              std::optional<std::uint64_t> countdown_ms);

}  // namespace nesko::dispatch
