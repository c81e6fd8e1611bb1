/*
 * Captures standard output for tests. The constructor points stdout at a pipe, and a detached
 * reader thread splits what arrives into lines, echoes each line to the saved real stdout and
 * keeps it. pass_through writes numbered marker lines under the log sink's stdout mutex and waits
 * until the reader has consumed them, so mark, since and raw_since see everything written before
 * the call. since parses kept lines into level, target and message; LogCapture and matching filter
 * them. One LogTap is created per process and never deleted.
 */
#include "support/log_capture.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "logsink/log.h"

namespace nesko::testing {

// Shared by test threads and the reader thread; mu guards partial, lines, syncs_seen and
// syncs_sent.
struct LogTap::State {
  int out = -1;  // the real standard output
  int read = -1;
  std::mutex mu;
  std::condition_variable cv;
  // Bytes after the last newline, held until the rest of their line arrives.
  std::string partial;
  std::vector<std::string> lines;
  // syncs_seen counts markers the reader consumed and syncs_sent counts markers written;
  // pass_through waits for seen to reach the number it sent.
  std::uint64_t syncs_seen = 0;
  std::uint64_t syncs_sent = 0;
  std::thread reader;
};

namespace {
// Lines with this prefix are counted by the reader, never kept or echoed.
constexpr std::string_view kSyncPrefix = "#nesko-test-sync ";
}

namespace {
LogTap* g_tap = nullptr;
std::mutex g_tap_mu;
}  // namespace

void install_test_logging(const char* filter) {
  std::lock_guard lock(g_tap_mu);
  if (g_tap == nullptr) g_tap = new LogTap(filter);  // lives as long as the process
}

// Installs the tap with the default filter if no call has done so yet.
LogTap& LogTap::get() {
  install_test_logging();
  return *g_tap;
}

LogTap::LogTap(const char* filter) : state_(new State()) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  // Flushes first so bytes buffered before the switch reach the real output rather than the pipe.
  std::fflush(stdout);
  // The duplicate is where the reader echoes lines and what the atexit handler restores.
  state_->out = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  state_->read = fds[0];
  state_->reader = std::thread([this] { read_loop(); });
  // Detached and never joined; the LogTap it captures as `this` is never deleted.
  state_->reader.detach();
  ::setenv("NO_COLOR", "1", 1);
  ::unsetenv("NESKO_LOG");
  // The environment is set before the sink is installed.
  log::install_logging(filter);
  // What the test framework prints last must still reach the real output.
  std::atexit([] {
    // Runs a final marker round trip so the reader has echoed everything before stdout is pointed
    // back at the real output.
    LogTap& c = get();
    c.pass_through();
    std::fflush(stdout);
    ::dup2(c.state_->out, STDOUT_FILENO);
  });
}

void LogTap::read_loop() {
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(state_->read, buf, sizeof buf);
    // The loop ends at end of file or on a read error.
    if (n <= 0) return;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    std::lock_guard lock(state_->mu);
    state_->partial.append(chunk);
    std::size_t start = 0;
    std::size_t nl;
    // Each complete line is split off; for example, partial "a\nb" yields line "a" and keeps "b".
    while ((nl = state_->partial.find('\n', start)) != std::string::npos) {
      std::string line = state_->partial.substr(start, nl - start);
      start = nl + 1;
      if (line.starts_with(kSyncPrefix)) {
        ++state_->syncs_seen;
        continue;
      }
      (void)!::write(state_->out, line.data(), line.size());
      (void)!::write(state_->out, "\n", 1);
      state_->lines.push_back(std::move(line));
    }
    // Drops only the consumed prefix, keeping any unfinished line.
    state_->partial.erase(0, start);
    // Wakes pass_through waiters after every chunk.
    state_->cv.notify_all();
  }
}

void LogTap::sync() {
  // First lets the log sink write what is queued (up to 5 s), then runs the marker round trip.
  log::wait_until_written(std::chrono::seconds(5));
  pass_through();
}

void LogTap::pass_through() {
  std::uint64_t want;
  {
    // While the mutex is held, no log line written under it can interleave with the marker.
    std::lock_guard out_lock(log::stdout_mutex());
    {
      std::lock_guard lock(state_->mu);
      // Each caller takes its number under mu, so concurrent callers wait for distinct markers.
      want = ++state_->syncs_sent;
    }
    std::fprintf(stdout, "%.*s%llu\n", static_cast<int>(kSyncPrefix.size()), kSyncPrefix.data(),
                 static_cast<unsigned long long>(want));
    std::fflush(stdout);
  }
  std::unique_lock lock(state_->mu);
  // Returns after 5 s even if the marker was not seen.
  state_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return state_->syncs_seen >= want; });
}

std::size_t LogTap::mark() {
  sync();
  std::lock_guard lock(state_->mu);
  return state_->lines.size();
}

std::vector<LogEvent> LogTap::since(std::size_t mark) {
  sync();
  std::vector<LogEvent> events;
  std::lock_guard lock(state_->mu);
  for (std::size_t i = mark; i < state_->lines.size(); ++i) {
    // "{time} {LEVEL} {target}: {message and fields}"; the level is padded.
    std::string_view line = state_->lines[i];
    // The first space ends the timestamp; padding spaces before the level are skipped next.
    std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view rest = line.substr(sp + 1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    std::size_t level_end = rest.find(' ');
    std::size_t colon = rest.find(": ");
    // Lines without a level or a ": " after it are skipped, not reported.
    if (level_end == std::string_view::npos || colon == std::string_view::npos) continue;
    events.push_back(LogEvent{std::string(rest.substr(0, level_end)),
                              std::string(rest.substr(level_end + 1, colon - level_end - 1)),
                              std::string(rest.substr(colon + 2))});
  }
  return events;
}

std::vector<std::string> LogTap::raw_since(std::size_t mark) {
  sync();
  std::lock_guard lock(state_->mu);
  // A mark at or past the end yields nothing.
  if (mark >= state_->lines.size()) return {};
  return std::vector<std::string>(state_->lines.begin() + static_cast<std::ptrdiff_t>(mark), state_->lines.end());
}

std::vector<std::string> LogCapture::lines(std::string_view needle) const {
  std::vector<std::string> out;
  for (std::string& line : LogTap::get().raw_since(mark_)) {
    // The needle is matched anywhere in the whole line, timestamp included.
    if (line.find(needle) == std::string::npos) continue;
    // "2026-01-02T03:04:05.678901Z " is 28 bytes.
    out.push_back(line.size() > 28 ? line.substr(28) : std::move(line));
  }
  return out;
}

std::vector<LogEvent> matching(const std::vector<LogEvent>& events, std::string_view level,
                               std::string_view prefix) {
  std::vector<LogEvent> out;
  for (const auto& e : events) {
    // The level must match exactly; the message only needs the prefix.
    if (e.level == level && std::string_view(e.message).starts_with(prefix)) out.push_back(e);
  }
  return out;
}

}  // namespace nesko::testing
