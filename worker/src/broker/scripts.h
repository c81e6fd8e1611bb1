// The Lua scripts the worker runs by digest (EVALSHA).
// Thread rule: immutable after first use; any thread.
#pragma once

#include "redis/script.h"

namespace nesko::broker {

// Claims an idempotency key for an envelope id. KEYS = [key];
// ARGV = [id, ex_s, ex_s * 1000]. Replies {code, holder}: 1 claimed, 2 held
// by this id already (expiry reset), 0 held by the returned other id.
const redis::Script& idemp_claim_script();

// Moves due members of a delayed set into its stream, lowest score first.
// KEYS = [delayed set, stream]; ARGV = [now_ms, limit]. Replies the count.
// Each member is added before it is removed, so a failure part-way can
// deliver a member twice but never lose it.
const redis::Script& move_due_script();

// Deletes a consumer of a group only while it holds no pending entry.
// KEYS = [stream]; ARGV = [group, consumer]. Replies -1 when it holds one
// (nothing deleted), else XGROUP DELCONSUMER's reply.
const redis::Script& delete_idle_consumer_script();

// Keeps entries a live worker is still working on from looking idle: each
// listed id this consumer still owns and that has been idle at least
// min_idle_ms is claimed again by the same consumer (XCLAIM ... JUSTID),
// which resets its idle time without counting a delivery. An id a peer has
// taken over meanwhile is left alone. KEYS = [stream]; ARGV = [group,
// consumer, min_idle_ms, id...]. Replies the count renewed.
const redis::Script& renew_owned_script();

}  // namespace nesko::broker
