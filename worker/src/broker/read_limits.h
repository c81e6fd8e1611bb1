// What one Redis reply may keep in memory on each of the worker's
// connections: enough for every reply the broker asks for, so only a
// hostile stream entry (any client of the server can write one) is ever cut
// instead of exhausting memory or breaking the connection.
// Thread rule: pure functions.
#pragma once

#include <cstdint>

#include "redis/reply_reader.h"

namespace nesko::broker {

// A string longer than an envelope at the limit plus 64 KiB keeps its head,
// and an entry keeps fields up to about that size. A fetch reply holds up to
// `batch` entries.
redis::ReadLimits fetch_read_limits(std::uint64_t max_envelope_bytes, std::uint64_t batch);

// The shared connection's replies hold one entry (recovery's XRANGE and
// XCLAIM are one per id) or a flush's EXEC answers, a few small elements per
// acknowledged entry.
redis::ReadLimits shared_read_limits(std::uint64_t max_envelope_bytes, std::uint64_t ack_batch);

}  // namespace nesko::broker
