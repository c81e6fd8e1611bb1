#include "logsink/log.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>

#include "logsink/filter.h"
#include "logsink/format.h"
#include "logsink/line_queue.h"

namespace nesko::log {
namespace {

// Buffers above this size are released rather than kept for reuse, so one
// huge line does not pin its memory in the ring for good.
constexpr std::size_t kKeepBufferBytes = 1024;

struct Sink {
  LineQueue queue;
  std::atomic<std::uint64_t> dropped{0};
  // Lines written and flushed, counted in queue order: a queue position p
  // has been written once written > p.
  std::atomic<std::uint64_t> written{0};
  // Set by the writer just before it sleeps; a producer that clears it wakes
  // the writer.
  std::atomic<std::uint32_t> writer_sleeping{0};
  // A forked child has the sink's memory but not its writer thread.
  std::atomic<bool> writer_gone{false};

  std::atomic<int> waiters{0};
  std::mutex waiters_mutex;
  std::condition_variable written_cv;
};

std::atomic<Sink*> g_sink{nullptr};
std::atomic<const Filter*> g_filter{nullptr};
// Quick answers for enabled(): below g_lowest nothing passes, at or above
// g_highest everything does. Before install_logging nothing passes.
std::atomic<std::uint8_t> g_lowest{static_cast<std::uint8_t>(Threshold::off)};
std::atomic<std::uint8_t> g_highest{static_cast<std::uint8_t>(Threshold::off)};
std::atomic<bool> g_colour{false};
std::atomic<bool> g_json{false};

[[noreturn]] void die(const char* message) {
  std::fflush(stdout);
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

void keep_or_release(std::string& buffer) {
  if (buffer.capacity() > kKeepBufferBytes) {
    std::string().swap(buffer);
  } else {
    buffer.clear();
  }
}

void wait_for_line(Sink& sink, std::string& line) {
  while (!sink.queue.try_pop(line)) {
    sink.writer_sleeping.store(1, std::memory_order_relaxed);
    // Pairs with the fence in offer(): either the re-check below sees the
    // producer's line, or the producer sees the flag and wakes us.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sink.queue.try_pop(line)) {
      sink.writer_sleeping.store(0, std::memory_order_relaxed);
      return;
    }
    sink.writer_sleeping.wait(1, std::memory_order_acquire);
  }
}

// A write to a closed pipe raises SIGPIPE at this thread, which blocks it;
// take it off the pending set so it cannot pile up.
void discard_pending_sigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  const timespec no_wait{0, 0};
  sigtimedwait(&pipe, nullptr, &no_wait);
}

void write_line(Sink& sink, const std::string& line, std::uint64_t& reported) {
  std::lock_guard lock(stdout_mutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed before reading the count: a write that blocked on a stalled
  // reader has then completed, and the report covers every line dropped
  // meanwhile.
  std::fflush(stdout);
  const std::uint64_t dropped = sink.dropped.load(std::memory_order_relaxed);
  if (dropped > reported) {
    if (g_json.load(std::memory_order_relaxed)) {
      std::string report;
      const Field count = field("dropped", dropped - reported);
      format_json_line(report, std::chrono::system_clock::now(), Level::warn, "nesko_worker::log",
                       "log sink dropped lines; the log reader could not keep up",
                       std::span<const Field>(&count, 1));
      std::fwrite(report.data(), 1, report.size(), stdout);
    } else {
      std::fprintf(stdout,
                   "nesko: log sink dropped %llu line(s); the log reader could not keep up\n",
                   static_cast<unsigned long long>(dropped - reported));
    }
    reported = dropped;
    std::fflush(stdout);
  }
  // stdio has already discarded what it could not write; the lines are lost
  // and writing carries on.
  if (std::ferror(stdout)) {
    std::clearerr(stdout);
    discard_pending_sigpipe();
  }
}

void* writer_main(void* arg) {
  Sink& sink = *static_cast<Sink*>(arg);
  std::string line;
  std::uint64_t reported = 0;
  while (true) {
    wait_for_line(sink, line);
    write_line(sink, line, reported);
    keep_or_release(line);
    sink.written.fetch_add(1, std::memory_order_seq_cst);
    if (sink.waiters.load(std::memory_order_seq_cst) > 0) {
      { std::lock_guard lock(sink.waiters_mutex); }
      sink.written_cv.notify_all();
    }
  }
}

void start_writer(Sink& sink) {
  // The writer blocks every asynchronous signal from birth: SIGTERM and
  // SIGINT go to the threads that handle them rather than interrupting a
  // write (stdio would drop the line on EINTR), and SIGPIPE from a closed
  // stdout becomes an EPIPE error instead of killing the process.
  sigset_t blocked;
  sigfillset(&blocked);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&blocked, fault);
  sigset_t previous;
  pthread_sigmask(SIG_SETMASK, &blocked, &previous);

  pthread_attr_t attr;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    started = pthread_create(&thread, &attr, writer_main, &sink) == 0;
    // Named before install_logging returns; the thread never exits, so its
    // handle stays valid.
    if (started) pthread_setname_np(thread, "nesko-log");
    pthread_attr_destroy(&attr);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) die("failed to spawn nesko-log thread");
}

void on_fork_child() {
  if (Sink* sink = g_sink.load(std::memory_order_acquire)) {
    sink->writer_gone.store(true, std::memory_order_release);
  }
}

void offer(Sink& sink, std::string& line) {
  if (line.empty()) return;
  if (sink.writer_gone.load(std::memory_order_relaxed) || !sink.queue.try_push(line)) {
    sink.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sink.writer_sleeping.load(std::memory_order_relaxed) != 0 &&
      sink.writer_sleeping.exchange(0, std::memory_order_acq_rel) != 0) {
    sink.writer_sleeping.notify_one();
  }
}

}  // namespace

void install_logging(std::string_view log_level, LineFormat format) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) die("Unable to install global subscriber");

  std::optional<std::string_view> env;
  if (const char* value = std::getenv("NESKO_LOG")) env = value;
  std::string diagnostics;
  // Lives as long as the process, like the sink: log calls may run on any
  // thread until the very end.
  const Filter* filter = new Filter(choose_filter(env, log_level, diagnostics));
  if (!diagnostics.empty()) {
    std::fputs(diagnostics.c_str(), stderr);
    std::fflush(stderr);
  }

  Sink* sink = new Sink;
  start_writer(*sink);
  if (pthread_atfork(nullptr, nullptr, on_fork_child) != 0) {
    die("Unable to install global subscriber");
  }

  g_colour.store(colour_wanted(std::getenv("NO_COLOR")), std::memory_order_relaxed);
  g_json.store(format == LineFormat::json, std::memory_order_relaxed);
  g_sink.store(sink, std::memory_order_release);
  g_filter.store(filter, std::memory_order_release);
  g_highest.store(static_cast<std::uint8_t>(filter->highest()), std::memory_order_release);
  g_lowest.store(static_cast<std::uint8_t>(filter->lowest()), std::memory_order_release);
}

std::optional<LineFormat> parse_line_format(std::string_view name) {
  if (name == "text") return LineFormat::text;
  if (name == "json") return LineFormat::json;
  return std::nullopt;
}

bool enabled(Level level, std::string_view target) {
  const auto value = static_cast<std::uint8_t>(level);
  if (value < g_lowest.load(std::memory_order_relaxed)) return false;
  if (value >= g_highest.load(std::memory_order_relaxed)) return true;
  const Filter* filter = g_filter.load(std::memory_order_acquire);
  return filter != nullptr && filter->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  thread_local std::string buffer;
  buffer.clear();
  const std::span<const Field> field_span(fields.begin(), fields.size());
  if (g_json.load(std::memory_order_relaxed)) {
    format_json_line(buffer, std::chrono::system_clock::now(), level, target, message, field_span);
  } else {
    format_line(buffer, std::chrono::system_clock::now(), level, target, message, field_span,
                g_colour.load(std::memory_order_relaxed));
  }
  offer(*sink, buffer);
  // On success `buffer` is now a spare from the ring; after a drop it still
  // holds the line, which may be large.
  keep_or_release(buffer);
}

std::uint64_t dropped_count() {
  const Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink == nullptr ? 0 : sink->dropped.load(std::memory_order_relaxed);
}

bool wait_until_written(std::chrono::milliseconds max) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return true;
  const std::uint64_t target = sink->queue.claimed();
  const auto done = [&] { return sink->written.load(std::memory_order_seq_cst) >= target; };
  if (done()) return true;
  if (sink->writer_gone.load(std::memory_order_acquire)) return false;

  const auto deadline = std::chrono::steady_clock::now() + max;
  sink->waiters.fetch_add(1, std::memory_order_seq_cst);
  bool ok;
  {
    std::unique_lock lock(sink->waiters_mutex);
    ok = sink->written_cv.wait_until(lock, deadline, done);
  }
  sink->waiters.fetch_sub(1, std::memory_order_seq_cst);
  return ok;
}

std::mutex& stdout_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace nesko::log
