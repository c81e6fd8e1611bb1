// The worker's log lines, as a test sees them: standard output runs through
// a pipe whose reader keeps every line and passes everything on to the real
// standard output. Installed once per test process, with the log sink.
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

class LogCapture {
 public:
  // The capture, installed on first use with logging for nesko_worker::loops
  // at debug and everything else at warn.
  static LogCapture& get();

  // A position in the captured lines.
  std::size_t mark();
  // The events written since `mark`, once everything logged before the call
  // has been written.
  std::vector<LogEvent> since(std::size_t mark);

 private:
  LogCapture();
  // Waits for the log sink, then for the reader to see everything written.
  void sync();
  void pass_through();
  void read_loop();
  struct State;
  State* state_;
};

// Events of `level` whose text starts with `prefix`.
std::vector<LogEvent> matching(const std::vector<LogEvent>& events, std::string_view level,
                               std::string_view prefix);

}  // namespace nesko::testing
