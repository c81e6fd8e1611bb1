// The log line: "{time} {LEVEL} {target}: {message} {name}={value}...\n".
//
//   2026-01-02T03:04:05.678901Z  INFO nesko_worker: drained cleanly
//
// With colour the timestamp, the target with its colon and each "=" are
// dimmed, field names are italic and the level is coloured by severity.
// Thread rule: pure functions; any thread.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "logsink/log.h"

namespace nesko::log {

// Appends one complete line, final "\n" included.
void format_line(std::string& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view target, std::string_view message, std::span<const Field> fields,
                 bool colour);

// The JSON line, for log shippers: one object per line,
//
//   {"ts":"2026-01-02T03:04:05.678901Z","level":"INFO","target":"nesko_worker","msg":"drained cleanly"}
//
// then the event's fields as members in their order: integers as numbers,
// booleans as true/false, text as strings (ill-formed UTF-8 as U+FFFD). A
// field named like one of the four fixed members is written as "field.{name}"
// so that no key repeats. Appends the final "\n" too.
void format_json_line(std::string& out, std::chrono::system_clock::time_point time, Level level,
                      std::string_view target, std::string_view message,
                      std::span<const Field> fields);

// Appends `time` as YYYY-MM-DDTHH:MM:SS.ffffffZ in UTC (microseconds
// truncated; years outside 0000..9999 are clamped to them).
void append_timestamp(std::string& out, std::chrono::system_clock::time_point time);

// Colour unless NO_COLOR (`no_color`, nullptr when unset) is a non-empty
// valid UTF-8 string.
bool colour_wanted(const char* no_color);

}  // namespace nesko::log
