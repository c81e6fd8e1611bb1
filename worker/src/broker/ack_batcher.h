// Acknowledgement batching: every finished entry is acknowledged (XACK) and
// deleted (XDEL) together with the writes that finish it, per queue, in one
// pipeline per batch. A batch is flushed when it holds `ack_batch` entries or
// when its oldest entry has waited `ack_flush_ms`, whichever comes first
// (the decision is BatchWindow's).
// The writes precede XACK, and the whole flush is one MULTI/EXEC sent in one
// round trip: a write Redis refuses when it is queued (out of memory under
// noeviction) aborts the transaction, so an entry is never acknowledged
// unless its result, retry or dead letter was accepted with it.
// Thread rule: finish() may be called from any runtime thread; each queue's
// flusher runs on its own strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "redis/command.h"
#include "redis/connection.h"
#include "rt/collect_point.h"

namespace nesko::broker {

// The pipeline of one flush: MULTI, each completion's writes in arrival
// order, XACK nesko:q:{queue} nesko {ids...}, XDEL nesko:q:{queue} {ids...},
// EXEC.
struct PendingAck {
  std::string entry_id;
  std::vector<redis::Command> writes;
};
redis::Pipeline flush_pipeline(std::string_view queue, const std::vector<const PendingAck*>& batch);
// Whether the flush took effect, from its replies: an aborted or refused
// transaction is an error; errors raised while executing are not.
Status flush_outcome(const std::vector<redis::Reply>& replies);

// After a refused transaction the batch is flushed again with one
// transaction per completion, all in one pipeline (one round trip): those
// transactions, and how many replies each one gets.
struct SeparateFlushes {
  redis::Pipeline pipeline;
  std::vector<std::size_t> reply_counts;
};
SeparateFlushes separate_flushes(std::string_view queue, const std::vector<const PendingAck*>& batch);
// Each transaction's outcome, in order; a reply vector of the wrong length
// fails them all.
std::vector<Status> separate_outcomes(const std::vector<redis::Reply>& replies,
                                      const std::vector<std::size_t>& reply_counts);

class AckBatcher {
 public:
  // One buffer and one flusher per queue. `ack_batch` below 1 acts as 1.
  AckBatcher(boost::asio::any_io_executor executor, redis::Connection& shared,
              const std::vector<std::string>& queues, std::uint64_t ack_batch,
              std::uint64_t ack_flush_ms);
  ~AckBatcher();
  AckBatcher(const AckBatcher&) = delete;
  AckBatcher& operator=(const AckBatcher&) = delete;

  // While a queue's flush window is open (a flush delay above 0), its
  // flusher holds `point`, and releases it at the deadline before taking
  // its batch: results handed back meanwhile are collected then and their
  // completions join that flush. Before start().
  void collect_through(std::shared_ptr<rt::CollectPoint> point);

  // Starts the flusher tasks.
  void start();

  // Hands a finished entry to its queue's buffer (waiting for room when the
  // buffer is full) and waits until the flush that carries it is answered.
  // Errors: "no completion buffer for queue {queue}", "completion flush
  // failed: {error}", "completion flush dropped before it was answered".
  boost::asio::awaitable<Status> finish(std::string_view queue, std::string entry_id,
                                        std::vector<redis::Command> writes);

  // Closes every buffer: each flusher flushes the completions it has taken
  // and ends. Completions still in a queue's channel, and later ones, are
  // answered "completion flush dropped before it was answered" once the
  // buffers are destroyed (their entries stay pending in Redis). The worker
  // never closes: it exits with flushers running; tests close.
  void close();

 private:
  struct Queue;
  std::map<std::string, std::shared_ptr<Queue>, std::less<>> queues_;
  boost::asio::any_io_executor executor_;
  redis::Connection& shared_;
  std::shared_ptr<rt::CollectPoint> collect_point_;
};

}  // namespace nesko::broker
