/*
 * Schedules a task's next attempt. The envelope's retries count goes up by one, and a delay comes
 * from the given countdown or from the envelope's backoff parameters. The envelope is
 * re-serialised and written to the queue's retry set, scored by its due time, through finish_entry
 * as the entry's terminal write.
 */
#include <fmt/format.h>

#include <limits>
#include <vector>

#include "backoff/backoff.h"
#include "base/saturating.h"
#include "broker/broker.h"
#include "clock/clock.h"
#include "dispatch/dispatch.h"
#include "logsink/log.h"

namespace nesko::dispatch {

namespace {
constexpr const char* kTarget = "nesko_worker::dispatch";
}

boost::asio::awaitable<Status> schedule_retry(ctx::WorkerContext& ctx, std::string queue,
                                              std::string entry_id, envelope::Envelope env,
                                              std::optional<std::uint64_t> countdown_ms) {
  // Saturates at the u32 maximum; the raised count is both written and used for backoff, so the
  // first retry goes out with retries 1 and r = 1.
  if (env.retries < std::numeric_limits<std::uint32_t>::max()) ++env.retries;
  const std::uint32_t r = env.retries;

  const backoff::Params params{env.backoff_base_ms, env.backoff_factor, env.backoff_max_ms,
                               env.jitter};
  // A countdown is used as given; a jitter unit is drawn only for backoff.
  const double unit = (!countdown_ms && env.jitter) ? backoff::jitter_unit() : 0.0;
  const std::uint64_t delay = backoff::retry_delay_ms(params, r, countdown_ms, unit);
  // sat_add keeps a huge delay at the u64 maximum instead of wrapping to a time already past.
  const std::uint64_t due = sat_add(clock::now_ms(), delay);

  std::vector<redis::Command> writes;
  writes.push_back(broker::retry_zadd(queue, due, envelope::serialise_envelope(env)));
  Status st = co_await finish_entry(ctx, queue, env.task, std::move(entry_id), std::move(writes),
                                    Ending::retried, log::field("id", env.id));
  if (st.ok()) {
    NESKO_DEBUG(
        kTarget, "scheduled retry",
        {log::field("id", env.id), log::field("retries", r), log::field("delay_ms", delay)});
  }
  co_return st;
}

}  // namespace nesko::dispatch
