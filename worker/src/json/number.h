// JSON number texts: making them from machine numbers and reading them back.
//
// The worker keeps every JSON number as its exact decimal text; these helpers
// convert at the edges where a typed value is needed.
// Thread rule: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nesko::json {

// Enough room for any text format_double, or a 64-bit integer, produces.
inline constexpr std::size_t kNumberBufferSize = 32;

// Writes the shortest decimal text that reads back as the same double, in
// the layout Python's repr() uses (the Python side of the system writes the
// same way): plain notation with at least one fractional digit ("2.0",
// "0.0001", "1000000000000000.0") when the decimal exponent lies in
// [-4, 16), otherwise exponent notation with a signed, at least two digit
// exponent ("1e+16", "1e-05", "1.5e+300"). -0.0 is "-0.0". `value` must be
// finite (NaN and infinities are not JSON numbers). Returns the length.
std::size_t format_double(double value, char (&buf)[kNumberBufferSize]);

// Whether `text` is exactly one number in JSON grammar.
bool is_number_text(std::string_view text);

// The value of a JSON number text that is an integer (no fraction, no
// exponent) within range; "-0" counts as 0. Nothing otherwise.
std::optional<std::uint64_t> number_to_u64(std::string_view text);
std::optional<std::int64_t> number_to_i64(std::string_view text);

// The nearest double to a JSON number text. A magnitude beyond the double
// range gives an infinity, one below it a (signed) zero. `text` must satisfy
// is_number_text.
double number_to_double(std::string_view text);

}  // namespace nesko::json
