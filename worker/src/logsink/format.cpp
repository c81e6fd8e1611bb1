/*
 * Renders one log event either as a human-readable line, optionally coloured with ANSI escape
 * sequences, or as one JSON object per line. Both forms share append_timestamp, which writes a
 * fixed-width timestamp with microseconds and a 'Z' suffix. They also share append_value, which
 * writes text fields in the line style (display or quoted) or as JSON strings, and booleans and
 * integers the same way in both. colour_wanted decides whether the line form is coloured, based on
 * the no_color string it is given.
 */
#include "logsink/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "json/write.h"
#include "logsink/text.h"

namespace nesko::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// The names are padded to five characters so the columns line up; this table and kLevelColour are
// indexed by the level's numeric value.
constexpr std::string_view kLevelText[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::string_view kLevelColour[] = {
    "\x1b[35m",  // trace: magenta
    "\x1b[34m",  // debug: blue
    "\x1b[32m",  // info: green
    "\x1b[33m",  // warn: yellow
    "\x1b[31m",  // error: red
};

// Writes `value` as exactly `width` decimal digits ending just before `end`.
void put_digits(char* end, unsigned value, int width) {
  // Fills digits from right to left, so short values get leading zeros and any digits beyond
  // `width` are dropped: 7 with width 2 gives "07".
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Text values are written as `style` says: as the line format wants them (display
// or quoted) or as JSON strings; numbers and booleans are the same in both.
enum class TextStyle { line, json };

void append_value(std::string& out, const Field& field, TextStyle style) {
  std::visit(
      [&out, style](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // Display and Quoted differ only in the line style; in JSON both become JSON string
        // literals.
        if constexpr (std::is_same_v<V, Field::Display> || std::is_same_v<V, Field::Quoted>) {
          if (style == TextStyle::json) {
            json::append_string(out, v.text);
          } else if constexpr (std::is_same_v<V, Field::Display>) {
            append_display(out, v.text);
          } else {
            append_quoted(out, v.text);
          }
        } else if constexpr (std::is_same_v<V, bool>) {
          out.append(v ? "true" : "false");
        } else {
          // Every alternative other than the text and boolean ones is written as decimal text by
          // fmt::format_int.
          const fmt::format_int digits(v);
          out.append(digits.data(), digits.size());
        }
      },
      field.value);
}

}  // namespace

void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds toward negative infinity, so even for times before the epoch `micros - day` lies
  // within one day and the hour, minute and second fields stay in range.
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day ymd{day};
  const hh_mm_ss hms{micros - day};
  // Clamped so the year fits the four-digit field and is never negative when cast to unsigned.
  const int year = std::clamp(static_cast<int>(ymd.year()), 0, 9999);

  char text[] = "0000-00-00T00:00:00.000000Z";
  // Each put_digits call gets the end of its field in the template: offset 4 ends the year, 7 the
  // month, 10 the day, 13 the hour, 16 the minute, 19 the second and 26 the six fraction digits,
  // so 5 microseconds gives ".000005".
  put_digits(text + 4, static_cast<unsigned>(year), 4);
  put_digits(text + 7, static_cast<unsigned>(ymd.month()), 2);
  put_digits(text + 10, static_cast<unsigned>(ymd.day()), 2);
  put_digits(text + 13, static_cast<unsigned>(hms.hours().count()), 2);
  put_digits(text + 16, static_cast<unsigned>(hms.minutes().count()), 2);
  put_digits(text + 19, static_cast<unsigned>(hms.seconds().count()), 2);
  put_digits(text + 26, static_cast<unsigned>(hms.subseconds().count()), 6);
  // sizeof text includes the terminating NUL, which must not be appended.
  out.append(text, sizeof text - 1);
}

void format_line(std::string& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view target, std::string_view message, std::span<const Field> fields,
                 bool colour) {
  const auto index = static_cast<std::size_t>(level);
  if (colour) {
    out.append(kDim);
    append_timestamp(out, time);
    out.append(kReset);
    out.push_back(' ');
    // Each coloured part is followed by a reset, so a style never spreads into the next part or
    // into the message.
    out.append(kLevelColour[index]);
    out.append(kLevelText[index]);
    out.append(kReset);
    out.push_back(' ');
    out.append(kDim);
    out.append(target);
    out.push_back(':');
    out.append(kReset);
  } else {
    append_timestamp(out, time);
    out.push_back(' ');
    out.append(kLevelText[index]);
    out.push_back(' ');
    out.append(target);
    out.push_back(':');
  }
  out.push_back(' ');
  // Messages carry text from outside too (a Redis error, a child's line):
  // its control characters are escaped like an unquoted value's.
  append_display(out, message);
  for (const Field& field : fields) {
    out.push_back(' ');
    if (colour) {
      out.append(kItalic);
      out.append(field.name);
      out.append(kReset);
      out.append(kDim);
      out.push_back('=');
      out.append(kReset);
    } else {
      out.append(field.name);
      out.push_back('=');
    }
    // Field values use the line style, so text is written as display or quoted text rather than as
    // JSON strings.
    append_value(out, field, TextStyle::line);
  }
  out.push_back('\n');
}

void format_json_line(std::string& out, std::chrono::system_clock::time_point time, Level level,
                      std::string_view target, std::string_view message,
                      std::span<const Field> fields) {
  std::string_view level_name = kLevelText[static_cast<std::size_t>(level)];
  // Removes the padding, so " INFO" becomes "INFO".
  level_name.remove_prefix(level_name.find_first_not_of(' '));
  // The timestamp holds only digits and punctuation, so it goes inside the quotes with no
  // escaping.
  out.append(R"({"ts":")");
  append_timestamp(out, time);
  out.append(R"(","level":")");
  out.append(level_name);
  out.append(R"(","target":)");
  json::append_string(out, target);
  out.append(R"(,"msg":)");
  json::append_string(out, message);
  for (const Field& field : fields) {
    out.push_back(',');
    // A field whose name equals one of the four fixed keys is written as "field." plus its name,
    // so "msg" becomes "field.msg" and cannot collide with the fixed key.
    const bool taken = field.name == "ts" || field.name == "level" || field.name == "target" || field.name == "msg";
    if (taken) {
      std::string key = "field.";
      key.append(field.name);
      json::append_string(out, key);
    } else {
      json::append_string(out, field.name);
    }
    out.push_back(':');
    append_value(out, field, TextStyle::json);
  }
  out.append("}\n");
}

bool colour_wanted(const char* no_color) {
  // An unset or empty value keeps colour on. A non-empty value turns colour off only when it is
  // valid UTF-8; a value that is not valid UTF-8 leaves colour on.
  if (no_color == nullptr || no_color[0] == '\0') return true;
  return !is_valid_utf8(std::string_view(no_color, std::strlen(no_color)));
}

}  // namespace nesko::log
