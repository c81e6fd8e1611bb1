// The worker's log lines, as a test sees them: standard output runs through
// a pipe whose reader keeps every line and passes everything on to the real
// standard output, so test output is never lost. Installed once per test
// process, with the log sink (no colour, NESKO_LOG ignored).
//
//   install_test_logging();            // once, e.g. in a test environment
//   LogCapture log;                    // a scope of interest
//   ... log.lines("-> DLQ") ...        // its lines that contain the text
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nesko::testing {

struct LogEvent {
  std::string level;    // "INFO", "WARN", ...
  std::string target;   // "nesko_worker::loops"
  std::string message;  // message and fields, as written
};

// Installs the tap and the log sink with `filter` (a NESKO_LOG value); the
// first call wins.
void install_test_logging(const char* filter = "debug");

class LogTap {
 public:
  // The tap; installs it with the default filter when nothing did yet.
  static LogTap& get();

  // A position in the captured lines.
  std::size_t mark();
  // The events written since `mark`, once everything logged before the call
  // has been written.
  std::vector<LogEvent> since(std::size_t mark);
  // The same lines as written.
  std::vector<std::string> raw_since(std::size_t mark);

 private:
  explicit LogTap(const char* filter);
  friend void install_test_logging(const char* filter);
  // Waits for the log sink, then for the reader to see everything written.
  void sync();
  void pass_through();
  void read_loop();
  struct State;
  State* state_;
};

// The log lines written from its construction on.
class LogCapture {
 public:
  LogCapture() : mark_(LogTap::get().mark()) {}
  // The lines so far that contain `needle`, without their timestamps
  // (" WARN nesko_worker::dispatch: ...": the level is padded to 5).
  std::vector<std::string> lines(std::string_view needle) const;
  std::vector<LogEvent> events() const { return LogTap::get().since(mark_); }

 private:
  std::size_t mark_;
};

// Events of `level` whose text starts with `prefix`.
std::vector<LogEvent> matching(const std::vector<LogEvent>& events, std::string_view level,
                               std::string_view prefix);

}  // namespace nesko::testing
