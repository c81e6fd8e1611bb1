/*
 * Redirects the process's standard output into a pipe. A detached reader thread splits the piped
 * bytes into lines, copies each line to the saved real output and keeps it. Tests take mark() and
 * later since() to get the lines logged in between, parsed into level, target and message. Both
 * call sync(), which waits for the log sink and then writes a numbered marker line through
 * standard output. The pipe preserves order, so once the reader has counted that marker, every
 * earlier line is stored.
 */
#include "log_capture.h"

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

// Reached through a raw pointer that is never freed, like the capture itself.
struct LogCapture::State {
  int out = -1;  // the real standard output
  int read = -1;
  std::mutex mu;
  std::condition_variable cv;
  // Bytes after the last newline, held until a later chunk completes the line.
  std::string partial;
  std::vector<std::string> lines;
  std::uint64_t syncs_seen = 0;
  // Markers are numbered by syncs_sent; syncs_seen counts those the reader consumed, and waiters
  // compare the two.
  std::uint64_t syncs_sent = 0;
  std::thread reader;
};

namespace {
constexpr std::string_view kSyncPrefix = "#nesko-test-sync ";
}

LogCapture& LogCapture::get() {
  // Never deleted, so state_ stays valid for the detached reader and the exit handler.
  static LogCapture* capture = new LogCapture();  // lives as long as the process
  return *capture;
}

LogCapture::LogCapture() : state_(new State()) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  // Flushing before the swap sends already-buffered output to the real descriptor rather than into
  // the pipe.
  std::fflush(stdout);
  // The saved duplicate is where the reader copies lines. After the dup2, descriptor 1 holds the
  // pipe's write end, and the original write descriptor is closed.
  state_->out = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  state_->read = fds[0];
  state_->reader = std::thread([this] { read_loop(); });
  // The reader blocks in read() for the process's life, because descriptor 1 keeps the write end
  // open.
  state_->reader.detach();
  ::setenv("NO_COLOR", "1", 1);
  log::install_logging("nesko_worker::loops=debug,warn");
  // What the test framework prints last must still reach the real output.
  std::atexit([] {
    LogCapture& c = get();
    // Drains lines still in the pipe before descriptor 1 is pointed back at the real output.
    c.pass_through();
    std::fflush(stdout);
    ::dup2(c.state_->out, STDOUT_FILENO);
  });
}

void LogCapture::read_loop() {
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(state_->read, buf, sizeof buf);
    // Ends on end-of-file or a read error.
    if (n <= 0) return;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    std::lock_guard lock(state_->mu);
    state_->partial.append(chunk);
    std::size_t start = 0;
    std::size_t nl;
    // Example: partial "ab\ncd" yields line "ab" and keeps "cd".
    while ((nl = state_->partial.find('\n', start)) != std::string::npos) {
      std::string line = state_->partial.substr(start, nl - start);
      start = nl + 1;
      // Marker lines are counted but neither echoed nor stored.
      if (line.starts_with(kSyncPrefix)) {
        ++state_->syncs_seen;
        continue;
      }
      (void)!::write(state_->out, line.data(), line.size());
      (void)!::write(state_->out, "\n", 1);
      state_->lines.push_back(std::move(line));
    }
    state_->partial.erase(0, start);
    state_->cv.notify_all();
  }
}

void LogCapture::sync() {
  log::wait_until_written(std::chrono::seconds(5));
  pass_through();
}

void LogCapture::pass_through() {
  std::uint64_t want;
  {
    // Holding the sink's output mutex keeps the marker from landing inside a log line being
    // written.
    std::lock_guard out_lock(log::stdout_mutex());
    {
      std::lock_guard lock(state_->mu);
      want = ++state_->syncs_sent;
    }
    std::fprintf(stdout, "%.*s%llu\n", static_cast<int>(kSyncPrefix.size()), kSyncPrefix.data(),
                 static_cast<unsigned long long>(want));
    std::fflush(stdout);
  }
  std::unique_lock lock(state_->mu);
  // Gives up after five seconds even if the marker was not seen.
  state_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return state_->syncs_seen >= want; });
}

std::size_t LogCapture::mark() {
  sync();
  std::lock_guard lock(state_->mu);
  return state_->lines.size();
}

std::vector<LogEvent> LogCapture::since(std::size_t mark) {
  sync();
  std::vector<LogEvent> events;
  std::lock_guard lock(state_->mu);
  for (std::size_t i = mark; i < state_->lines.size(); ++i) {
    // "{time} {LEVEL} {target}: {message and fields}"; the level is padded.
    std::string_view line = state_->lines[i];
    // Example: "12:00:01  INFO nesko_worker::loops: moved n=3" gives level "INFO", target
    // "nesko_worker::loops" and message "moved n=3". Lines without a space or ": " are skipped.
    std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view rest = line.substr(sp + 1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    std::size_t level_end = rest.find(' ');
    std::size_t colon = rest.find(": ");
    if (level_end == std::string_view::npos || colon == std::string_view::npos) continue;
    events.push_back(LogEvent{std::string(rest.substr(0, level_end)),
                              std::string(rest.substr(level_end + 1, colon - level_end - 1)),
                              std::string(rest.substr(colon + 2))});
  }
  return events;
}

std::vector<LogEvent> matching(const std::vector<LogEvent>& events, std::string_view level,
                               std::string_view prefix) {
  std::vector<LogEvent> out;
  for (const auto& e : events) {
    // The level must match exactly; only the message is matched by prefix.
    if (e.level == level && std::string_view(e.message).starts_with(prefix)) out.push_back(e);
  }
  return out;
}

}  // namespace nesko::testing
