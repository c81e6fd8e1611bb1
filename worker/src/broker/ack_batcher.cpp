#include "broker/ack_batcher.h"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/result.h"
#include "base/saturating.h"
#include "broker/batch_window.h"
#include "envelope/keys.h"
#include "logsink/log.h"
#include "redis/errors.h"
#include "rt/oneshot.h"

namespace nesko::broker {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A completion and the one-shot its finish() waits on. Dropping it unanswered
// closes the one-shot, so the waiting finish() learns it instead of waiting
// forever.
struct Completion {
  PendingAck ack;
  rt::OneShotSender<Status> answer;
};

using CompletionChannel =
    asio::experimental::concurrent_channel<void(error_code, std::shared_ptr<Completion>)>;

}  // namespace

namespace {

void append_flush(redis::Pipeline& p, std::string_view queue, const std::vector<const PendingAck*>& batch) {
  p.add("MULTI");
  for (const PendingAck* c : batch) {
    for (const auto& w : c->writes) p.add(w);
  }
  std::string key = envelope::queue_key(queue);
  redis::Command xack("XACK", key, envelope::kGroupName);
  redis::Command xdel("XDEL", key);
  for (const PendingAck* c : batch) {
    xack.arg(c->entry_id);
    xdel.arg(c->entry_id);
  }
  p.add(xack).add(xdel).add("EXEC");
}

}  // namespace

redis::Pipeline flush_pipeline(std::string_view queue, const std::vector<const PendingAck*>& batch) {
  redis::Pipeline p;
  append_flush(p, queue, batch);
  return p;
}

SeparateFlushes separate_flushes(std::string_view queue, const std::vector<const PendingAck*>& batch) {
  SeparateFlushes out;
  for (const PendingAck* c : batch) {
    const std::size_t before = out.pipeline.size();
    append_flush(out.pipeline, queue, {c});
    out.reply_counts.push_back(out.pipeline.size() - before);
  }
  return out;
}

std::vector<Status> separate_outcomes(const std::vector<redis::Reply>& replies,
                                      const std::vector<std::size_t>& reply_counts) {
  std::size_t total = 0;
  for (std::size_t n : reply_counts) total += n;
  if (total != replies.size()) {
    return std::vector<Status>(reply_counts.size(),
                               Status(Error("completion flush got a reply count that does not match its commands")));
  }
  std::vector<Status> out;
  out.reserve(reply_counts.size());
  auto at = replies.begin();
  for (std::size_t n : reply_counts) {
    const std::vector<redis::Reply> one(at, at + static_cast<std::ptrdiff_t>(n));
    out.push_back(flush_outcome(one));
    at += static_cast<std::ptrdiff_t>(n);
  }
  return out;
}

Status flush_outcome(const std::vector<redis::Reply>& replies) {
  if (replies.empty()) return Error("empty reply to a completion flush");
  const redis::Reply& exec = replies.back();
  if (exec.is_error()) return exec.to_error();
  if (!exec.is_array()) return Error("completion flush transaction was aborted");
  return Status();
}

struct AckBatcher::Queue {
  Queue(asio::any_io_executor ex, std::string name, std::size_t batch, std::uint64_t flush_ms)
      : strand(asio::make_strand(ex)),
        channel(strand, std::max<std::size_t>(256, 4 * batch)),
        timer(strand),
        name(std::move(name)),
        batch(batch),
        delay(bounded_ms(flush_ms)) {}

  // Wakes the flusher from its wait for the deadline so it looks at the
  // channel again; only when it is collecting, so a busy queue does not pay
  // a strand hand-off per completion. The timer is only touched on the strand.
  void wake(const std::shared_ptr<Queue>& self) {
    if (collecting.exchange(false, std::memory_order_acq_rel)) {
      asio::defer(strand, [self] { self->timer.cancel(); });
    }
  }

  asio::strand<asio::any_io_executor> strand;
  CompletionChannel channel;
  asio::steady_timer timer;
  // Set by the flusher before it last looks at the channel and sleeps: a
  // completion sent after that look must wake it. A stale wake only costs
  // one extra look.
  std::atomic<bool> collecting{false};
  std::string name;
  std::size_t batch;
  std::chrono::milliseconds delay;
};

namespace {

asio::awaitable<Status> send_flush(redis::Connection& shared, const std::string& queue,
                                   const std::vector<const PendingAck*>& acks) {
  redis::Pipeline p = flush_pipeline(queue, acks);
  auto r = co_await shared.pipeline(p);
  co_return r ? flush_outcome(*r) : Status(r.error());
}

// Redis discarded the whole transaction because a command was refused as it
// was queued (out of memory, an ACL rule, a malformed write).
bool aborted_when_queued(const Status& status) {
  return !status.ok() && redis::is_exec_abort(status.error());
}

asio::awaitable<void> flush(redis::Connection& shared, const std::string& queue,
                            std::vector<std::shared_ptr<Completion>>& buffer) {
  std::vector<const PendingAck*> acks;
  acks.reserve(buffer.size());
  for (const auto& c : buffer) acks.push_back(&c->ack);
  Status status = co_await send_flush(shared, queue, acks);
  if (aborted_when_queued(status) && buffer.size() > 1) {
    // One completion's refused write must not keep its batchmates pending
    // (to be run again after the visibility timeout, and refused again):
    // each gets a transaction of its own, all sent in one round trip, and
    // only the refused ones fail.
    const SeparateFlushes separate = separate_flushes(queue, acks);
    auto r = co_await shared.pipeline(separate.pipeline);
    std::vector<Status> each = r ? separate_outcomes(*r, separate.reply_counts)
                                 : std::vector<Status>(buffer.size(), Status(r.error()));
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i]->answer.send(std::move(each[i]));
  } else {
    for (auto& c : buffer) c->answer.send(status);
  }
  buffer.clear();
}

}  // namespace

AckBatcher::AckBatcher(asio::any_io_executor executor, redis::Connection& shared,
                       const std::vector<std::string>& queues, std::uint64_t ack_batch,
                       std::uint64_t ack_flush_ms)
    : executor_(executor), shared_(shared) {
  std::size_t batch = ack_batch < 1 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(ack_batch, 1u << 20));
  for (const auto& q : queues) {
    queues_.emplace(q, std::make_shared<Queue>(executor, q, batch, ack_flush_ms));
  }
}

AckBatcher::~AckBatcher() { close(); }

void AckBatcher::close() {
  for (auto& [name, q] : queues_) {
    asio::post(q->strand, [q] {
      q->channel.close();
      q->timer.cancel();
    });
  }
}

void AckBatcher::collect_through(std::shared_ptr<rt::CollectPoint> point) {
  collect_point_ = std::move(point);
}

void AckBatcher::start() {
  for (auto& [name, queue] : queues_) {
    std::shared_ptr<Queue> q = queue;
    redis::Connection* shared = &shared_;
    std::shared_ptr<rt::CollectPoint> point = q->delay.count() > 0 ? collect_point_ : nullptr;
    asio::co_spawn(
        q->strand,
        [q, shared, point]() -> asio::awaitable<void> {
          std::vector<std::shared_ptr<Completion>> buffer;
          buffer.reserve(q->batch);
          BatchWindow window(q->batch, q->delay);
          bool holding = false;
          auto add = [&](std::shared_ptr<Completion> c) {
            buffer.push_back(std::move(c));
            window.add(std::chrono::steady_clock::now());
          };
          auto take_waiting = [&] {
            while (window.room() > 0 &&
                   q->channel.try_receive([&](error_code e, std::shared_ptr<Completion> c) {
                     if (!e && c) add(std::move(c));
                   })) {
            }
          };
          while (true) {
            if (window.size() == 0) {
              auto [ec, first] =
                  co_await q->channel.async_receive(asio::as_tuple(asio::use_awaitable));
              if (ec) break;  // closed and empty
              add(std::move(first));
              if (point) {
                point->hold();
                holding = true;
              }
            }
            // Announce the sleep before the last look: any completion sent
            // after it finds the flag set and wakes the timer.
            q->collecting.store(true, std::memory_order_release);
            // Completions already waiting are taken before an expired
            // deadline is honoured.
            take_waiting();
            const BatchWindow::Step step = window.next(std::chrono::steady_clock::now(), q->channel.is_open());
            if (step.next == BatchWindow::Next::collect) {
              // Sleep until the deadline or a wake; a batch that fills up is
              // flushed at once. A receive is never cancelled, so no
              // completion can be lost to a time-out.
              q->timer.expires_at(step.until);
              co_await q->timer.async_wait(asio::as_tuple(asio::use_awaitable));
              continue;
            }
            if (holding) {
              holding = false;
              if (point->release()) {
                // Results handed back during the window were scheduled just
                // now: let them run first so their completions join this
                // flush (the strand runs this after what is queued before it).
                co_await asio::post(q->strand, asio::use_awaitable);
                take_waiting();
              }
            }
            q->collecting.store(false, std::memory_order_relaxed);
            co_await flush(*shared, q->name, buffer);
            window.flushed();
          }
        },
        // A flusher that ended by an exception would leave every later
        // finish() of its queue waiting forever: stop loudly instead.
        [](std::exception_ptr e) {
          if (e) fatal_exception("completion flusher", e);
        });
  }
}

asio::awaitable<Status> AckBatcher::finish(std::string_view queue, std::string entry_id,
                                            std::vector<redis::Command> writes) {
  auto it = queues_.find(queue);
  if (it == queues_.end()) co_return Error(fmt::format("no completion buffer for queue {}", queue));
  auto [tx, rx] = rt::make_oneshot<Status>();
  auto c = std::make_shared<Completion>(Completion{PendingAck{std::move(entry_id), std::move(writes)}, std::move(tx)});
  const std::shared_ptr<Queue>& q = it->second;
  auto [send_ec] =
      co_await q->channel.async_send(error_code(), std::move(c), asio::as_tuple(asio::use_awaitable));
  if (send_ec) co_return Error("completion flush dropped before it was answered");
  q->wake(q);
  rt::Received<Status> answer = co_await rx.wait();
  if (answer.status != rt::OneShotStatus::value) co_return Error("completion flush dropped before it was answered");
  const Status& status = *answer.value;
  if (!status.ok()) co_return status.error().wrap("completion flush failed");
  co_return Status();
}

}  // namespace nesko::broker
