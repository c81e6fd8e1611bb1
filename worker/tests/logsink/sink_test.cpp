// The installed logger end to end: the probe executable runs with its own
// environment, and its standard output and error are real pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;

// Matches one plain line: a six-digit fraction, the padded level, a target of word characters and
// colons, then the message and fields captured as one string.
const std::regex kLine(
    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) ([\w:]+): (.*)$)");
const std::regex kDropReport(
    R"(^nesko: log sink dropped (\d+) line\(s\); the log reader could not keep up$)");

// O_CLOEXEC keeps every end from leaking into the probe. Only the copies made by dup2 onto stdout
// and stderr stay open in it, so closing the parent's write end lets the reader see end of file
// when the probe exits.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << errno;
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    // The close helpers reset the descriptor to -1, so closing early and then destroying the pipe
    // closes each end once.
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Fills the pipe until a write would block; returns the bytes written.
std::size_t fill(Pipe& pipe) {
  // The flags belong to the open file description that the probe's stdout will share. Restoring
  // them keeps the probe writing to a blocking pipe.
  const int flags = fcntl(pipe.write, F_GETFL);
  fcntl(pipe.write, F_SETFL, flags | O_NONBLOCK);
  std::size_t total = 0;
  const std::string chunk(4096, '#');
  // Page-sized chunks go first, then single bytes, so the pipe is full to the last byte and the
  // next write blocks.
  for (std::size_t size : {chunk.size(), std::size_t{1}}) {
    while (true) {
      const ssize_t n = ::write(pipe.write, chunk.data(), size);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
  }
  fcntl(pipe.write, F_SETFL, flags);
  return total;
}

struct Environment {
  // NO_COLOR=1 by default gives plain lines that `kLine` can match. Setting a value to nullopt
  // removes the variable entirely.
  std::map<std::string, std::string> vars{{"NO_COLOR", "1"}};
  Environment& set(const std::string& name, std::optional<std::string> value) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
    return *this;
  }
};

pid_t spawn_probe(const std::vector<std::string>& args, const Environment& env, int out_fd,
                  int err_fd) {
  std::vector<std::string> argv_text{NESKO_LOGSINK_PROBE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The char* pointers point into `argv_text` and `env_text`, which stay alive until `posix_spawn`
  // returns.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env.vars) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  pid_t pid = -1;
  // The probe gets only the variables in `env`, not this process's environment. `posix_spawn`
  // returns an error number instead of setting errno.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) ADD_FAILURE() << "posix_spawn: " << rc;
  return pid;
}

// Reads `fd` until `stop` returns true for what was read, or end of file.
// A generous bound turns a hang into a failure instead of a stuck test run.
template <class Stop>
bool read_until(int fd, std::string& into, Stop stop) {
  char buffer[65536];
  while (!stop(into)) {
    pollfd p{fd, POLLIN, 0};
    // One 60-second poll with no data counts as a hang and returns false.
    if (poll(&p, 1, 60'000) <= 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file, or a read error other than EINTR, ends reading with what was collected so far.
    if (n <= 0) return true;
    into.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

bool read_to_end(int fd, std::string& into) {
  return read_until(fd, into, [](const std::string&) { return false; });
}

int wait_status(pid_t pid) {
  int status = 0;
  // Retries when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal maps to 128 plus the signal number. SIGPIPE, for example, gives 128 + 13.
  return 128 + WTERMSIG(status);
}

struct Output {
  std::string out;
  std::string err;
  int status = -1;
};

Output run_probe(const std::vector<std::string>& args, const Environment& env = {}) {
  Pipe out;
  Pipe err;
  const pid_t pid = spawn_probe(args, env, out.write, err.write);
  // The parent's copies of the write ends must be closed, or reading would never reach end of
  // file.
  out.close_write();
  err.close_write();
  Output result;
  // Each stream is small or read while the other is idle; read stdout first.
  EXPECT_TRUE(read_to_end(out.read, result.out)) << "probe stdout stayed open";
  EXPECT_TRUE(read_to_end(err.read, result.err)) << "probe stderr stayed open";
  if (pid > 0) result.status = wait_status(pid);
  return result;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A trailing newline yields no empty last line, and empty text yields no lines.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

struct Event {
  std::string level;
  std::string target;
  std::string rest;
};

std::optional<Event> parse_event(const std::string& line) {
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) return std::nullopt;
  std::string level = m[1];
  // The padding space is dropped, so " INFO" compares equal to "INFO" in `kLevels`.
  if (level.front() == ' ') level.erase(0, 1);
  return Event{level, m[2], m[3]};
}

std::optional<std::uint64_t> parse_drop_report(const std::string& line) {
  std::smatch m;
  if (!std::regex_match(line, m, kDropReport)) return std::nullopt;
  return std::stoull(m[1]);
}

// ---------------------------------------------------------------------------
// Filter selection as the process sees it.

struct FilterCase {
  const char* name;
  std::optional<std::string> nesko_log;
  std::string log_level;
  // Lowest level written per target; absent: nothing.
  std::map<std::string, std::string> lowest;
  std::string stderr_text;
};

// Ascending order: the loop in the test turns every level from a target's lowest one onwards on.
const std::vector<std::string> kLevels{"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
const std::vector<std::string> kTargets{"nesko_worker", "nesko_worker::loops",
                                        "nesko_worker::loops::inner", "nesko_worker::loopsx",
                                        "other"};

std::map<std::string, std::string> every_target(const std::string& level) {
  std::map<std::string, std::string> m;
  for (const auto& t : kTargets) m[t] = level;
  return m;
}

class FilterSelection : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterSelection, WritesExactlyTheEnabledEvents) {
  const FilterCase& c = GetParam();
  // A nullopt `nesko_log` removes NESKO_LOG from the probe's environment.
  const Output r = run_probe({"levels", c.log_level}, Environment{}.set("NESKO_LOG", c.nesko_log));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, c.stderr_text);

  std::set<std::pair<std::string, std::string>> expected;
  // A target missing from `lowest` expects no lines at all. For example,
  // "nesko_worker::loops::inner=off" leaves that target out of the map.
  for (const auto& [target, lowest] : c.lowest) {
    bool on = false;
    for (const auto& level : kLevels) {
      on = on || level == lowest;
      if (on) expected.insert({level, target});
    }
  }
  std::set<std::pair<std::string, std::string>> written;
  for (const auto& line : split_lines(r.out)) {
    const auto event = parse_event(line);
    ASSERT_TRUE(event) << "not a log line: " << line;
    // Every line the "levels" command writes carries the message "probe" and the field n=1.
    EXPECT_EQ(event->rest, "probe n=1");
    written.insert({event->level, event->target});
  }
  EXPECT_EQ(written, expected);
}

// Each case is named after its `name` field, so a failure names the case.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterSelection,
    ::testing::Values(
        FilterCase{"warn_hides_info", std::nullopt, "warn", every_target("WARN"), ""},
        FilterCase{"off_hides_everything", std::nullopt, "off", {}, ""},
        FilterCase{"env_wins_over_log_level",
                   "nesko_worker=debug",
                   "error",
                   {{"nesko_worker", "DEBUG"},
                    {"nesko_worker::loops", "DEBUG"},
                    {"nesko_worker::loops::inner", "DEBUG"},
                    {"nesko_worker::loopsx", "DEBUG"},
                    {"other", "ERROR"}},
                   ""},
        FilterCase{"env_with_one_bad_directive_is_ignored", "nesko_worker=debug,loud", "warn",
                   every_target("WARN"),
                   "ignoring NESKO_LOG: `loud`: not a level name (trace, debug, info, warn, error "
                   "or off) nor `target=level`\n"},
        FilterCase{"env_not_utf8_is_ignored", std::string("\xff"), "warn", every_target("WARN"),
                   "ignoring NESKO_LOG: not valid UTF-8\n"},
        FilterCase{"empty_env_is_no_filter", std::string(""), "warn", every_target("WARN"), ""},
        FilterCase{"bad_log_level_directive_is_reported_and_skipped", std::nullopt,
                   "info,nesko_worker=loud", every_target("INFO"),
                   "ignoring `nesko_worker=loud`: `loud` is not a level name (trace, debug, info, "
                   "warn, error or off)\n"},
        FilterCase{"no_valid_directive_logs_errors", std::nullopt, "loud", every_target("ERROR"),
                   "ignoring `loud`: not a level name (trace, debug, info, warn, error or off) nor "
                   "`target=level`\n"},
        FilterCase{"most_specific_target_wins",
                   std::nullopt,
                   "WARN,nesko_worker::loops=Trace,nesko_worker::loops::inner=off",
                   {{"nesko_worker", "WARN"},
                    {"nesko_worker::loops", "TRACE"},
                    {"nesko_worker::loopsx", "WARN"},
                    {"other", "WARN"}},
                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Colour.

struct ColourCase {
  const char* name;
  std::optional<std::string> no_color;
  bool coloured;
};

class Colour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(Colour, FollowsNoColor) {
  const ColourCase& c = GetParam();
  // Setting NO_COLOR here replaces the default "1". Nullopt removes it, so the "unset" case really
  // is unset.
  const Output r = run_probe({"levels", "info"}, Environment{}.set("NO_COLOR", c.no_color));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  // Any escape byte in stdout counts as colour.
  EXPECT_EQ(r.out.find('\x1b') != std::string::npos, c.coloured) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, Colour,
                         ::testing::Values(ColourCase{"unset", std::nullopt, true},
                                           ColourCase{"empty", std::string(""), true},
                                           ColourCase{"one", std::string("1"), false},
                                           ColourCase{"not_utf8", std::string("\xff"), true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The sink under a reader that stalls, goes away, or keeps up.

TEST(Sink, StalledReaderLosesLinesAndTheNextWrittenLineReportsThem) {
  constexpr long kLines = 20000;
  Pipe out;
  Pipe err;
  // A full pipe: the writer blocks on its first line until we read.
  const std::size_t prefilled = fill(out);
  const pid_t pid = spawn_probe({"burst", std::to_string(kLines)}, {}, out.write, err.write);
  out.close_write();
  err.close_write();

  std::string err_text;
  ASSERT_TRUE(read_until(err.read, err_text, [](const std::string& s) {
    return s.find("burst done\n") != std::string::npos;
  }));
  // "burst done" arrives while stdout is still unread, so every one of the 20000 log calls
  // returned without waiting for the writer.
  ASSERT_EQ(err_text, "burst done\n");  // the logging thread was never held up
  std::string out_text;
  ASSERT_TRUE(read_to_end(out.read, out_text));
  ASSERT_TRUE(read_to_end(err.read, err_text));
  ASSERT_EQ(wait_status(pid), 0) << err_text;

  ASSERT_GE(out_text.size(), prefilled);
  // The prefilled bytes are read first, untouched, before any log output.
  ASSERT_EQ(out_text.substr(0, prefilled), std::string(prefilled, '#'));
  const auto lines = split_lines(out_text.substr(prefilled));
  ASSERT_GE(lines.size(), 3u);

  // The first line written once the reader resumes, then the report.
  const auto first = parse_event(lines[0]);
  ASSERT_TRUE(first) << lines[0];
  EXPECT_EQ(first->rest, "line 0");
  const auto dropped = parse_drop_report(lines[1]);
  ASSERT_TRUE(dropped) << lines[1];

  // Then the queued lines in order, and the line logged after the wait.
  long previous = 0;
  long written = 1;
  for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
    const auto event = parse_event(lines[i]);
    ASSERT_TRUE(event) << lines[i];
    ASSERT_TRUE(event->rest.starts_with("line ")) << lines[i];
    const long n = std::stol(event->rest.substr(5));
    ASSERT_GT(n, previous) << "reordered or repeated";
    previous = n;
    ++written;
  }
  const auto last = parse_event(lines.back());
  ASSERT_TRUE(last) << lines.back();
  EXPECT_EQ(last->rest, "after");

  // Every line is either written or counted, once.
  EXPECT_EQ(static_cast<long>(*dropped), kLines - written);
  // The queue held 8192 lines, plus the one the writer may already have taken.
  EXPECT_GE(written, 8192);
  EXPECT_LE(written, 8193);
}

TEST(Sink, ConcurrentProducersKeepTheirOrderAndEveryLineIsAccountedFor) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 5000;
  const Output r =
      run_probe({"threads", std::to_string(kThreads), std::to_string(kLinesEach)});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = split_lines(r.out);
  ASSERT_FALSE(lines.empty());

  std::vector<int> next(kThreads, 0);
  std::uint64_t written = 0;
  std::uint64_t reported = 0;
  bool saw_final = false;
  // The `quoted` field's quote characters and newline appear escaped inside the quotes, and `i`
  // repeats the line number.
  const std::regex body(R"(^t(\d+) (\d+) text="a \\"quoted\\"\\nvalue" i=(\d+)$)");
  for (const auto& line : lines) {
    // Drop reports can appear anywhere among the lines and are added up separately.
    if (const auto n = parse_drop_report(line)) {
      reported += *n;
      continue;
    }
    ASSERT_FALSE(saw_final) << "a line after the final one: " << line;
    const auto event = parse_event(line);
    ASSERT_TRUE(event) << "torn or malformed line: " << line;
    if (event->rest == "final") {
      saw_final = true;
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(event->rest, m, body)) << line;
    const int thread = std::stoi(m[1]);
    const int i = std::stoi(m[2]);
    ASSERT_LT(thread, kThreads);
    EXPECT_EQ(std::stoi(m[3]), i);
    // Dropped lines leave gaps, so numbers may skip ahead but must never go back.
    ASSERT_GE(i, next[thread]) << "thread " << thread << " reordered";
    next[thread] = i + 1;
    ++written;
  }
  EXPECT_TRUE(saw_final);
  // Every logged line is either written or counted in a report. "final" and the reports themselves
  // are not counted.
  EXPECT_EQ(written + reported, std::uint64_t{kThreads} * kLinesEach);
}

TEST(Sink, ClosedStandardOutputNeitherKillsNorStallsTheProcess) {
  Pipe out;
  Pipe err;
  // With no reader left, every write to the probe's stdout fails with a broken pipe.
  out.close_read();
  const pid_t pid = spawn_probe({"closed", "50"}, {}, out.write, err.write);
  out.close_write();
  err.close_write();
  std::string err_text;
  ASSERT_TRUE(read_to_end(err.read, err_text));
  // Each `wait_until_written` in the probe returned in time, or it would have exited with 3.
  EXPECT_EQ(wait_status(pid), 0) << err_text;  // 128 + SIGPIPE if the write killed it
  EXPECT_EQ(err_text, "alive\n");
}

TEST(Sink, WaitUntilWrittenGivesUpOnAStuckStandardOutput) {
  Pipe out;
  Pipe err;
  // The pipe is full before the probe starts, and nothing reads it, so the probe's first line can
  // never be written.
  fill(out);
  const pid_t pid = spawn_probe({"stuck"}, {}, out.write, err.write);
  out.close_write();
  err.close_write();
  // stdout stays unread until the probe has exited.
  std::string err_text;
  ASSERT_TRUE(read_to_end(err.read, err_text));
  EXPECT_EQ(wait_status(pid), 0) << err_text;
  // The 200 ms wait reported a timeout instead of blocking, and the probe still exited cleanly
  // with its stdout full.
  EXPECT_EQ(err_text, "timed out\n");
}

TEST(Sink, WriterThreadIsNamed) {
  const Output r = run_probe({"names"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto names = split_lines(r.err);
  // Exactly one thread in the probe has the name "nesko-log".
  EXPECT_EQ(std::count(names.begin(), names.end(), "nesko-log"), 1) << r.err;
}

TEST(Sink, SecondInstallStopsTheProcess) {
  const Output r = run_probe({"twice"});
  EXPECT_NE(r.status, 0);
  // A second `install_logging` ends the process with a non-zero status and this single stderr
  // line.
  EXPECT_EQ(r.err, "Unable to install global subscriber\n");
}

}  // namespace
