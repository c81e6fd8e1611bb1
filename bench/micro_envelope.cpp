// Micro-benchmarks of the per-task work around an envelope: parsing the
// envelope a client wrote, and building the pipeline that acknowledges a
// full batch of 64 finished tasks (their result SETs, one XACK, one XDEL,
// inside MULTI/EXEC).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "broker/broker.h"
#include "broker/ack_batcher.h"
#include "envelope/envelope.h"
#include "envelope/records.h"
#include "json/value.h"

namespace {

using nesko::broker::PendingAck;

// What the Python client writes for a task with one small positional
// argument and one keyword argument: 414 bytes.
const std::string kEnvelope =
    R"({"v":1,"id":"c902e51c44ad49a9a82dd4f617000ba3","task":"myproj.tasks.resize",)"
    R"("args":["/img/1.png",640],"kwargs":{"quality":85},"queue":"default","kind":"io",)"
    R"("retries":0,"max_retries":3,"backoff_base_ms":500,"backoff_factor":2.0,)"
    R"("backoff_max_ms":60000,"jitter":true,"timeout_ms":300000,"soft_timeout_ms":null,)"
    R"("idempotency_key":null,"store_result":true,"enqueued_at":1765000000000,)"
    R"("not_before":null,"expires_at":null})";

constexpr std::size_t kBatch = 64;
constexpr std::uint64_t kFinishedAt = 1765000000123;

std::string task_id(std::size_t i) {
  std::string id = "c902e51c44ad49a9a82dd4f617000000";
  for (std::size_t k = 0; k < 6; ++k) id[id.size() - 1 - k] = "0123456789abcdef"[(i >> (4 * k)) & 0xf];
  return id;
}

std::string entry_id(std::size_t i) { return "1765000000123-" + std::to_string(i); }

void BM_ParseEnvelope(benchmark::State& state) {
  for (auto _ : state) {
    auto env = nesko::envelope::parse_envelope(kEnvelope);
    if (!env) {
      state.SkipWithError("the envelope did not parse");
      break;
    }
    benchmark::DoNotOptimize(env);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEnvelope.size()));
  state.counters["bytes"] = static_cast<double>(kEnvelope.size());
}
BENCHMARK(BM_ParseEnvelope);

// flush_pipeline alone: the 64 completions already hold their result SETs,
// as they do when the flusher takes them from its buffer.
void BM_FlushPipeline64(benchmark::State& state) {
  const std::string record = nesko::envelope::success_record(nesko::json::Value::from_u64(42), kFinishedAt);
  std::vector<PendingAck> acks;
  acks.reserve(kBatch);
  for (std::size_t i = 0; i < kBatch; ++i) {
    PendingAck a;
    a.entry_id = entry_id(i);
    a.writes.push_back(nesko::broker::result_write(task_id(i), record, 3600));
    acks.push_back(std::move(a));
  }
  std::vector<const PendingAck*> batch;
  for (const auto& a : acks) batch.push_back(&a);
  std::size_t bytes = 0;
  for (auto _ : state) {
    nesko::redis::Pipeline p = nesko::broker::flush_pipeline("default", batch);
    bytes = p.encoded().size();
    benchmark::DoNotOptimize(p);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["per_task"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FlushPipeline64);

// The whole write side of 64 successes: each result record and its SET
// command (built as each task finishes), then the flush pipeline.
void BM_FlushWithRecords64(benchmark::State& state) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kBatch; ++i) ids.push_back(task_id(i));
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < kBatch; ++i) entries.push_back(entry_id(i));
  for (auto _ : state) {
    std::vector<PendingAck> acks;
    acks.reserve(kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) {
      PendingAck a;
      a.entry_id = entries[i];
      a.writes.push_back(nesko::broker::result_write(
          ids[i], nesko::envelope::success_record(nesko::json::Value(), kFinishedAt), 3600));
      acks.push_back(std::move(a));
    }
    std::vector<const PendingAck*> batch;
    batch.reserve(kBatch);
    for (const auto& a : acks) batch.push_back(&a);
    nesko::redis::Pipeline p = nesko::broker::flush_pipeline("default", batch);
    benchmark::DoNotOptimize(p);
  }
  state.counters["per_task"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FlushWithRecords64);

}  // namespace

BENCHMARK_MAIN();
