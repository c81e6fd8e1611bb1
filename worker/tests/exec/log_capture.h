// Log lines as the sink writes them, for tests that check events.
//
// install_test_logging() starts the process's sink once (every level, no
// colour). A LogCapture points standard output at a file for its scope; at
// the end the captured text is echoed to the real standard output, so test
// output is never lost.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logsink/log.h"

namespace nesko::testing {

inline void install_test_logging() {
  ::setenv("NO_COLOR", "1", 1);
  ::unsetenv("NESKO_LOG");
  log::install_logging("debug");
}

class LogCapture {
 public:
  LogCapture() {
    log::wait_until_written(std::chrono::seconds(5));
    std::lock_guard lock(log::stdout_mutex());
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = ::dup(1);
    ::dup2(::fileno(file_), 1);
  }
  ~LogCapture() { stop(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Ends the capture (once) and returns every line written meanwhile.
  const std::string& stop() {
    if (file_ == nullptr) return text_;
    log::wait_until_written(std::chrono::seconds(5));
    {
      std::lock_guard lock(log::stdout_mutex());
      std::fflush(stdout);
      ::dup2(saved_, 1);
      ::close(saved_);
      std::rewind(file_);
      char buf[4096];
      std::size_t n = 0;
      while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
      std::fclose(file_);
      file_ = nullptr;
      std::fwrite(text_.data(), 1, text_.size(), stdout);
      std::fflush(stdout);
    }
    return text_;
  }

  // The captured lines that contain `needle`, without their timestamps.
  std::vector<std::string> lines(std::string_view needle) {
    std::vector<std::string> out;
    const std::string& all = stop();
    std::size_t pos = 0;
    while (pos < all.size()) {
      std::size_t end = all.find('\n', pos);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(pos, end - pos);
      pos = end + 1;
      if (line.find(needle) == std::string::npos) continue;
      // "2026-01-02T03:04:05.678901Z " is 28 bytes.
      out.push_back(line.size() > 28 ? line.substr(28) : line);
    }
    return out;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
  std::string text_;
};

}  // namespace nesko::testing
