// Structured logging for every thread of the process.
//
// An event is a level, a target ("nesko_worker" or "nesko_worker::{module}"),
// a message and named fields. install_logging() builds the filter and starts
// the `nesko-log` writer thread; after that any thread may log. A log call
// formats its line into a private buffer and offers it to a bounded queue
// (8192 lines) without ever blocking: a full queue drops the line and counts
// it, and the writer reports the count in-band after the next written line.
//
// Call sites use the NESKO_* macros, which skip the formatting entirely when
// the filter rejects the event:
//
//   NESKO_INFO("nesko_worker", "drained cleanly");
//   NESKO_WARN("nesko_worker", fmt::format("drain timeout: leaving {} tasks", n),
//              {log::field("task", name), log::field("timeout_ms", ms)});
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nesko::log {

enum class Level : std::uint8_t { trace = 0, debug, info, warn, error };

// One named field. How its value is written is fixed by the kind the call
// site chose: display text unquoted, plain text quoted and escaped, integers
// in decimal, booleans as true/false.
struct Field {
  struct Display { std::string_view text; };
  struct Quoted { std::string_view text; };
  std::string_view name;
  std::variant<Display, Quoted, std::int64_t, std::uint64_t, bool> value;
};

// Display fields: written as their text, unquoted.
inline Field field(std::string_view name, std::string_view text) { return {name, Field::Display{text}}; }
inline Field field(std::string_view name, const std::string& text) { return {name, Field::Display{text}}; }
inline Field field(std::string_view name, const char* text) { return {name, Field::Display{text}}; }
inline Field field(std::string_view name, bool v) { return {name, v}; }
inline Field field(std::string_view name, std::int64_t v) { return {name, v}; }
inline Field field(std::string_view name, std::uint64_t v) { return {name, v}; }
inline Field field(std::string_view name, int v) { return {name, static_cast<std::int64_t>(v)}; }
inline Field field(std::string_view name, unsigned v) { return {name, static_cast<std::uint64_t>(v)}; }
inline Field field(std::string_view name, long long v) { return {name, static_cast<std::int64_t>(v)}; }
inline Field field(std::string_view name, unsigned long long v) { return {name, static_cast<std::uint64_t>(v)}; }
// A plain text field: written in double quotes with escapes.
inline Field quoted(std::string_view name, std::string_view text) { return {name, Field::Quoted{text}}; }
// Text that came from outside (a stream entry, another client of Redis):
// unquoted while it is one plain word, quoted and escaped as soon as a space,
// "=", '"' or a control character could make it read as further fields.
inline Field foreign(std::string_view name, std::string_view text) {
  bool plain = !text.empty();
  for (const unsigned char c : text) plain = plain && c > 0x20 && c != 0x7f && c != '=' && c != '"';
  return plain ? field(name, text) : quoted(name, text);
}

// Builds the filter from `log_level` (or the NESKO_LOG environment variable,
// which wins when every directive of it parses), creates the sink and starts
// the writer thread. Call once, first thing in main. Stops the process with
// "failed to spawn nesko-log thread" if the thread cannot start, and with
// "Unable to install global subscriber" when called a second time.
//
// Directives are comma-separated: a level name (trace, debug, info, warn,
// error, off) for every target, or `target=level` for that target and the
// targets below it; the longest matching target wins. A `log_level`
// directive that does not parse is reported on standard error as
// "ignoring `{directive}`: {reason}" and skipped. Targets no directive covers
// (every target, when no directive is valid) log errors only. Colour unless
// NO_COLOR is set to a non-empty value (text lines only; JSON lines never
// carry colour).
enum class LineFormat : std::uint8_t { text, json };
void install_logging(std::string_view log_level, LineFormat format = LineFormat::text);

// "text" or "json"; nullopt for anything else.
std::optional<LineFormat> parse_line_format(std::string_view name);

// Whether an event of this level and target passes the filter. False before
// install_logging().
bool enabled(Level level, std::string_view target);

// Formats and queues one event; never blocks. Assumes enabled() was checked.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Lines discarded because the queue was full, since start.
std::uint64_t dropped_count();

// Waits at most `max` for the writer to write and flush every line queued
// before the call. Returns false when that did not happen in time (a stuck
// standard output), or at once in a forked child, which has no writer.
// Never call it while holding stdout_mutex().
bool wait_until_written(std::chrono::milliseconds max);

// The lock the writer holds while writing one line (and any drop report) and
// flushing. The writer writes through stdio's `stdout`; any other direct
// writer to standard output (the plan report, the exit flush) takes this
// lock, writes with stdio to `stdout` and calls fflush(stdout) before
// unlocking, so nothing is left in stdout's buffer to split a later line.
// Logging while holding it is fine: emit() never takes it. A writer stuck on
// a blocked standard output keeps holding it, and stdio's own lock on
// `stdout` too, so code that must not hang (the exit path) uses try_lock()
// and leaves `stdout` untouched when that fails.
std::mutex& stdout_mutex();

}  // namespace nesko::log

#define NESKO_LOG(level, target, ...)                           \
  do {                                                          \
    if (::nesko::log::enabled((level), (target)))               \
      ::nesko::log::emit((level), (target), __VA_ARGS__);       \
  } while (0)
#define NESKO_TRACE(target, ...) NESKO_LOG(::nesko::log::Level::trace, target, __VA_ARGS__)
#define NESKO_DEBUG(target, ...) NESKO_LOG(::nesko::log::Level::debug, target, __VA_ARGS__)
#define NESKO_INFO(target, ...) NESKO_LOG(::nesko::log::Level::info, target, __VA_ARGS__)
#define NESKO_WARN(target, ...) NESKO_LOG(::nesko::log::Level::warn, target, __VA_ARGS__)
#define NESKO_ERROR(target, ...) NESKO_LOG(::nesko::log::Level::error, target, __VA_ARGS__)
