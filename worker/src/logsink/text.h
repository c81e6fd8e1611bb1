// Text helpers of the log line.
// Thread rule: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace nesko::log {

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates
// or code points above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Appends `text` in double quotes: `"` and `\` get a backslash, newline, tab
// and carriage return become \n \t \r, and every other control character
// (C0, DEL, and the C1 range U+0080..U+009F) becomes \u00xx. All other bytes
// are copied unchanged.
void append_quoted(std::string& out, std::string_view text);

// Appends `text` as it is, except control characters, escaped as
// append_quoted escapes them: a value shown unquoted (an id or a task name
// from a stream entry) can neither start a forged log line nor send escape
// sequences to an operator's terminal.
void append_display(std::string& out, std::string_view text);

}  // namespace nesko::log
