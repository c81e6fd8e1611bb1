// UTF-8 checks and repair for texts that must end up as valid UTF-8 (JSON
// strings, consumer names, previews of raw payloads).
//
// Invalid input is repaired the way Python's decode(errors="replace") does
// it: every maximal ill-formed subpart becomes one U+FFFD.
// Thread rule: pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nesko::json {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it
// starts with an ill-formed one. `s` must not be empty.
std::size_t utf8_sequence_length(std::string_view s);

// Length of the ill-formed subpart at the start of `s` that one U+FFFD
// replaces (at least 1). Only meaningful where utf8_sequence_length is 0.
std::size_t utf8_invalid_length(std::string_view s);

bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed subpart replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// The longest prefix of `s` of at most `max_bytes` bytes that does not end
// inside a multi-byte character.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);

// `s` without the multi-byte character its end cuts short, if any: what is
// left of a text whose tail was never received.
std::string_view utf8_without_cut_tail(std::string_view s);

}  // namespace nesko::json
